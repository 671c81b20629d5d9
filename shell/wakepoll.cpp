/*
 * wakepoll.cpp - the resume and network-news polls of wakepoll.h.
 */
#include "shell/wakepoll.h"

#include "common/xmel.h"
#include "platform/clock.h"
#include "platform/netwatch.h"
#include "platform/pmwin.h"

static void* pvWatch = NULL;
static uint64_t msSuspendedSeen = 0;
static uint64_t msLastWakePoll = 0;
static BOOL fWakePolled = FALSE;

/* On the watch's thread: only a message for the window. */
static void PostNetNews(void* pv) { WinPostMsg((HWND)(uintptr_t)pv, UM_NETNEWS, 0, 0); }

void StartWakeWatch(HWND hwnd) {
    msSuspendedSeen = platform::GetClock().SuspendedMs();
    fWakePolled = FALSE;
    if (!pvWatch) pvWatch = NetWatchStart(PostNetNews, (void*)(uintptr_t)hwnd);
}

void StopWakeWatch(void) {
    NetWatchStop(pvWatch);
    pvWatch = NULL;
}

void ResetWakeState(void) {
    StopWakeWatch();
    msSuspendedSeen = 0;
    msLastWakePoll = 0;
    fWakePolled = FALSE;
}

BOOL ResumedSinceLastTick(void) {
    uint64_t msSuspended = platform::GetClock().SuspendedMs();
    BOOL fResumed = msSuspended > msSuspendedSeen + WAKE_RESUME_MS;
    msSuspendedSeen = msSuspended;
    return fResumed;
}

void NoteNetworkNews(HWND hwnd) { WinStartTimer(hab, hwnd, TID_WAKE, WAKE_QUIET_MS); }

BOOL WakePollMayGo(HWND hwnd) {
    uint64_t msNow = platform::GetClock().NowMs();
    if (fWakePolled && msNow < msLastWakePoll + WAKE_SPACING_MS) {
        WinStartTimer(hab, hwnd, TID_WAKE, (ULONG)(msLastWakePoll + WAKE_SPACING_MS - msNow));
        return FALSE;
    }
    WinStopTimer(hab, hwnd, TID_WAKE);
    fWakePolled = TRUE;
    msLastWakePoll = msNow;
    return TRUE;
}
