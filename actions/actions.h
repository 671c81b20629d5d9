/*
 * actions.h - the new-mail alert and the mail program launcher.  The
 * starters run on the main thread and return at once; each task runs on
 * a thread of its own and works from a copy of the fields it reads.
 */
#ifndef XMEL_ACTIONS_H
#define XMEL_ACTIONS_H

#include "platform/os2def.h"

/* The alert task's stack.  Opening a sound server on the task's thread
 * (SDL over PulseAudio's client library) was measured at about 32 KB,
 * which the usual task stack of 32 767 bytes cannot hold; 128 KiB leaves
 * room for other sound servers and library versions. */
#define ALERT_STACK_SIZE 0x20000

void StartAlert(void);
void AlertTask(void* arg);
void StartMailProgram(void);
/* The mail program started (UM_MAILSTARTED): the user looks at the
 * mailbox.  Main thread. */
void MailProgramStarted(void);
struct MAILMARK;
/* One desktop notification of the new messages of a mark (actions/
 * notifymail.cpp); a click on it starts the mail program as the mail
 * button does.  Main thread. */
void NotifyNewMail(const MAILMARK* pm);
void LaunchTask(void* arg);

#endif
