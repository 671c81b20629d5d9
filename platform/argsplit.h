/*
 * argsplit.h - turns a program's argument text into the words of its
 * argument vector, the way a POSIX shell reads one simple command, but
 * without a shell: nothing is ever expanded or run.
 *
 * The mail program's parameters are one line of text typed by the user,
 * while a started program wants separate arguments.  Splitting them with
 * the shell's quoting rules lets users write what they would type at a
 * prompt ("-e mutt", "--profile 'My Mail'"), and doing it ourselves keeps
 * the text from ever reaching a shell.
 *
 * Any thread; pure function.
 */
#ifndef XMEL_ARGSPLIT_H
#define XMEL_ARGSPLIT_H

#include <string>
#include <string_view>
#include <vector>

namespace platform {

/*
 * The rules:
 *  - blanks (space, tab, newline) separate words; runs of them count once;
 *  - '...' keeps everything inside literally;
 *  - "..." keeps everything inside, except that a backslash before
 *    $ ` " \ or a newline stands for that character (a backslash-newline
 *    pair disappears); any other backslash stays;
 *  - outside quotes a backslash takes the next character literally (a
 *    backslash-newline pair disappears; a backslash at the very end stays);
 *  - quotes may stand inside a word (a"b c"d is one word, ab cd) and an
 *    empty pair ('' or "") makes an empty word;
 *  - a quote that is never closed takes the rest of the text into the
 *    current word, as if it were closed at the end;
 *  - $, `, *, ?, [, ~, #, |, ;, &, <, >, ( and ) are ordinary characters:
 *    no expansion, no comments, no operators.
 * An empty or blank text gives no words.
 */
std::vector<std::string> SplitArguments(std::string_view text);

}  // namespace platform

#endif
