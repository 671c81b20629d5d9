/*
 * argsplit.cpp - the shell-style word splitter behind DosStartSession's
 * argument text.  A small state machine over the bytes; it never looks at
 * what a word means, so no character can make it run or expand anything.
 */
#include "platform/argsplit.h"

namespace platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

/* Inside double quotes a backslash escapes only these. */
bool EscapableInDoubleQuotes(char c) { return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n'; }

}  // namespace

std::vector<std::string> SplitArguments(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    /* A word exists once any part of it was seen, even an empty quoted
     * part, so that '' yields an empty argument as in the shell. */
    bool inWord = false;
    size_t i = 0;
    const size_t n = text.size();

    while (i < n) {
        char c = text[i];
        if (IsBlank(c)) {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
            ++i;
        } else if (c == '\'') {
            inWord = true;
            size_t close = text.find('\'', i + 1);
            size_t end = close == std::string_view::npos ? n : close;
            word.append(text.substr(i + 1, end - (i + 1)));
            i = close == std::string_view::npos ? n : close + 1;
        } else if (c == '"') {
            inWord = true;
            ++i;
            while (i < n && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < n && EscapableInDoubleQuotes(text[i + 1])) {
                    if (text[i + 1] != '\n') word.push_back(text[i + 1]);
                    i += 2;
                } else {
                    word.push_back(text[i]);
                    ++i;
                }
            }
            if (i < n) ++i; /* the closing quote */
        } else if (c == '\\') {
            if (i + 1 < n) {
                if (text[i + 1] != '\n') {
                    word.push_back(text[i + 1]);
                    inWord = true;
                }
                i += 2;
            } else {
                /* Nothing left to escape: the backslash is itself. */
                word.push_back(c);
                inWord = true;
                ++i;
            }
        } else {
            word.push_back(c);
            inWord = true;
            ++i;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

}  // namespace platform
