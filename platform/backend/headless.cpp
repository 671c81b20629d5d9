/*
 * headless.cpp - the display backend without a display.
 *
 * Frames, framebuffers and dialog controls are already held by the core,
 * so this backend keeps only what a display would add: a fixed screen,
 * the open popup menu, the tooltip that shows, the window manager's above
 * layer, and the answers a user would give (the idle hook and the track
 * script).  Waiting calls the idle hook first; when it has
 * nothing to do, the loop sleeps until another thread posts (or the real
 * deadline passes), so background tasks' reports come in as they would.
 */
#include "platform/backend/headless.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/backend/backend.h"
#include "platform/backend/core.h"

namespace {

LONG g_cx = 1024, g_cy = 768;
std::function<bool()> g_idle;
std::function<BOOL(TRACKINFO*)> g_track;
platform::headless::MenuShown g_menu;
platform::headless::TipShown g_tip;
/* A window manager with a layer above the normal windows, and the frames
 * that float in it. */
bool g_aboveLayer = false;
std::set<HWND> g_floating;

/* Background tasks may still wake the loop while the process exits: these
 * are never destroyed. */
std::mutex& g_wakeMutex = *new std::mutex;
std::condition_variable& g_wakeCond = *new std::condition_variable;
bool g_woken = false;

bool Init() { return true; }
void Term() {}
std::function<void()> g_screenQuery;

void ScreenSize(LONG* cx, LONG* cy) {
    if (g_screenQuery) g_screenQuery();
    *cx = g_cx;
    *cy = g_cy;
}
ULONG DoubleClickMs() { return 500; }
void FrameCreate(HWND, HWND, PCSZ, ULONG) {}
void FrameDestroy(HWND frame) { g_floating.erase(frame); }
void FramePlace(HWND, LONG, LONG, LONG, LONG, bool) {}
void FrameRaise(HWND, bool) {}
bool FrameFloat(HWND frame, bool on) {
    if (on)
        g_floating.insert(frame);
    else
        g_floating.erase(frame);
    return on && g_aboveLayer;
}
void FrameEnable(HWND, bool) {}
void Present(HWND, const uint32_t*, LONG, LONG) {}

void Wait(long timeoutMs) {
    if (g_idle) {
        /* The hook may dispatch nothing itself: it only queues or moves the
         * clock, and the loop then finds the work. */
        auto hook = g_idle;
        if (hook()) return;
    }
    std::unique_lock<std::mutex> lock(g_wakeMutex);
    long ms = timeoutMs < 0 ? 50 : std::min<long>(timeoutMs, 50);
    g_wakeCond.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_woken; });
    g_woken = false;
}

void Wake() {
    {
        std::lock_guard<std::mutex> lock(g_wakeMutex);
        g_woken = true;
    }
    g_wakeCond.notify_all();
}

void PopupMenu(HWND owner, const MENUTEMPLATE* menu, LONG x, LONG y, ULONG fs) {
    g_menu = platform::headless::MenuShown{true, owner, menu, x, y, fs};
}
void PopupClose() { g_menu.open = false; }

BOOL TrackRect(TRACKINFO* pti) {
    if (!g_track) return TRUE; /* released where it was pressed */
    return g_track(pti);
}

void DialogUnits(LONG* cxChar, LONG* cyChar) {
    *cxChar = 6;
    *cyChar = 12;
}
void DialogCreate(HWND, HWND, const DLGTEMPLATE*, LONG, LONG, LONG, LONG) {}
void DialogDestroy(HWND) {}
void DialogUpdate(HWND, ULONG) {}

void TipShow(HWND client, PCSZ text, LONG x, LONG y) {
    g_tip.open = true;
    g_tip.client = client;
    g_tip.text = text;
    g_tip.x = x;
    g_tip.y = y;
    g_tip.shows++;
}
void TipHide() { g_tip.open = false; }
bool MenuOpen() { return g_menu.open; }

const platform::Backend g_backend = {
    "headless", Init,        Term,         ScreenSize,    DoubleClickMs, FrameCreate, FrameDestroy, FramePlace,
    FrameRaise, FrameFloat,  FrameEnable,  Present,       Wait,          Wake,        PopupMenu,    PopupClose,
    TrackRect,  DialogUnits, DialogCreate, DialogDestroy, DialogUpdate,  TipShow,     TipHide,      MenuOpen,
};

/* Keep a rectangle of the track's size wholly inside the boundary. */
void Clamp(TRACKINFO* pti) {
    RECTL& r = pti->rclTrack;
    const RECTL& b = pti->rclBoundary;
    LONG w = r.xRight - r.xLeft, h = r.yTop - r.yBottom;
    if (pti->fs & TF_ALLINBOUNDARY) {
        LONG x = std::clamp(r.xLeft, b.xLeft, std::max(b.xLeft, b.xRight - w));
        LONG y = std::clamp(r.yBottom, b.yBottom, std::max(b.yBottom, b.yTop - h));
        r = RECTL{x, y, x + w, y + h};
    }
}

}  // namespace

namespace platform {
const Backend* HeadlessBackend() { return &g_backend; }
}  // namespace platform

namespace platform::headless {

void SetScreenSize(LONG cx, LONG cy) {
    g_cx = cx;
    g_cy = cy;
}

void SetScreenQueryHook(std::function<void()> hook) { g_screenQuery = std::move(hook); }

void SetIdleHook(std::function<bool()> hook) { g_idle = std::move(hook); }

const MenuShown& LastMenu() { return g_menu; }

void ChooseMenuItem(USHORT id) {
    if (!g_menu.open) return;
    g_menu.open = false;
    platform::core::MenuChosen(g_menu.owner, id);
}

void DismissMenu() { g_menu.open = false; }

const TipShown& LastTip() { return g_tip; }

void SetAboveLayer(bool on) {
    if (on == g_aboveLayer) return;
    g_aboveLayer = on;
    for (HWND frame : g_floating) platform::core::FloatLayerChanged(frame);
}

bool Floating(HWND frame) { return g_floating.count(frame) != 0; }

void SetTrackScript(std::function<BOOL(TRACKINFO*)> script) { g_track = std::move(script); }

void TrackMoveBy(TRACKINFO* pti, LONG dx, LONG dy) {
    pti->rclTrack.xLeft += dx;
    pti->rclTrack.xRight += dx;
    pti->rclTrack.yBottom += dy;
    pti->rclTrack.yTop += dy;
    Clamp(pti);
}

void TrackKey(TRACKINFO* pti, Arrow key) {
    switch (key) {
    case Arrow::Left:
        TrackMoveBy(pti, -pti->cxKeyboard, 0);
        break;
    case Arrow::Right:
        TrackMoveBy(pti, pti->cxKeyboard, 0);
        break;
    case Arrow::Up:
        TrackMoveBy(pti, 0, pti->cyKeyboard);
        break;
    case Arrow::Down:
        TrackMoveBy(pti, 0, -pti->cyKeyboard);
        break;
    }
}

}  // namespace platform::headless
