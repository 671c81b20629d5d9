/*
 * tooltip.cpp - the tooltip of a client window (WinSetTipText).
 *
 * A small state machine on the platform layer's clock: every move of the pointer
 * over a client starts the rest again; when it has lasted kTipDelayMs the
 * loop, at its next idle moment, asks the window's text function and has
 * the backend show the text at the pointer.  Leaving the window, a press,
 * a popup menu or a modal dialog hide it, and only the next move starts a
 * new rest.  While it shows, the text is asked for at each idle moment and
 * shown again when it changed, so a check that ends under the pointer is
 * seen at once.  Main thread only.
 */
#include <map>
#include <string>

#include "platform/clock.h"
#include "platform/pmwin_internal.h"

namespace platform::internal::tip {
namespace {

struct State {
    std::map<HWND, PFNTIPTEXT> texts;
    HWND client = NULLHANDLE; /* under the pointer */
    LONG x = 0, y = 0;        /* the pointer, in the client's coordinates */
    bool waiting = false;     /* a rest is running */
    uint64_t due = 0;
    bool shown = false;
    std::string text; /* what shows */
};

State& TipState() {
    static State s;
    return s;
}

std::string Ask(HWND client) {
    auto it = TipState().texts.find(client);
    if (it == TipState().texts.end() || it->second == nullptr) return {};
    CHAR sz[512] = "";
    it->second(client, sz, sizeof sz);
    sz[sizeof sz - 1] = '\0';
    return sz;
}

void Show(const std::string& text) {
    State& s = TipState();
    POINTL pt{s.x, s.y};
    WinMapWindowPoints(s.client, HWND_DESKTOP, &pt, 1);
    ActiveBackend()->tip_show(s.client, text.c_str(), pt.x, pt.y);
    s.shown = true;
    s.text = text;
}

void Hide() {
    State& s = TipState();
    if (s.shown) ActiveBackend()->tip_hide();
    s.shown = false;
    s.text.clear();
}

}  // namespace

void Moved(HWND client, LONG x, LONG y) {
    State& s = TipState();
    if (s.shown && s.client == client) return; /* it stays while the pointer stays on the window */
    Hide();
    s.client = client;
    s.x = x;
    s.y = y;
    s.waiting = s.texts.count(client) != 0;
    s.due = GetClock().NowMs() + core::kTipDelayMs;
}

void Cancel() {
    TipState().waiting = false;
    Hide();
}

void Forget(HWND hwnd) {
    State& s = TipState();
    if (s.client == hwnd) {
        Cancel();
        s.client = NULLHANDLE;
    }
    s.texts.erase(hwnd);
}

void Idle(uint64_t now) {
    State& s = TipState();
    if (s.waiting && now >= s.due) {
        s.waiting = false;
        if (!ActiveBackend()->menu_open()) {
            std::string text = Ask(s.client);
            if (!text.empty()) Show(text);
        }
        return;
    }
    if (!s.shown) return;
    if (ActiveBackend()->menu_open()) {
        Hide();
        return;
    }
    std::string text = Ask(s.client);
    if (text.empty())
        Hide();
    else if (text != s.text)
        Show(text);
}

long Timeout(uint64_t now) {
    const State& s = TipState();
    if (!s.waiting) return -1;
    return s.due <= now ? 0 : static_cast<long>(s.due - now);
}

}  // namespace platform::internal::tip

BOOL WinSetTipText(HWND hwnd, PFNTIPTEXT pfn) {
    using namespace platform::internal;
    Window* w = Find(hwnd);
    if (!w || w->kind != WinKind::Client) return FALSE;
    if (pfn)
        tip::TipState().texts[hwnd] = pfn;
    else
        tip::Forget(hwnd);
    return TRUE;
}
