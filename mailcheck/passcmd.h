/*
 * passcmd.h - the password command: the program that prints the password
 * or the access token for each check (a password store, a sign-in
 * helper), run without a shell (platform/cmdrun.h).
 *
 * What it prints is taken as one line: the trailing line end is dropped,
 * and output of more than one line, none at all, or more than
 * SECRET_MAX - 1 bytes is a failure.  It is kept in a block of its own,
 * left out of core dumps and wiped when it is freed; it is never logged,
 * stored, or handed to another program.  The command's standard error is
 * traced line by line with --check --verbose; its first line is the
 * words of a failure.
 */
#ifndef XMEL_PASSCMD_H
#define XMEL_PASSCMD_H

#include <cstdint>

#include "mailcheck/check.h"
#include "platform/os2def.h"

/* The longest output taken, its zero byte included. */
#define SECRET_MAX 32768
/* The time the command has, within the check's own time. */
#define COMMAND_MS 10000

/* Runs the command; ST_OK with *ppszSecret the line it printed (free it
 * with FreeSecret), or ST_COMMAND_FAILED with the reason in
 * pcr->szWords and *ppszSecret NULL. */
ULONG RunPasswordCommand(PCSZ pszCommand, uint64_t msCheckDeadline, PSZ* ppszSecret, CHECKREPORT* pcr);
/* Wipes and frees a secret (NULL is nothing). */
void FreeSecret(PSZ pszSecret);

#endif
