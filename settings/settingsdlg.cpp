/*
 * settingsdlg.cpp - the settings dialog: fills its controls from the
 * record, and on OK copies every control back, under the settings lock so
 * that a task copying its fields never sees a half-written record.
 */
#include <cstring>

#include "platform/pmres.h"
#include "platform/pmwin.h"
#include "settings/extras.h"
#include "settings/settings.h"
#include "settings/settingsdlg.h"
#include "settings/tlsguard.h"

/* The password the field showed when the dialog opened: a password that a
 * late fetch brought while the dialog was open must survive an OK that
 * left the field alone. */
CHAR szShownPassword[sizeof settings.szPassword];

MRESULT SettingsDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    SETTINGS edit;
    ULONG ulMinutes;
    CHAR szCommand[EXTRA_VALUE_SIZE];

    switch (msg) {
    case WM_INITDLG:
        WinSendDlgItemMsg(hwnd, IDC_SERVER, EM_SETTEXTLIMIT, MPFROMSHORT(127), 0);
        WinSendDlgItemMsg(hwnd, IDC_MAILPROGRAM, EM_SETTEXTLIMIT, MPFROMSHORT(259), 0);
        WinSendDlgItemMsg(hwnd, IDC_WAVFILE, EM_SETTEXTLIMIT, MPFROMSHORT(259), 0);
        WinSendDlgItemMsg(hwnd, IDC_POLLMINUTES, SPBM_SETLIMITS, MPFROMLONG(120), MPFROMLONG(1));
        WinSendDlgItemMsg(hwnd, IDC_POLLMINUTES, SPBM_SETCURRENTVALUE, MPFROMLONG(settings.ulPollMinutes), 0);
        WinSetDlgItemText(hwnd, IDC_SERVER, settings.szServer);
        WinSetDlgItemText(hwnd, IDC_PORT, settings.szPort);
        WinSetDlgItemText(hwnd, IDC_USERNAME, settings.szUser);
        WinSetDlgItemText(hwnd, IDC_PASSWORD, settings.szPassword);
        memcpy(szShownPassword, settings.szPassword, sizeof szShownPassword);
        if (ExtraQuery(EXTRA_PASSWORD_COMMAND, szCommand, sizeof szCommand)) {
            /* The password comes from the command: the field says so and
             * takes nothing; OK keeps the password as it was. */
            WinSetDlgItemText(hwnd, IDC_PASSWORDLABEL, "By command");
            WinSetDlgItemText(hwnd, IDC_PASSWORD, "");
            memset(szShownPassword, 0, sizeof szShownPassword);
            WinSendDlgItemMsg(hwnd, IDC_PASSWORD, EM_SETTEXTLIMIT, MPFROMSHORT(0), 0);
        }
        explicit_bzero(szCommand, sizeof szCommand);
        WinSetDlgItemText(hwnd, IDC_MAILPROGRAM, settings.szMailProgram);
        WinSetDlgItemText(hwnd, IDC_PARAMETERS, settings.szParameters);
        WinSetDlgItemText(hwnd, IDC_WAVFILE, settings.szWavFile);
        WinSendDlgItemMsg(hwnd, IDC_FLOATONTOP, BM_SETCHECK, MPFROMSHORT((USHORT)settings.fFloatOnTop), 0);
        WinSendDlgItemMsg(hwnd, IDC_PLAYSOUND, BM_SETCHECK, MPFROMSHORT((USHORT)settings.fPlaySound), 0);
        return WinDefDlgProc(hwnd, msg, mp1, mp2);

    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case DID_OK:
            /* Everything is read into a copy first and written into the
             * record in one step under the lock. */
            edit = settings;
            WinQueryDlgItemText(hwnd, IDC_SERVER, sizeof edit.szServer, edit.szServer);
            WinQueryDlgItemText(hwnd, IDC_PORT, sizeof edit.szPort, edit.szPort);
            WinQueryDlgItemText(hwnd, IDC_USERNAME, sizeof edit.szUser, edit.szUser);
            WinQueryDlgItemText(hwnd, IDC_PASSWORD, sizeof edit.szPassword, edit.szPassword);
            WinQueryDlgItemText(hwnd, IDC_MAILPROGRAM, sizeof edit.szMailProgram, edit.szMailProgram);
            WinQueryDlgItemText(hwnd, IDC_PARAMETERS, sizeof edit.szParameters, edit.szParameters);
            WinQueryDlgItemText(hwnd, IDC_WAVFILE, sizeof edit.szWavFile, edit.szWavFile);
            edit.fPlaySound = SHORT1FROMMR(WinSendDlgItemMsg(hwnd, IDC_PLAYSOUND, BM_QUERYCHECK, 0, 0));
            edit.fFloatOnTop = SHORT1FROMMR(WinSendDlgItemMsg(hwnd, IDC_FLOATONTOP, BM_QUERYCHECK, 0, 0));
            ulMinutes = edit.ulPollMinutes;
            WinSendDlgItemMsg(hwnd, IDC_POLLMINUTES, SPBM_QUERYVALUE, MPFROMP(&ulMinutes),
                              MPFROM2SHORT(0, SPBQ_ALWAYSUPDATE));
            edit.ulPollMinutes = ulMinutes;
            if (strcmp(edit.szPassword, szShownPassword) == 0) {
                memcpy(edit.szPassword, settings.szPassword, sizeof edit.szPassword);
            } else if (edit.szPassword[0] == '\0') {
                fPasswordCleared = TRUE;
            } else {
                fPasswordCleared = FALSE;
            }
            memset(szShownPassword, 0, sizeof szShownPassword);
            /* Moving to another server or port forgets the offer of the
             * one left (the way out when a server stops offering TLS);
             * the new one keeps any record it has. */
            if (strcmp(edit.szServer, settings.szServer) != 0 || strcmp(edit.szPort, settings.szPort) != 0) {
                TlsGuardForget(settings.szServer, settings.szPort);
                /* A pinned certificate belongs to the server it was shown by. */
                ExtraClear(EXTRA_CERTIFICATE);
            }
            LockSettings();
            settings = edit;
            UnlockSettings();
            memset(&edit, 0, sizeof edit);
            WinDismissDlg(hwnd, 1);
            return 0;
        case DID_CANCEL:
            WinDismissDlg(hwnd, 0);
            return 0;
        }
        break;

    case WM_DESTROY:
        /* However the dialog ended (OK, Cancel, the program's end), no copy
         * of the password stays behind. */
        memset(szShownPassword, 0, sizeof szShownPassword);
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
