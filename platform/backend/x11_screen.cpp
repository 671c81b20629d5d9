/*
 * x11_screen.cpp - the monitors and the work area the desktop leaves
 * free, for placing the frame, menus, dialogs and the end of a drag.
 *
 * The monitors are RandR's (what `xrandr --listmonitors` shows, including
 * those made with --setmonitor); without RandR the X screen is one
 * monitor.  The work area is the window manager's _NET_WORKAREA of the
 * current desktop (the screen less the panels' struts), cut to each
 * monitor.  Both are asked when needed: placing is rare, and the desktop
 * may have changed since the last time.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <FL/x.H>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/backend/x11_internal.h"

namespace platform::x11 {
namespace {

bool Contains(const ScreenRect& outer, const ScreenRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
           inner.y + inner.h <= outer.y + outer.h;
}

/* How far a point lies from a rectangle (0 inside), squared. */
long Distance2(const ScreenRect& r, int px, int py) {
    long dx = px < r.x ? r.x - px : px >= r.x + r.w ? px - (r.x + r.w - 1) : 0;
    long dy = py < r.y ? r.y - py : py >= r.y + r.h ? py - (r.y + r.h - 1) : 0;
    return dx * dx + dy * dy;
}

std::vector<unsigned long> RootCardinals(const char* name) {
    std::vector<unsigned long> out;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Window root = RootWindow(fl_display, fl_screen);
    if (XGetWindowProperty(fl_display, root, XInternAtom(fl_display, name, False), 0, 1024, False, XA_CARDINAL, &type,
                           &format, &n, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32) {
        const auto* l = reinterpret_cast<const unsigned long*>(data); /* format 32 comes as longs */
        out.assign(l, l + n);
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

std::vector<ScreenRect> Monitors() {
    std::vector<ScreenRect> out;
    if (DisplayGone()) return out;
    int ev = 0, err = 0;
    if (XRRQueryExtension(fl_display, &ev, &err)) {
        int major = 0, minor = 0;
        if (XRRQueryVersion(fl_display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
            int n = 0;
            XRRMonitorInfo* m = XRRGetMonitors(fl_display, RootWindow(fl_display, fl_screen), True, &n);
            for (int i = 0; m && i < n; ++i) {
                if (m[i].width <= 0 || m[i].height <= 0) continue;
                ScreenRect r{m[i].x, m[i].y, m[i].width, m[i].height};
                /* The primary monitor first. */
                if (m[i].primary)
                    out.insert(out.begin(), r);
                else
                    out.push_back(r);
            }
            if (m) XRRFreeMonitors(m);
        }
    }
    if (out.empty()) {
        int w, h;
        ScreenSize(&w, &h);
        out.push_back({0, 0, w, h});
    }
    return out;
}

ScreenRect MonitorAt(int x, int y) {
    std::vector<ScreenRect> all = Monitors();
    ScreenRect best = all.front();
    long bestD = LONG_MAX;
    for (const ScreenRect& m : all) {
        long d = Distance2(m, x, y);
        if (d < bestD) {
            bestD = d;
            best = m;
        }
    }
    return best;
}

ScreenRect WorkArea(const ScreenRect& monitor) {
    if (DisplayGone()) return monitor;
    std::vector<unsigned long> area = RootCardinals("_NET_WORKAREA");
    std::vector<unsigned long> current = RootCardinals("_NET_CURRENT_DESKTOP");
    size_t desk = current.empty() ? 0 : current[0];
    if (area.size() < (desk + 1) * 4) desk = 0;
    if (area.size() < 4) return monitor;
    ScreenRect wa{int(area[desk * 4]), int(area[desk * 4 + 1]), int(area[desk * 4 + 2]), int(area[desk * 4 + 3])};
    int x0 = std::max(monitor.x, wa.x), y0 = std::max(monitor.y, wa.y);
    int x1 = std::min(monitor.x + monitor.w, wa.x + wa.w), y1 = std::min(monitor.y + monitor.h, wa.y + wa.h);
    /* A work area that leaves nothing of the monitor is not believed. */
    if (x1 - x0 < 16 || y1 - y0 < 16) return monitor;
    return {x0, y0, x1 - x0, y1 - y0};
}

bool OnOneMonitor(const ScreenRect& r) {
    for (const ScreenRect& m : Monitors())
        if (Contains(m, r)) return true;
    return false;
}

ScreenRect OntoNearestMonitor(const ScreenRect& r) {
    if (OnOneMonitor(r)) return r;
    /* The monitor nearest the rectangle's middle, and the least move that
     * puts the rectangle wholly on it. */
    ScreenRect m = MonitorAt(r.x + r.w / 2, r.y + r.h / 2);
    ScreenRect out = r;
    out.x = std::max(m.x, std::min(r.x, m.x + m.w - r.w));
    out.y = std::max(m.y, std::min(r.y, m.y + m.h - r.h));
    return out;
}

}  // namespace platform::x11
