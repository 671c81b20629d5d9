/*
 * wakepoll.h - the extra poll when the machine wakes or the network comes
 * back.
 *
 * The minute counter runs on the monotonic clock, which stops while the
 * machine is suspended: a laptop that wakes after two hours would show the
 * count of two hours ago until the counter reaches the poll interval.  So:
 * - a resume (the time spent suspended grew by more than a minute since
 *   the last timer tick) polls at once;
 * - news of the network (a new default route or global address,
 *   netwatch.h) polls once the network has been quiet for 2 s;
 * - both fold into one poll when they come together, and these polls come
 *   at most once a minute: one that is due sooner waits for the minute to
 *   be over.  A wake poll starts the minute counter afresh.
 * Main thread (the window), on the window clock (clock.h), with the timer
 * TID_WAKE and the message UM_NETNEWS (common/xmel.h).
 */
#ifndef XMEL_WAKEPOLL_H
#define XMEL_WAKEPOLL_H

#include "platform/os2def.h"

#define WAKE_QUIET_MS 2000u
#define WAKE_RESUME_MS 60000u /* a suspend longer than this is a resume */
#define WAKE_SPACING_MS 60000u

/* Takes the suspended time as it is now, and starts the network watch,
 * which posts UM_NETNEWS to hwnd. */
void StartWakeWatch(HWND hwnd);
void StopWakeWatch(void);
/* Back to a new process's state (the watch stopped). */
void ResetWakeState(void);

/* At every timer tick: TRUE once after a resume. */
BOOL ResumedSinceLastTick(void);
/* On UM_NETNEWS: (re)starts the quiet time. */
void NoteNetworkNews(HWND hwnd);
/* A wake poll is wanted (a resume, or TID_WAKE ran out): TRUE when it may
 * go now (TID_WAKE is then stopped: a pending network poll folds into
 * it); FALSE when the last one went less than a minute ago, and TID_WAKE
 * is set for when the minute is over. */
BOOL WakePollMayGo(HWND hwnd);

#endif
