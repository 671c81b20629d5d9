/*
 * status.h - the status of a check as every part of xMEL names it: the
 * status codes and their texts, the E line that --check prints and the
 * tooltip shows, the highest count the picture shows, and the packing of
 * UM_MAILSTATUS (the count, the code, the poll's number).
 */
#ifndef XMEL_STATUS_H
#define XMEL_STATUS_H

#include "platform/os2def.h"

#define ST_OK 0
#define ST_HOST_NOT_FOUND 1
#define ST_CONNECT_FAILED 2
#define ST_GREETING_REJECTED 3
#define ST_USER_REJECTED 4
#define ST_PASS_REJECTED 5
#define ST_STAT_REJECTED 6
#define ST_NOT_A_PROGRAM 7
#define ST_NO_PROGRAM_PATH 8
#define ST_SETTINGS_INCOMPLETE 9
/* The password command failed, timed out or printed nothing usable
 * (mailcheck/passcmd.h): nothing was sent. */
#define ST_COMMAND_FAILED 10

/* Short text for a status code, e.g. "password rejected". */
PCSZ StatusText(ULONG ulCode);

/* The E line of a code: "E5 password rejected" (fCapital: "E5 Password
 * rejected"), and ": " and pszWords behind it when there are words. */
void StatusLine(PSZ psz, ULONG cb, ULONG ulCode, PCSZ pszWords, BOOL fCapital);

/* The count as two digits show it, in the picture and on --check's line:
 * 99 means 99 or more.  The tooltip says the whole count. */
#define COUNT_SHOWN_MAX 99
ULONG ShownCount(ULONG ulCount);

/* ---- UM_MAILSTATUS ---------------------------------------------------
 * mp1 the count; mp2 the code and the poll the report ends: a poll's
 * number (1 to 65535), POLL_NONE for a report of no poll (the mail
 * button's), POLL_PUSH for the push link's (it ends no poll). */
#define POLL_NONE 0u
#define POLL_PUSH 0x10000u
MPARAM MailStatusMp1(ULONG ulCount);
MPARAM MailStatusMp2(ULONG ulCode, ULONG ulPoll);
void UnpackMailStatus(MPARAM mp1, MPARAM mp2, ULONG* pulCount, ULONG* pulCode, ULONG* pulPoll);

#endif
