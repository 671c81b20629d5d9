/*
 * startup.cpp - the program's start and end: the profile path, the window
 * system and the socket library, the optional sound module, the window
 * class and the hidden frame, the message loop, and the shutdown that
 * saves the settings.  A normal run ends with exit code 1 (the window
 * system's TRUE).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "indicator/indicator.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "platform/sockets.h"
#include "shell/shell.h"
#include "shell/xmel.h"

HAB hab;
HWND hwndFrame;
HWND hwndClient;
HMODULE hmodMci;
PFNMCIPLAYFILE pfnMciPlayFile;
BOOL fMciAvailable;
CHAR szProfilePath[260];

int XmelMain(int argc, char** argv) {
    HMQ hmq;
    QMSG qmsg;
    ULONG flCreate = FCF_ICON | FCF_NOBYTEALIGN | FCF_TASKLIST | FCF_SHELLPOSITION;
    CHAR szFailure[256];
    void* pfn = NULL;

    ulMailCount = 0;
    ulStatus = 0;

    if (argc < 2) {
        strcpy(szProfilePath, "XMEL.INI");
    } else {
        strncpy(szProfilePath, argv[1], 259);
    }

    hab = WinInitialize(0);
    if (hab == NULLHANDLE) {
        fprintf(stderr, "xmel: cannot open the display%s%s; xMEL needs an X11 desktop\n",
                getenv("DISPLAY") ? " " : " (DISPLAY is not set)", getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return 2;
    }
    hmq = WinCreateMsgQueue(hab, 0);
    sock_init();

    if (DosLoadModule(szFailure, sizeof szFailure, "mciapi", &hmodMci) == 0) {
        fMciAvailable = DosQueryProcAddr(hmodMci, 0, "mciPlayFile", &pfn) == 0 ? TRUE : FALSE;
        pfnMciPlayFile = (PFNMCIPLAYFILE)pfn;
    } else {
        fMciAvailable = FALSE;
    }

    WinRegisterClass(hab, XMEL_CLASS, ClientWndProc, 0, 0);
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &flCreate, XMEL_CLASS, XMEL_TITLE, 0, NULLHANDLE, ID_FRAME,
                                   &hwndClient);

    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);

    WinDestroyWindow(hwndFrame);
    WinDestroyMsgQueue(hmq);
    return WinTerminate(hab);
}
