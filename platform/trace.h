/*
 * trace.h - the --verbose trace: one line per step on standard error.
 *
 * Off unless enabled.  Never give it a password or any other secret:
 * callers pass what they would show the user.  Any thread.
 */
#ifndef XMEL_TRACE_H
#define XMEL_TRACE_H

#include "os2def.h"

extern BOOL fVerboseTrace;

void TraceLine(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

/* One line for the user on standard error, whatever the trace switch:
 * "xmel: " and the text, written whole.  The one way the program tells
 * of a problem it goes on from, or of why it stops. */
void Warn(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

/* Replaces the control characters (C0 and DEL) of a text bound for the
 * terminal with '?', in place, so that a name from a file or a server
 * sends no escape sequence and a message stays one line. */
inline void ReplaceControlChars(char* psz) {
    for (char* p = psz; *p; ++p)
        if ((unsigned char)*p < 0x20 || *p == 0x7F) *p = '?';
}

#endif
