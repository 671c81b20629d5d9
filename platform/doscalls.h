/*
 * doscalls.h - the kernel calls that xMEL uses: module loading, the
 * speaker tone, the program type query, session start, and the start of
 * a background thread with a given stack size.
 *
 * Any thread.  Modules are never unloaded.  DosBeep plays through the
 * audio device (SDL2) and falls back to the X keyboard bell when there is
 * no audio device at all.  DosStartSession starts a program as an
 * independent session that outlives xMEL.
 */
#ifndef XMEL_DOSCALLS_H
#define XMEL_DOSCALLS_H

#include "os2def.h"

#define NO_ERROR 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INVALID_EXE_SIGNATURE 191
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127

/* Module loading: dlopen / dlsym.  "mciapi" is looked up next to the
 * executable first, then in <libdir>/xmel of the installation prefix. */
APIRET DosLoadModule(PSZ pszName, ULONG cbName, PCSZ pszModname, PHMODULE phmod);
/* The file DosLoadModule would try first for the module (the first of the
 * places that exists and is readable), without loading it; into pszPath
 * of cbPath bytes.  ERROR_MOD_NOT_FOUND when there is none, or when the
 * path does not fit.  (An addition of the platform layer's own.) */
APIRET DosSearchModule(PCSZ pszModname, PSZ pszPath, ULONG cbPath);
APIRET DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, void** ppfn);

/* The local date and time, from the platform layer's clock (clock.h). */
struct DATETIME {
    UCHAR hours;
    UCHAR minutes;
    UCHAR seconds;
    UCHAR hundredths;
    UCHAR day;
    UCHAR month;
    USHORT year;
    SHORT timezone; /* minutes west of UTC */
    UCHAR weekday;  /* 0 Sunday */
};
typedef DATETIME* PDATETIME;
APIRET DosGetDateTime(PDATETIME pdt);

/* A tone of the given frequency (Hz) and duration (ms); returns when done. */
APIRET DosBeep(ULONG ulFrequency, ULONG ulDuration);

/* 0 when the file is a program that can be started: a regular file the
 * user may execute that is an ELF binary or a "#!" script. */
APIRET DosQueryAppType(PCSZ pszName, PULONG pFlags);

#define SSF_RELATED_INDEPENDENT 0
#define SSF_RELATED_CHILD 1
#define SSF_FGBG_FORE 0
#define SSF_FGBG_BACK 1
#define SSF_TRACEOPT_NONE 0
#define SSF_INHERTOPT_SHELL 0
#define SSF_INHERTOPT_PARENT 1
#define SSF_TYPE_DEFAULT 0

struct STARTDATA {
    USHORT Length;
    USHORT Related;
    USHORT FgBg;
    USHORT TraceOpt;
    PSZ PgmTitle;
    PSZ PgmName;
    PSZ PgmInputs; /* argument text, split by shell quoting rules, no expansion */
    PSZ TermQ;
    PVOID Environment;
    USHORT InheritOpt;
    USHORT SessionType;
};
typedef STARTDATA* PSTARTDATA;

APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PULONG ppid);

/* Start a thread running pfn(arg) with a stack of cbStack bytes (the
 * stack pointer argument is unused, as in the C runtime it mirrors).
 * Returns the thread id, or (TID)-1 when it could not be started.  The
 * thread is detached: nobody waits for it. */
TID _beginthread(void (*pfn)(void*), void* pStack, unsigned cbStack, void* arg);

/* A thread that its starter waits for at its end: as _beginthread, but
 * the handle (null when the thread could not be started) must be given
 * to DosWaitThreadEnd exactly once, which returns when pfn has. */
void* DosStartWaitedThread(void (*pfn)(void*), unsigned cbStack, void* arg);
void DosWaitThreadEnd(void* pThread);

/* The stack a background task asks for, and the size actually given to
 * the thread: sanitizer builds need more room for their own bookkeeping. */
#define TASK_STACK_SIZE 0x7FFF
unsigned DosEffectiveStackSize(unsigned cbRequested);

#endif
