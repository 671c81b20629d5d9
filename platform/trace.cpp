/*
 * trace.cpp - the --verbose trace, written whole line by line so that
 * lines of several tasks do not mix.
 */
#include "platform/trace.h"

#include <cstdarg>
#include <cstdio>

BOOL fVerboseTrace = FALSE;

void TraceLine(const char* pszFormat, ...) {
    if (!fVerboseTrace) return;
    char line[512];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(line, sizeof line, pszFormat, ap);
    va_end(ap);
    /* Names from the profile (the server's) go into these lines: control
     * characters become '?', as in the profile-path messages, so that no
     * escape sequence reaches the terminal and a line stays one line. */
    ReplaceControlChars(line);
    fprintf(stderr, "xmel: %s\n", line);
}

void Warn(const char* pszFormat, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(line, sizeof line, pszFormat, ap);
    va_end(ap);
    fprintf(stderr, "xmel: %s\n", line);
    fflush(stderr);
}
