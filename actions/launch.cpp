/*
 * launch.cpp - the mail button's action: start the user's mail program
 * with its parameters as an independent session.
 *
 * The launch runs as a task of its own because asking about the program
 * file and starting it touch the disk.  Only its two failures reach the
 * user, as E8 (no absolute program path) or E7 (not a program); a start
 * reports nothing, so the indicator keeps what it shows; a start that
 * fails is E7 too.  Only a start is the user's look at the mailbox: an
 * E7 or E8 stays on the indicator until the next check, as ever.
 */
#include "actions/actions.h"

#include <cstring>

#include "common/xmel.h"
#include "mailcheck/check.h"
#include "mailcheck/look.h"
#include "mailcheck/poll.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "settings/extras.h"
#include "settings/settings.h"

void StartMailProgram(void) { _beginthread(LaunchTask, NULL, TASK_STACK_SIZE, NULL); }

void MailProgramStarted(void) {
    CHAR szCount[8];
    /* Starting the mail program is the user's look at the mailbox: what
     * the newest check saw is no longer new, and the picture says so at
     * the next check, which starts at once. */
    ExtraQuery(EXTRA_COUNT, szCount, sizeof szCount);
    if (CountModeFromText(szCount) == COUNT_NEW && MarkLooked()) StartPoll();
}

void LaunchTask(void* arg) {
    HAB habTask;
    HMQ hmqTask;
    CHAR szProgram[sizeof settings.szMailProgram];
    CHAR szInputs[sizeof settings.szParameters];
    CHAR szTitle[1];
    STARTDATA sd;
    ULONG ulAppType;
    ULONG idSession;
    ULONG pid;

    (void)arg;
    habTask = WinInitialize(0);
    hmqTask = WinCreateMsgQueue(habTask, 0);

    /* Both fields from one moment: the settings dialog may rewrite them. */
    LockSettings();
    memcpy(szInputs, settings.szParameters, sizeof szInputs);
    memcpy(szProgram, settings.szMailProgram, sizeof szProgram);
    UnlockSettings();
    szInputs[sizeof szInputs - 1] = '\0';
    szProgram[sizeof szProgram - 1] = '\0';
    szTitle[0] = '\0';

    memset(&sd, 0, sizeof sd);
    sd.Length = 32;
    sd.Related = SSF_RELATED_INDEPENDENT;
    sd.FgBg = SSF_FGBG_FORE;
    sd.TraceOpt = SSF_TRACEOPT_NONE;
    sd.PgmTitle = szTitle;
    sd.PgmName = szProgram;
    sd.PgmInputs = szInputs;
    sd.TermQ = NULL;
    sd.Environment = NULL;
    sd.InheritOpt = SSF_INHERTOPT_PARENT;
    sd.SessionType = SSF_TYPE_DEFAULT;

    /* Only an absolute path names one file whatever xMEL's working
     * directory; an empty path is no path at all. */
    if (szProgram[0] != '/') {
        WinPostMsg(hwndClient, UM_MAILSTATUS, MailStatusMp1(0), MailStatusMp2(ST_NO_PROGRAM_PATH, POLL_NONE));
    } else if (DosQueryAppType(szProgram, &ulAppType) != NO_ERROR ||
               DosStartSession(&sd, &idSession, &pid) != NO_ERROR) {
        /* A file that looks like a program but does not start (a script
         * whose interpreter is missing, a program without its loader) is
         * not a program either. */
        WinPostMsg(hwndClient, UM_MAILSTATUS, MailStatusMp1(0), MailStatusMp2(ST_NOT_A_PROGRAM, POLL_NONE));
    } else {
        WinPostMsg(hwndClient, UM_MAILSTARTED, 0, 0);
    }

    WinDestroyMsgQueue(hmqTask);
    WinTerminate(habTask);
}
