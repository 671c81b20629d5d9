/*
 * actions.h - the new-mail alert and the mail program launcher.  The
 * starters run on the main thread and return at once; each task runs on
 * a thread of its own and works from a copy of the fields it reads.
 */
#ifndef XMEL_ACTIONS_H
#define XMEL_ACTIONS_H

#include "platform/os2def.h"

void StartAlert(void);
void AlertTask(void* arg);
void StartMailProgram(void);
void LaunchTask(void* arg);

#endif
