/*
 * x11_events.cpp - what comes in: a frame's pointer and keyboard events,
 * turned into the core's input calls in window coordinates with y
 * upwards, and the server's events that FLTK does not hand to a widget
 * (the root's properties, a frame's visibility and map, a frame's or a
 * dialog's window destroyed by another client).
 */
#include <X11/Xlib.h>

#include <FL/Fl.H>
#include <FL/x.H>

#include "platform/backend/core.h"
#include "platform/backend/x11_internal.h"

namespace platform::x11 {
namespace {

FrameWindow* FrameOfXid(Window xid) {
    for (auto& [h, w] : Frames())
        if (w->shown() && fl_xid(w) == xid) return w;
    return nullptr;
}

int OnSystemEvent(void* event, void*) {
    const auto* ev = static_cast<const XEvent*>(event);
    Window root = RootWindow(fl_display, fl_screen);
    switch (ev->type) {
    case PropertyNotify:
        if (ev->xproperty.window == root) RootPropertyChanged(ev->xproperty.atom);
        break;
    case VisibilityNotify:
        if (FrameWindow* w = FrameOfXid(ev->xvisibility.window)) w->NoteVisibility(ev->xvisibility.state);
        break;
    case MapNotify:
        if (FrameWindow* w = FrameOfXid(ev->xmap.window))
            w->NoteMapped();
        else
            DialogWindowMapped(ev->xmap.window);
        break;
    case UnmapNotify:
        if (FrameWindow* w = FrameOfXid(ev->xunmap.window)) w->NoteVisibility(VisibilityFullyObscured);
        break;
    case ConfigureNotify:
        if (FrameWindow* w = FrameOfXid(ev->xconfigure.window)) w->NoteBorder(ev->xconfigure.border_width);
        break;
    case DestroyNotify:
        /* Our own hide() destroys a frame's window too, but only after
         * FLTK has let go of it: a shown frame's window destroyed is
         * someone else's doing. */
        if (FrameOfXid(ev->xdestroywindow.window)) FrameWindowLost();
        /* FLTK would make a dialog's window anew and map it, only for the
         * dialog to end and destroy it again: a window a window manager
         * may be busy placing then (twm waits for the click that places
         * it, holding the server, for ever). */
        if (DialogWindowDestroyed(ev->xdestroywindow.window)) return 1;
        break;
    default:
        break;
    }
    return 0; /* FLTK handles every other event as before */
}

}  // namespace

void WatchEvents(Display* d) {
    Window root = RootWindow(d, DefaultScreen(d));
    XWindowAttributes wa;
    long mask = XGetWindowAttributes(d, root, &wa) ? wa.your_event_mask : 0;
    XSelectInput(d, root, mask | PropertyChangeMask);
    Fl::add_system_handler(OnSystemEvent, nullptr);
}

void FrameWindow::ClientPoint(int ex, int ey, LONG* x, LONG* y) const {
    /* X11 row r becomes y = height - 1 - r, the height being the
     * picture's (which lies in the window's top-left corner, however
     * large the window manager made the window); on a scaled screen both
     * are divided, rounding towards minus infinity so that points just
     * outside the picture stay outside. */
    int fx = ex, fy = picH_ - 1 - ey;
    auto divFloor = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    *x = divFloor(fx, Scale());
    *y = divFloor(fy, Scale());
}

int FrameWindow::handle(int event) {
    LONG x = 0, y = 0;
    switch (event) {
    case FL_PUSH:
        NoteUserTime();
        if (!enabled_) return 1;
        ClientPoint(Fl::event_x(), Fl::event_y(), &x, &y);
        if (Fl::event_button() == FL_LEFT_MOUSE) {
            NotePress(client_, Fl::event_x_root(), Fl::event_y_root());
            core::PointerPress(client_, x, y);
        }
        return 1;
    case FL_RELEASE:
        if (!enabled_) return 1;
        ClientPoint(Fl::event_x(), Fl::event_y(), &x, &y);
        if (Fl::event_button() == FL_LEFT_MOUSE) {
            NoteRelease(Fl::event_x_root(), Fl::event_y_root());
            core::PointerRelease(client_, x, y);
        } else if (Fl::event_button() == FL_RIGHT_MOUSE) {
            /* PM's button 2 is X11's button 3; the menu comes
             * with the click, so that the release cannot pick an item. */
            core::ContextMenu(client_, x, y, false);
        }
        return 1;
    case FL_KEYBOARD:
    case FL_SHORTCUT: {
        NoteUserTime();
        if (!enabled_) return 1;
        int key = Fl::event_key();
        bool menuKey = key == FL_Menu || (key == FL_F + 10 && (Fl::event_state() & FL_SHIFT));
        if (menuKey) {
            /* From the keyboard the menu opens over the window: at the
             * pointer when it is inside, else at the window's middle. */
            int mx = Fl::event_x(), my = Fl::event_y();
            if (mx < 0 || my < 0 || mx >= picW_ || my >= picH_) {
                mx = picW_ / 2;
                my = picH_ / 2;
            }
            ClientPoint(mx, my, &x, &y);
            core::ContextMenu(client_, x, y, true);
        }
        /* Every key is the indicator's: none may reach FLTK's default of
         * closing a window on Esc. */
        return 1;
    }
    case FL_DRAG:
        NoteDrag(Fl::event_x_root(), Fl::event_y_root());
        return 1;
    case FL_ENTER:
    case FL_MOVE:
        /* The tooltip's rest (FL_MOVE comes only with no button held). */
        if (enabled_) {
            ClientPoint(Fl::event_x(), Fl::event_y(), &x, &y);
            core::PointerMoved(client_, x, y);
        }
        return 1;
    case FL_LEAVE:
        core::PointerLeft(client_);
        return 1;
    case FL_FOCUS:
    case FL_UNFOCUS:
        return 1;
    default:
        return Fl_Window::handle(event);
    }
}

}  // namespace platform::x11
