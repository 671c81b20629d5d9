/*
 * startup.cpp - the program's start and end: the profile path, the window
 * system and the socket library, the optional sound module, the window
 * class and the hidden frame, the message loop, and the shutdown that
 * saves the settings.  A normal run ends with exit code 1 (the window
 * system's TRUE).
 */
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/xmel.h"
#include "indicator/indicator.h"
#include "mailcheck/check.h"
#include "mailcheck/look.h"
#include "mailcheck/poll.h"
#include "mailcheck/push.h"
#include "platform/doscalls.h"
#include "platform/dossecret.h"
#include "platform/pmshapi.h"
#include "platform/pmwin.h"
#include "platform/sockets.h"
#include "platform/trace.h"
#include "settings/extras.h"
#include "settings/settings.h"
#include "settings/tlsguard.h"
#include "shell/shell.h"
#include "shell/wakepoll.h"

HAB hab;
HWND hwndFrame;
HWND hwndClient;
HMODULE hmodMci;
PFNMCIPLAYFILE pfnMciPlayFile;
BOOL fMciAvailable;
CHAR szProfilePath[260];

static const char szUsage[] =
    "Usage: xmel [PROFILE]\n"
    "       xmel --check [--verbose] [PROFILE]\n"
    "       xmel --set KEY=VALUE [--set KEY=VALUE ...] [PROFILE]\n"
    "       xmel --get [PROFILE]\n"
    "       xmel --show-certificate [PROFILE]\n"
    "       xmel --help | --version\n"
    "\n"
    "Shows how many messages wait in a POP3 or IMAP mailbox, in a small\n"
    "window that stays on top.  PROFILE is the settings file (default\n"
    "XMEL.INI in the current folder); right-click the window for its menu.\n"
    "\n"
    "  --check    check the mailbox once, without a window, and print the\n"
    "             count (0 to 99) or E<code> and its meaning; the exit code\n"
    "             is 0 or the status code\n"
    "  --verbose  with --check: trace each step on standard error\n"
    "  --set      change a setting kept beside the window's settings (an\n"
    "             empty VALUE clears it) and print them all; the profile\n"
    "             must exist\n"
    "  --get      print those settings, every key with its value\n"
    "  --show-certificate  connect, print the server's certificate and the\n"
    "             command that pins it\n";

void ResetProcessState(void) {
    hab = NULLHANDLE;
    hwndFrame = NULLHANDLE;
    hwndClient = NULLHANDLE;
    hmodMci = NULLHANDLE;
    pfnMciPlayFile = NULL;
    fMciAvailable = FALSE;
    memset(szProfilePath, 0, sizeof szProfilePath);
    platform::SetProfileCreation(true);

    memset(&settings, 0, sizeof settings);
    fPasswordCleared = FALSE;
    ulPasswordFetch = 0;
    fSettingsLoaded = FALSE;
    fPasswordInRecord = FALSE;
    fFetchRunning = FALSE;
    memset(szFetchedPassword, 0, sizeof szFetchedPassword);
    memset(szShownPassword, 0, sizeof szShownPassword);

    ulMailCount = 0;
    ulStatus = 0;
    ulChecksRunning = 0;
    fChecked = FALSE;
    uchCheckedHour = 0;
    uchCheckedMinute = 0;
    memset(ahbmDigit, 0, sizeof ahbmDigit);
    hbmMailButton = NULLHANDLE;
    hbmError = NULLHANDLE;
    ulMinutesElapsed = 0;
    fButtonDown = FALSE;

    fVerboseTrace = FALSE;
    SetCheckLimits(NULL);
    ExtrasForget();
    SetTestImapPorts(0, 0);
    ResetPollState();
    ResetIndicatorState();
    ResetWakeState();
    ResetPushState();
}

/* The profile argument at argv[i] into szProfilePath, XMEL.INI when there
 * is none.  "--" ends the options, so that a profile whose name begins
 * with '-' can follow it (or be given as ./-name); any other argument
 * that begins with '-' is an option xMEL does not know, refused with the
 * usage rather than created as a profile.  FALSE after that refusal, for
 * an empty name, or for a path too long for the field. */
BOOL TakeProfileArgument(int argc, char** argv, int i) {
    strcpy(szProfilePath, "XMEL.INI");
    if (i < argc && strcmp(argv[i], "--") == 0) {
        i++;
    } else if (i < argc && argv[i][0] == '-') {
        Warn("unknown option %s", argv[i]);
        fputs(szUsage, stderr);
        return FALSE;
    }
    if (i >= argc) return TRUE;
    /* An empty name (an unset variable in a launcher line) names no file:
     * refused, rather than taken for the default or for nothing. */
    if (argv[i][0] == '\0') {
        Warn("the profile name is empty; give a file name, or none for XMEL.INI");
        return FALSE;
    }
    /* A cut path would name another file, and the password entry would
     * belong to that one. */
    if (strlen(argv[i]) >= sizeof szProfilePath) {
        Warn("the profile path is too long (%zu bytes, at most %zu)", strlen(argv[i]), sizeof szProfilePath - 1);
        return FALSE;
    }
    strcpy(szProfilePath, argv[i]);
    return TRUE;
}

/* SIGTERM, SIGINT and SIGHUP end the program as the Close command does.
 * They are blocked in every thread and taken by one thread of their own
 * with sigwait, which then asks the window to close like any other
 * thread would: nothing runs inside a signal handler. */
static void* SignalThread(void* arg) {
    sigset_t* set = static_cast<sigset_t*>(arg);
    int sig;
    for (;;) {
        if (sigwait(set, &sig) != 0) continue;
        if (!WinPostMsg(hwndClient, WM_CLOSE, 0, 0)) WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
    }
    return NULL;
}

static sigset_t sigEnding;

/* Blocked before any other thread exists, so that every thread inherits
 * the mask; a signal that comes early waits for the signal thread. */
static void BlockEndingSignals(void) {
    sigset_t sigPipe;
    sigemptyset(&sigEnding);
    sigaddset(&sigEnding, SIGTERM);
    sigaddset(&sigEnding, SIGINT);
    sigaddset(&sigEnding, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &sigEnding, NULL);
    /* SIGPIPE stays blocked and is never taken: a write to an X server
     * that has just gone then fails, and the display-loss save runs,
     * instead of the signal ending the program unsaved.  (Started
     * programs get every signal unblocked and at its default.) */
    sigemptyset(&sigPipe);
    sigaddset(&sigPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigPipe, NULL);
}

/* Started once hwndClient is set, which the thread reads. */
static void StartSignalThread(void) {
    pthread_t tid;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, DosEffectiveStackSize(TASK_STACK_SIZE));
    pthread_create(&tid, &attr, SignalThread, &sigEnding);
    pthread_attr_destroy(&attr);
}

/* The X session ended under us: keep the settings and the last known
 * position, as a Close would, without touching the display again. */
static void SaveOnDisplayLoss(void) {
    SaveSettingsAtDisplayLoss();
    fflush(NULL);
    _exit(1);
}

/* FALSE, with one line on standard error, when the profile cannot be
 * used: a link planted by another user, and, with fAnyProblem, a damaged
 * or unreadable file (which the window deals with at its first save).
 * With fAnyProblem (the check), no profile is created afterwards either. */
BOOL ProfileUsable(BOOL fAnyProblem) {
    int err = 0;
    /* Only a look: nothing is created before the program can run. */
    platform::SetProfileCreation(false);
    HINI hini = PrfOpenProfile(hab, szProfilePath);
    platform::ProfileState state = platform::QueryProfileState(hini, &err);
    PrfCloseProfile(hini);
    platform::SetProfileCreation(!fAnyProblem);
    BOOL fRefused =
        state == platform::ProfileState::RefusedLink ||
        (fAnyProblem && (state == platform::ProfileState::Damaged || state == platform::ProfileState::Unreadable));
    if (fRefused) Warn("%s", platform::DescribeProfileState(szProfilePath, state, err).c_str());
    return !fRefused;
}

/* One indicator per profile: FALSE, with one line on standard error,
 * when another running indicator holds this one (a second window would
 * write its older record over the first one's changes).  The check is no
 * indicator and takes no hold. */
static BOOL HoldProfileForTheWindow(void) {
    std::string refusal;
    if (platform::HoldProfile(szProfilePath, &refusal)) return TRUE;
    Warn("%s", refusal.c_str());
    return FALSE;
}

/* xmel --check: one mailbox check with the profile's settings and the
 * stored password, no window; prints the count or the code. */
static int CheckOnce(int argc, char** argv) {
    CHECKFIELDS pf;
    CHECKREPORT cr;
    CHAR szLine[WORDS_SIZE + 64];
    ULONG ulCode;
    int i = 2;

    if (i < argc && strcmp(argv[i], "--verbose") == 0) {
        fVerboseTrace = TRUE;
        i++;
    }
    if (!TakeProfileArgument(argc, argv, i)) return 2;
    if (fVerboseTrace) {
        /* Where a normal start would find the sound module; the check
         * itself plays nothing, so it loads nothing. */
        CHAR szModule[PATH_MAX];
        if (DosSearchModule("mciapi", szModule, sizeof szModule) == 0)
            TraceLine("sound module: %s", szModule);
        else
            TraceLine("sound module: not found");
        TraceLine("profile: %s", szProfilePath);
    }
    /* The check creates no profile and says what is wrong with one it
     * cannot use, instead of calling its settings incomplete. */
    if (!ProfileUsable(TRUE)) return 2;
    WinSelectBackend("headless");
    hab = WinInitialize(0);
    LoadSettings();
    CopyCheckFields(&pf);
    memset(settings.szPassword, 0, sizeof settings.szPassword);
    LoadLook();
    std::shared_ptr<const MAILMARK> spLook = QueryLook(&pf);
    pf.pLook = spLook.get();
    ulCode = CheckMailboxEx(&pf, &cr);
    delete cr.pMark;
    memset(pf.szPassword, 0, sizeof pf.szPassword);
    RecordTlsOffer(&cr);
    /* The first line holds xMEL's own words only, for a status bar to
     * show; the server's go to standard error, and even there without a
     * character a bar would read as markup or a command. */
    if (ulCode == ST_OK) {
        printf("%lu\n", (unsigned long)ShownCount(cr.ulCount));
    } else {
        StatusLine(szLine, sizeof szLine, ulCode, "", FALSE);
        printf("%s\n", szLine);
    }
    fflush(stdout);
    if (ulCode != ST_OK && cr.szWords[0]) {
        BarSafeWords(cr.szWords);
        StatusLine(szLine, sizeof szLine, ulCode, cr.szWords, FALSE);
        Warn("%s", szLine);
    }
    WinTerminate(hab);
    return (int)ulCode;
}

int XmelMain(int argc, char** argv) {
    HMQ hmq;
    QMSG qmsg;
    ULONG flCreate = FCF_ICON | FCF_NOBYTEALIGN | FCF_TASKLIST | FCF_SHELLPOSITION;
    CHAR szFailure[256];
    void* pfn = NULL;

    /* Before any password is read: no core dump may hold it. */
    DosProtectSecrets();
    DosExcludeFromDump(&settings, sizeof settings);
    DosExcludeFromDump(szFetchedPassword, sizeof szFetchedPassword);
    ResetProcessState();

    if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
        fputs(szUsage, stdout);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("xmel %s\n", XMEL_VERSION);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "--check") == 0) return CheckOnce(argc, argv);
    if (argc >= 2 && (strcmp(argv[1], "--set") == 0 || strcmp(argv[1], "--get") == 0)) return ExtrasCommand(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "--show-certificate") == 0) return ShowCertificateCommand(argc, argv);

    if (!TakeProfileArgument(argc, argv, 1)) return 2;
    if (!ProfileUsable(FALSE)) return 2;
    if (!HoldProfileForTheWindow()) return 2;

    BlockEndingSignals();
    hab = WinInitialize(0);
    if (hab == NULLHANDLE) {
        Warn("cannot open the display%s%s; xMEL needs an X11 desktop",
             getenv("DISPLAY") ? " " : " (DISPLAY is not set)", getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return 2;
    }
    hmq = WinCreateMsgQueue(hab, 0);
    WinSetDisplayLostHandler(SaveOnDisplayLoss);
    sock_init();

    if (DosLoadModule(szFailure, sizeof szFailure, "mciapi", &hmodMci) == 0) {
        fMciAvailable = DosQueryProcAddr(hmodMci, 0, "mciPlayFile", &pfn) == 0 ? TRUE : FALSE;
        pfnMciPlayFile = (PFNMCIPLAYFILE)pfn;
    } else {
        fMciAvailable = FALSE;
    }

    WinRegisterClass(hab, XMEL_CLASS, ClientWndProc, 0, 0);
    hwndFrame =
        WinCreateStdWindow(HWND_DESKTOP, 0, &flCreate, XMEL_CLASS, XMEL_TITLE, 0, NULLHANDLE, ID_FRAME, &hwndClient);
    StartSignalThread();

    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);

    WinDestroyWindow(hwndFrame);
    WinDestroyMsgQueue(hmq);
    return WinTerminate(hab);
}
