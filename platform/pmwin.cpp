/*
 * pmwin.cpp - the window core: the registry of windows, the main thread's
 * message queue, the loop, timers, menus and tracking, and the input that
 * backends hand in (window positions and invalidation: pmwin_place.cpp).
 *
 * One queue serves the main thread.  WinPostMsg may be called from any
 * thread: it appends under a mutex and wakes the backend.  WinGetMsg
 * returns, in this order: a posted message, a due WM_TIMER, a WM_PAINT
 * for an invalid window; otherwise it lets the backend wait for events
 * until the next timer is due (with a virtual clock: until something
 * happens).  Everything else runs on the main thread.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/modules.h"
#include "platform/pmres.h"
#include "platform/pmwin_internal.h"

namespace platform {
namespace {

// A timer is known by its hwnd and id together: starting the same pair again restarts the entry
// instead of adding one. The due time is absolute, in milliseconds of GetClock().
struct Timer {
    HWND hwnd;
    ULONG id;
    ULONG interval;
    uint64_t due;
};

struct State {
    std::map<HWND, std::unique_ptr<internal::Window>> windows;
    std::map<std::string, PFNWP> classes;
    std::vector<Timer> timers;
    // The counter only goes up, so a stale handle of a destroyed window is not found again as some
    // newer window.
    LHANDLE nextHandle = 0x100;
    std::thread::id mainThread;
    bool initialised = false;

    /* last press, for double-click detection */
    HWND lastPressWnd = NULLHANDLE;
    uint64_t lastPressTime = 0;
    LONG lastPressX = 0, lastPressY = 0;
    bool lastWasDouble = false;

    // The innermost dialog is last; while the stack is not empty, only that one gets pointer
    // input.
    std::vector<HWND> dialogStack;

    /* The backend's choice (WinSelectBackend), made for good on first use;
     * the program's handler of a lost display; the client scale. */
    const char* backendName = nullptr;
    bool backendChosen = false;
    PFNDISPLAYLOST displayLost = nullptr;
    LONG clientScale = 1;
};

State& CoreState() {
    static State s;
    return s;
}

/* The only state other threads touch: the queue and the set of live
 * handles (under queueMutex), the next anchor block and the backend in
 * use (atomic).  Never destroyed: tasks still running at exit may post
 * until the end. */
struct Shared {
    std::mutex queueMutex;
    std::deque<QMSG> queue;
    std::set<HWND> live;
    std::atomic<ULONG> nextHab{2};
    std::atomic<const Backend*> backend{nullptr};
};

Shared& SharedState() {
    static Shared& s = *new Shared;
    return s;
}

HWND NewHandle() { return CoreState().nextHandle++; }

void AddWindow(std::unique_ptr<internal::Window> w) {
    HWND h = w->hwnd;
    CoreState().windows[h] = std::move(w);
    std::lock_guard<std::mutex> lock(SharedState().queueMutex);
    SharedState().live.insert(h);
}

void RemoveWindow(HWND h) {
    internal::tip::Forget(h);
    CoreState().windows.erase(h);
    auto& t = CoreState().timers;
    t.erase(std::remove_if(t.begin(), t.end(), [h](const Timer& x) { return x.hwnd == h; }), t.end());
    std::lock_guard<std::mutex> lock(SharedState().queueMutex);
    SharedState().live.erase(h);
    /* Messages still queued for the window are dropped at dispatch. */
}

ULONG NowMsg() { return static_cast<ULONG>(GetClock().NowMs()); }

MRESULT FrameProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    /* A frame hands a close request to its client, as PM's frame
     * does; everything else is default processing. */
    if (msg == WM_CLOSE) {
        internal::Window* w = internal::Find(hwnd);
        // The client's answer decides: the program ends only if the client passes WM_CLOSE on to
        // WinDefWindowProc, which posts WM_QUIT.
        if (w && w->client) return WinSendMsg(w->client, WM_CLOSE, mp1, mp2);
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

/* Take a posted message, a due timer or a pending paint, in that order. */
bool TakeNext(QMSG* q, bool remove) {
    {
        std::lock_guard<std::mutex> lock(SharedState().queueMutex);
        if (!SharedState().queue.empty()) {
            *q = SharedState().queue.front();
            if (remove) SharedState().queue.pop_front();
            return true;
        }
    }
    uint64_t now = GetClock().NowMs();
    Timer* best = nullptr;
    for (Timer& t : CoreState().timers)
        if (t.due <= now && (!best || t.due < best->due)) best = &t;
    if (best) {
        *q = QMSG{best->hwnd, WM_TIMER, MPFROMSHORT(best->id), MPVOID, NowMsg(), {0, 0}, 0};
        if (remove) {
            best->due += best->interval ? best->interval : 1;
            /* A real clock that jumped (suspend) gives one tick, not a burst;
             * a virtual clock catches up tick by tick. */
            if (!GetClock().IsVirtual() && best->due <= now) best->due = now + best->interval;
        }
        return true;
    }
    for (auto& [h, w] : CoreState().windows) {
        if (w->kind == internal::WinKind::Client && w->invalid && w->visible) {
            *q = QMSG{h, WM_PAINT, MPVOID, MPVOID, NowMsg(), {0, 0}, 0};
            return true;
        }
    }
    /* Nothing else to do: the tooltip's turn. */
    if (remove) internal::tip::Idle(now);
    return false;
}

// Milliseconds the backend may wait, or -1 for no limit. With now at 1000 and timers due at 1040
// and 1200, a tooltip timeout of 25 gives 25, and one of -1 gives 40. An overdue timer gives 0,
// since the unsigned subtraction would wrap.
long NextTimeout() {
    if (GetClock().IsVirtual()) return -1;
    uint64_t now = GetClock().NowMs();
    long tip = internal::tip::Timeout(now);
    if (CoreState().timers.empty()) return tip;
    uint64_t next = UINT64_MAX;
    for (const Timer& t : CoreState().timers) next = std::min(next, t.due);
    long timer = next <= now ? 0 : static_cast<long>(next - now);
    return tip < 0 ? timer : std::min(timer, tip);
}

// True when a dialog other than the target is on top, which means input for the target must be
// dropped.
bool InModalDialogFor(HWND target) {
    const auto& st = CoreState().dialogStack;
    if (st.empty()) return false;
    return target != st.back();
}

}  // namespace

namespace internal {

// The pointer is good until RemoveWindow; adding other windows does not move it. A window
// procedure may destroy windows, so look the handle up again after sending a message.
Window* Find(HWND hwnd) {
    auto& m = CoreState().windows;
    auto it = m.find(hwnd);
    return it == m.end() ? nullptr : it->second.get();
}

// From the push on, pointer input and close requests for the program's other windows are dropped
// until UnregisterDialog. Any handle already in w is overwritten.
HWND RegisterDialog(std::unique_ptr<Window> w) {
    w->hwnd = NewHandle();
    HWND h = w->hwnd;
    AddWindow(std::move(w));
    CoreState().dialogStack.push_back(h);
    tip::Cancel();
    return h;
}

// Takes the dialog out wherever it stands in the stack, so an outer one may end before an inner
// one. The one left on top gets the input again.
void UnregisterDialog(HWND hwnd) {
    auto& st = CoreState().dialogStack;
    st.erase(std::remove(st.begin(), st.end(), hwnd), st.end());
    RemoveWindow(hwnd);
}

const Backend* ActiveBackend() {
    const Backend* b = SharedState().backend.load();
    if (!b) {
        b = GetBackend();
        SharedState().backend.store(b);
    }
    return b;
}

// The picture is empty until the frame is first given a size, and then there is nothing to hand
// over.
void Present(Window* w) {
    if (w && w->kind == WinKind::Client && !w->fb.empty())
        ActiveBackend()->present(w->hwnd, w->fb.data(), w->cx, w->cy);
}

}  // namespace internal

const Backend* GetBackend() {
    static const Backend* chosen = [] {
        CoreState().backendChosen = true;
        const char* name = CoreState().backendName ? CoreState().backendName : std::getenv("XMEL_BACKEND");
        if (name && std::strcmp(name, "headless") == 0) return HeadlessBackend();
        if (const Backend* x11 = X11Module()) return x11;
        /* Without its module the program cannot open a window: as with
         * no display, WinInitialize fails. */
        static Backend missing = *HeadlessBackend();
        missing.name = "none";
        missing.init = [] { return false; };
        return static_cast<const Backend*>(&missing);
    }();
    return chosen;
}

}  // namespace platform

BOOL WinSelectBackend(PCSZ pszName) {
    if (platform::CoreState().backendChosen || !pszName) return FALSE;
    if (std::strcmp(pszName, "headless") != 0 && std::strcmp(pszName, "x11") != 0) return FALSE;
    platform::CoreState().backendName = std::strcmp(pszName, "headless") == 0 ? "headless" : "x11";
    return TRUE;
}

void WinSetDisplayLostHandler(PFNDISPLAYLOST pfn) { platform::CoreState().displayLost = pfn; }

namespace platform {

/* ---- Input from the backends ------------------------------------------ */
namespace core {

void PointerPress(HWND client, LONG x, LONG y) {
    if (InModalDialogFor(client)) return;
    internal::tip::Cancel();
    State& s = CoreState();
    uint64_t now = GetClock().NowMs();
    ULONG dbl = internal::ActiveBackend()->double_click_ms();
    /* The distance counts on the screen: two presses on the same spot of a
     * window that was dragged in between are no double-click. */
    POINTL pt{x, y};
    WinMapWindowPoints(client, HWND_DESKTOP, &pt, 1);
    // A double-click takes the place of the second WM_BUTTON1DOWN, and lastWasDouble keeps a third
    // press from pairing with the second. With a limit of 500 ms, presses on one spot at 0, 200
    // and 400 give down, double-click, down. The distance is in screen pixels: at a client scale
    // of 2, a shift of 3 client pixels is 6 and too far.
    bool isDouble = !s.lastWasDouble && s.lastPressWnd == client && now - s.lastPressTime <= dbl &&
                    std::labs(pt.x - s.lastPressX) <= 4 && std::labs(pt.y - s.lastPressY) <= 4;
    s.lastPressWnd = client;
    s.lastPressTime = now;
    s.lastPressX = pt.x;
    s.lastPressY = pt.y;
    s.lastWasDouble = isDouble;
    WinPostMsg(client, isDouble ? WM_BUTTON1DBLCLK : WM_BUTTON1DOWN, MPFROM2SHORT(x, y), MPFROM2SHORT(0, 0));
}

void PointerRelease(HWND client, LONG x, LONG y) {
    // A dialog that opened between press and release swallows the release, so a client cannot
    // count on one WM_BUTTON1UP for each press.
    if (InModalDialogFor(client)) return;
    WinPostMsg(client, WM_BUTTON1UP, MPFROM2SHORT(x, y), MPFROM2SHORT(0, 0));
}

void ContextMenu(HWND client, LONG x, LONG y, bool fromKeyboard) {
    if (InModalDialogFor(client)) return;
    internal::tip::Cancel();
    WinPostMsg(client, WM_CONTEXTMENU, MPFROM2SHORT(x, y), MPFROM2SHORT(0, fromKeyboard ? 1 : 0));
}

void PointerMoved(HWND client, LONG x, LONG y) {
    if (InModalDialogFor(client)) return;
    // Plain movement is not queued as a message; only the tooltip hears of it.
    internal::tip::Moved(client, x, y);
}

void PointerLeft(HWND) { internal::tip::Cancel(); }

void CloseRequested(HWND hwnd) {
    internal::Window* w = internal::Find(hwnd);
    if (!w) return;
    // A dialog's own close request passes even with another dialog on top of it; a frame's is
    // dropped while any dialog is open.
    if (w->kind != internal::WinKind::Dialog && InModalDialogFor(hwnd)) return;
    WinPostMsg(hwnd, WM_CLOSE, MPVOID, MPVOID);
}

// Records where the frame already is. Going through WinSetWindowPos instead would ask the backend
// to place it once more.
void FrameMoved(HWND frame, LONG x, LONG y) {
    internal::Window* w = internal::Find(frame);
    if (!w) return;
    w->x = x;
    w->y = y;
}

void SetClientScale(LONG scale) { CoreState().clientScale = scale > 0 ? scale : 1; }
LONG ClientScale() { return CoreState().clientScale; }
uint64_t NowMs() { return GetClock().NowMs(); }

void DisplayLost() {
    if (CoreState().displayLost) CoreState().displayLost();
    std::exit(1);
}

void MenuChosen(HWND owner, USHORT id) {
    WinPostMsg(owner, WM_COMMAND, MPFROMSHORT(id), MPFROM2SHORT(2 /* from a menu */, 0));
}

bool QueryFrameState(HWND frame, FrameState* out) {
    internal::Window* w = internal::Find(frame);
    if (!w) return false;
    *out = FrameState{w->x, w->y, w->cx, w->cy, w->visible, w->active, w->raises};
    return true;
}

// The result points into the window itself: it is good only while the window lives, and a resize
// replaces the pixels behind it.
const std::vector<uint32_t>* Framebuffer(HWND client, LONG* cx, LONG* cy) {
    internal::Window* w = internal::Find(client);
    if (!w || w->kind != internal::WinKind::Client) return nullptr;
    if (cx) *cx = w->cx;
    if (cy) *cy = w->cy;
    return &w->fb;
}

HWND ActiveDialog() { return CoreState().dialogStack.empty() ? NULLHANDLE : CoreState().dialogStack.back(); }

int RunUntilIdle() {
    QMSG q;
    int n = 0;
    while (WinPeekMsg(0, &q, NULLHANDLE, 0, 0, PM_REMOVE)) {
        if (q.msg == WM_QUIT) {
            std::lock_guard<std::mutex> lock(SharedState().queueMutex);
            SharedState().queue.push_front(q);
            break;
        }
        WinDispatchMsg(0, &q);
        ++n;
    }
    return n;
}

}  // namespace core
}  // namespace platform

using namespace platform;
using platform::internal::Window;
using platform::internal::WinKind;

/* ---- Anchor blocks and queues ------------------------------------------ */

HAB WinInitialize(ULONG) {
    State& s = CoreState();
    static std::once_flag once;
    bool failed = false;
    std::call_once(once, [&] {
        s.mainThread = std::this_thread::get_id();
        if (!internal::ActiveBackend()->init()) failed = true;
        s.initialised = !failed;
    });
    if (std::this_thread::get_id() == s.mainThread) return s.initialised ? 1 : NULLHANDLE;
    return SharedState().nextHab++;
}

BOOL WinTerminate(HAB hab) {
    // Only the main thread's anchor block shuts the backend down; the handles of other threads
    // have nothing to release.
    if (hab == 1 && CoreState().initialised) {
        internal::ActiveBackend()->term();
    }
    return TRUE;
}

// There is a single queue, so the handle stands for nothing of its own.
HMQ WinCreateMsgQueue(HAB hab, LONG) { return hab ? hab : 1; }
BOOL WinDestroyMsgQueue(HMQ) { return TRUE; }

/* ---- Windows ---------------------------------------------------------- */

BOOL WinRegisterClass(HAB, PCSZ pszClassName, PFNWP pfnWndProc, ULONG, ULONG) {
    if (!pszClassName || !pfnWndProc) return FALSE;
    // Registering a name again replaces the procedure for later windows; existing ones keep the
    // procedure they were created with.
    CoreState().classes[pszClassName] = pfnWndProc;
    return TRUE;
}

/* A window of the given kind with a handle of its own, not yet added. */
std::unique_ptr<Window> NewWindow(WinKind kind, HWND parent, ULONG id) {
    auto w = std::make_unique<Window>();
    w->hwnd = NewHandle();
    w->kind = kind;
    w->parent = parent;
    w->id = id;
    return w;
}

HWND WinCreateStdWindow(HWND, ULONG flStyle, PULONG, PCSZ pszClientClass, PCSZ pszTitle, ULONG, HMODULE,
                        ULONG idResources, PHWND phwndClient) {
    State& s = CoreState();
    auto frame = NewWindow(WinKind::Frame, HWND_DESKTOP, idResources);
    frame->proc = FrameProc;
    frame->visible = (flStyle & WS_VISIBLE) != 0;
    HWND hFrame = frame->hwnd;

    HWND hClient = NULLHANDLE;
    PFNWP clientProc = nullptr;
    if (pszClientClass) {
        auto it = s.classes.find(pszClientClass);
        if (it != s.classes.end()) clientProc = it->second;
    }
    std::unique_ptr<Window> client;
    if (clientProc) {
        client = NewWindow(WinKind::Client, hFrame, 0x8008); /* PM's client id */
        client->proc = clientProc;
        client->owner = hFrame;
        client->frame = hFrame;
        client->visible = frame->visible;
        hClient = client->hwnd;
        frame->client = hClient;
    }
    AddWindow(std::move(frame));
    if (client) AddWindow(std::move(client));
    internal::ActiveBackend()->frame_create(hFrame, hClient, pszTitle ? pszTitle : "", idResources);
    if (phwndClient) *phwndClient = hClient;
    if (hClient) WinSendMsg(hClient, WM_CREATE, MPVOID, MPVOID);
    return hFrame;
}

BOOL WinDestroyWindow(HWND hwnd) {
    Window* w = internal::Find(hwnd);
    if (!w) return FALSE;
    /* Children and owned windows (menus) go first, after the window itself
     * was told, while it still exists. */
    if (w->kind == WinKind::Frame) {
        // Copied before any message goes out, as the handlers may destroy windows and leave w
        // dangling; below this point only handles are used.
        HWND client = w->client;
        if (client && internal::Find(client)) WinSendMsg(client, WM_DESTROY, MPVOID, MPVOID);
        WinSendMsg(hwnd, WM_DESTROY, MPVOID, MPVOID);
        // The menus are collected first because RemoveWindow erases from the map, which must not
        // happen while the loop walks it.
        std::vector<HWND> owned;
        for (auto& [h, x] : CoreState().windows)
            if (x->kind == WinKind::Menu && (x->owner == client || x->owner == hwnd)) owned.push_back(h);
        if (!owned.empty()) internal::ActiveBackend()->popup_close();
        for (HWND h : owned) RemoveWindow(h);
        internal::ActiveBackend()->frame_destroy(hwnd);
        if (client) RemoveWindow(client);
        RemoveWindow(hwnd);
        return TRUE;
    }
    if (w->kind == WinKind::Menu) {
        RemoveWindow(hwnd);
        return TRUE;
    }
    if (w->kind == WinKind::Client) {
        WinSendMsg(hwnd, WM_DESTROY, MPVOID, MPVOID);
        // The frame still holds this handle afterwards; code that uses it must go through Find and
        // expect null.
        RemoveWindow(hwnd);
        return TRUE;
    }
    return FALSE; /* dialogs end through WinDismissDlg */
}

HWND WinQueryWindow(HWND hwnd, LONG cmd) {
    Window* w = internal::Find(hwnd);
    if (!w) return NULLHANDLE;
    if (cmd == QW_PARENT) return w->parent;
    if (cmd == QW_OWNER) return w->owner;
    return NULLHANDLE;
}

/* ---- Messages ---------------------------------------------------------- */

BOOL WinPeekMsg(HAB, PQMSG pqmsg, HWND, ULONG, ULONG, ULONG fl) {
    QMSG q{};
    // The window and message filters are ignored: whatever is next is returned. Without PM_REMOVE
    // a posted message stays queued and a timer stays due.
    if (!TakeNext(&q, fl & PM_REMOVE)) return FALSE;
    if (pqmsg) *pqmsg = q;
    return TRUE;
}

BOOL WinGetMsg(HAB, PQMSG pqmsg, HWND, ULONG, ULONG) {
    QMSG q{};
    while (!TakeNext(&q, true)) internal::ActiveBackend()->wait(NextTimeout());
    *pqmsg = q;
    // The caller's structure is filled in for WM_QUIT as well; FALSE only ends the loop.
    return q.msg != WM_QUIT;
}

MRESULT WinDispatchMsg(HAB, PQMSG pqmsg) {
    if (!pqmsg || !pqmsg->hwnd) return 0;
    // The lookup happens at dispatch, so messages that were queued before their window was
    // destroyed fall away here.
    Window* w = internal::Find(pqmsg->hwnd);
    if (!w || !w->proc) return 0;
    return w->proc(pqmsg->hwnd, pqmsg->msg, pqmsg->mp1, pqmsg->mp2);
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    {
        std::lock_guard<std::mutex> lock(SharedState().queueMutex);
        if (hwnd != NULLHANDLE && !SharedState().live.count(hwnd)) return FALSE;
        SharedState().queue.push_back(QMSG{hwnd, msg, mp1, mp2, NowMsg(), {0, 0}, 0});
    }
    if (const Backend* b = SharedState().backend.load()) b->wake();
    return TRUE;
}

// Calls the procedure at once, ahead of everything queued, and returns its result. This reads the
// registry without a lock, so unlike WinPostMsg it is for the main thread only.
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    Window* w = internal::Find(hwnd);
    if (!w || !w->proc) return 0;
    return w->proc(hwnd, msg, mp1, mp2);
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM, MPARAM) {
    switch (msg) {
    case WM_CLOSE:
        // Closing by default ends the message loop but destroys no window.
        WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);
        return 0;
    case WM_PAINT: {
        /* A window that does not paint is valid all the same. */
        Window* w = internal::Find(hwnd);
        if (w) w->invalid = false;
        return 0;
    }
    default:
        return 0;
    }
}

/* ---- Timers ------------------------------------------------------------ */

ULONG WinStartTimer(HAB, HWND hwnd, ULONG idTimer, ULONG dtTimeout) {
    if (!internal::Find(hwnd)) return 0;
    auto& t = CoreState().timers;
    uint64_t now = GetClock().NowMs();
    for (Timer& x : t)
        if (x.hwnd == hwnd && x.id == idTimer) {
            x.interval = dtTimeout;
            x.due = now + dtTimeout;
            return idTimer;
        }
    t.push_back(Timer{hwnd, idTimer, dtTimeout, now + dtTimeout});
    return idTimer;
}

BOOL WinStopTimer(HAB, HWND hwnd, ULONG idTimer) {
    auto& t = CoreState().timers;
    auto it = std::remove_if(t.begin(), t.end(), [&](const Timer& x) { return x.hwnd == hwnd && x.id == idTimer; });
    // Must be worked out before the erase, which makes the iterator invalid.
    bool found = it != t.end();
    t.erase(it, t.end());
    /* A tick already taken is not recalled, as on the platform. */
    return found;
}

/* ---- Menus and tracking ------------------------------------------------ */

HWND WinLoadMenu(HWND hwndFrame, HMODULE, ULONG idMenu) {
    const MENUTEMPLATE* t = ResQueryMenu(idMenu);
    if (!t) return NULLHANDLE;
    auto m = NewWindow(WinKind::Menu, hwndFrame, idMenu);
    m->owner = hwndFrame;
    // The menu keeps a pointer to the resource's template, not a copy.
    m->menu = t;
    HWND h = m->hwnd;
    AddWindow(std::move(m));
    return h;
}

BOOL WinPopupMenu(HWND, HWND hwndOwner, HWND hwndMenu, LONG x, LONG y, LONG, ULONG fs) {
    Window* m = internal::Find(hwndMenu);
    if (!m || m->kind != WinKind::Menu) return FALSE;
    if (!internal::Find(hwndOwner)) return FALSE;
    // The owner given here replaces the one from WinLoadMenu, and it decides which frame's
    // destruction takes the menu along.
    m->owner = hwndOwner;
    internal::tip::Cancel();
    internal::ActiveBackend()->popup_menu(hwndOwner, m->menu, x, y, fs);
    return TRUE;
}

BOOL WinTrackRect(HWND, HPS, PTRACKINFO pti) {
    if (!pti) return FALSE;
    return internal::ActiveBackend()->track_rect(pti);
}
