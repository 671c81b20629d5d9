/*
 * headless.h - the in-memory display backend that tests drive.
 *
 * A fixed screen (1024 x 768 unless a test sets another), frames and
 * framebuffers held by the core, menus and tracking answered by the test.
 * When the message loop has nothing to do, it calls the idle hook: that
 * is where a test plays the user (types into a dialog, presses a button,
 * advances the virtual clock, posts WM_CLOSE).  Without a hook, or when
 * the hook did nothing, the loop waits for a post from another thread.
 */
#ifndef XMEL_HEADLESS_H
#define XMEL_HEADLESS_H

#include <functional>
#include <string>
#include <vector>

#include "platform/pmres.h"
#include "platform/pmwin.h"

namespace platform::headless {

void SetScreenSize(LONG cx, LONG cy);
/* Called at every question for the screen size, before it is answered:
 * a test makes the display go away at that very moment. */
void SetScreenQueryHook(std::function<void()> hook);

/* Called by the loop when it would wait; return true when it did
 * something (queued input, advanced the clock, posted). */
void SetIdleHook(std::function<bool()> hook);

/* The last popup menu shown and still open. */
struct MenuShown {
    bool open = false;
    HWND owner = NULLHANDLE;
    const MENUTEMPLATE* menu = nullptr;
    LONG x = 0, y = 0;
    ULONG fs = 0;
};
const MenuShown& LastMenu();
/* Choose an item of the open menu (its id arrives as WM_COMMAND). */
void ChooseMenuItem(USHORT id);
void DismissMenu();

/* The tooltip: the last one shown, and whether it still shows. */
struct TipShown {
    bool open = false;
    HWND client = NULLHANDLE;
    std::string text;
    LONG x = 0, y = 0; /* the pointer on the desktop */
    ULONG shows = 0;   /* tip_show calls so far */
};
const TipShown& LastTip();

/* Whether the window manager has a layer above the normal windows that
 * holds a floating frame (WinSetFloatOnTop); off at first, as under a
 * window manager without one.  A change is told to the floating frames'
 * clients as another window manager's would be. */
void SetAboveLayer(bool on);
/* Whether the frame floats by WinSetFloatOnTop. */
bool Floating(HWND frame);

/* Answers WinTrackRect: the test moves pti->rclTrack as a user would and
 * returns TRUE (ended) or FALSE (cancelled).  The core applies the
 * boundary clamp and key steps through the helpers below. */
void SetTrackScript(std::function<BOOL(TRACKINFO*)> script);
/* Helpers a track script uses: move the outline by (dx, dy) pixels as a
 * pointer drag would, or press an arrow key (8-pixel steps), clamped. */
void TrackMoveBy(TRACKINFO* pti, LONG dx, LONG dy);
enum class Arrow { Left, Right, Up, Down };
void TrackKey(TRACKINFO* pti, Arrow key);

/* The number of frame_raise calls and the placement, through core.h's
 * QueryFrameState. */

}  // namespace platform::headless

#endif
