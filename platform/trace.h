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

#endif
