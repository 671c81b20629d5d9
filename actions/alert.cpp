/*
 * alert.cpp - the new-mail alert: the user's sound file through the
 * multimedia module when it is there, or else the five-tone beep pattern.
 *
 * The alert runs as a task of its own so that the window never waits for
 * a sound.  Exactly one of the two sounds is chosen before anything
 * plays; a sound file that will not play is not followed by the beeps.
 * The alert reports nothing and never changes the indicator.
 */
#include "actions/actions.h"

#include <cstring>

#include "common/xmel.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "settings/settings.h"

void StartAlert(void) { _beginthread(AlertTask, NULL, ALERT_STACK_SIZE, NULL); }

void AlertTask(void* arg) {
    HAB habTask;
    HMQ hmqTask;
    CHAR szWavFile[sizeof settings.szWavFile];

    (void)arg;
    habTask = WinInitialize(0);
    hmqTask = WinCreateMsgQueue(habTask, 0);

    /* The settings dialog may rewrite the path at any moment. */
    LockSettings();
    memcpy(szWavFile, settings.szWavFile, sizeof szWavFile);
    UnlockSettings();
    szWavFile[sizeof szWavFile - 1] = '\0';

    if (szWavFile[0] != '\0' && fMciAvailable) {
        pfnMciPlayFile(hwndClient, szWavFile, 0, NULL, NULLHANDLE);
    } else {
        DosBeep(4000, 250);
        DosBeep(30000, 150);
        DosBeep(4000, 250);
        DosBeep(30000, 150);
        DosBeep(4000, 250);
    }

    WinDestroyMsgQueue(hmqTask);
    WinTerminate(habTask);
}
