/*
 * x11_menu.cpp - popup menus of the X11 backend.
 *
 * FLTK's own popup runs a nested loop of its own until the menu closes,
 * and the core wants WinPopupMenu to return at once while timers and
 * reports go on.  So the menu is a small override-redirect window of our
 * own that lives in the ordinary event loop: it takes the pointer and the
 * keyboard with a grab (of the pointer and keyboard, never of the
 * server), follows the pointer, is chosen with either button or from the
 * keyboard (arrows, Home/End, Enter, the underlined letter) and closes on
 * Esc or a press outside it.  The choice goes to core::MenuChosen.
 *
 * The platform places a popup by its lower-left corner at (x, y); with
 * the constrain flags it is shifted to lie wholly on the screen.
 */
#include <X11/Xlib.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/backend/core.h"
#include "platform/backend/x11_internal.h"
#include "platform/pmres.h"

namespace platform::x11 {
namespace {

struct Item {
    USHORT id = MIT_NONE;
    bool separator = false;
    bool disabled = false;
    std::string text;    /* without the tilde */
    int mnemonicAt = -1; /* byte offset of the underlined letter */
    int key = 0;         /* that letter, lower case */
    int top = 0, height = 0;
};

class MenuWindow : public Fl_Window {
public:
    MenuWindow(HWND owner, std::vector<Item> items, ULONG fs, int font, int size, int w, int h)
        : Fl_Window(0, 0, w, h), owner_(owner), items_(std::move(items)), fs_(fs), font_(font), size_(size) {
        end();
        set_override();
        box(FL_NO_BOX);
    }

    HWND owner() const { return owner_; }
    int handle(int event) override;
    void draw() override;

private:
    int ItemAt(int rx, int ry) const;
    bool Selectable(int i) const {
        return i >= 0 && i < int(items_.size()) && !items_[i].separator && !items_[i].disabled;
    }
    void Select(int i) {
        if (i != sel_) {
            sel_ = i;
            redraw();
        }
    }
    void Step(int dir);
    void Choose(int i);

    HWND owner_;
    std::vector<Item> items_;
    ULONG fs_;
    int font_, size_;
    int sel_ = -1;
    bool pressedInside_ = false;
};

MenuWindow* g_menu = nullptr;

int MenuWindow::ItemAt(int rx, int ry) const {
    int lx = rx - x(), ly = ry - y();
    if (lx < 0 || ly < 0 || lx >= w() || ly >= h()) return -1;
    for (size_t i = 0; i < items_.size(); ++i)
        if (ly >= items_[i].top && ly < items_[i].top + items_[i].height) return int(i);
    return -1;
}

void MenuWindow::Step(int dir) {
    int n = int(items_.size());
    if (n == 0) return;
    int i = sel_;
    for (int tries = 0; tries < n; ++tries) {
        if (i < 0)
            i = dir > 0 ? 0 : n - 1;
        else
            i = (i + dir + n) % n;
        if (Selectable(i)) {
            Select(i);
            return;
        }
    }
}

void MenuWindow::Choose(int i) {
    if (!Selectable(i)) return;
    HWND owner = owner_;
    USHORT id = items_[i].id;
    /* Close first: what the command does (a dialog) must not find the
     * pointer still grabbed. */
    MenuClose();
    core::MenuChosen(owner, id);
}

int MenuWindow::handle(int event) {
    /* While the grab is on, FLTK hands this window every pointer and key
     * event, wherever it happens; positions are taken from the root. */
    int rx = Fl::event_x_root(), ry = Fl::event_y_root();
    switch (event) {
    case FL_ENTER:
    case FL_LEAVE:
    case FL_MOVE:
    case FL_DRAG: {
        int i = ItemAt(rx, ry);
        Select(Selectable(i) ? i : -1);
        return 1;
    }
    case FL_PUSH: {
        int i = ItemAt(rx, ry);
        if (rx < x() || ry < y() || rx >= x() + w() || ry >= y() + h()) {
            /* A press elsewhere only closes the menu. */
            MenuClose();
            return 1;
        }
        pressedInside_ = true;
        Select(Selectable(i) ? i : -1);
        return 1;
    }
    case FL_RELEASE: {
        int b = Fl::event_button();
        /* The flags say which buttons choose; PM's button 2 is
         * X11's right button. */
        bool allowed = (b == FL_LEFT_MOUSE && (fs_ & PU_MOUSEBUTTON1)) ||
                       (b == FL_RIGHT_MOUSE && (fs_ & PU_MOUSEBUTTON2)) ||
                       (b == FL_LEFT_MOUSE && !(fs_ & (PU_MOUSEBUTTON1 | PU_MOUSEBUTTON2)));
        if (!allowed) return 1;
        int i = ItemAt(rx, ry);
        if (Selectable(i)) Choose(i);
        return 1;
    }
    case FL_KEYBOARD:
    case FL_SHORTCUT: {
        int key = Fl::event_key();
        if (key != FL_Escape && !(fs_ & PU_KEYBOARD)) return 1;
        switch (key) {
        case FL_Escape:
            MenuClose();
            return 1;
        case FL_Up:
            Step(-1);
            return 1;
        case FL_Down:
            Step(+1);
            return 1;
        case FL_Home:
            sel_ = -1;
            Step(+1);
            return 1;
        case FL_End:
            sel_ = -1;
            Step(-1);
            return 1;
        case FL_Enter:
        case FL_KP_Enter:
        case ' ':
            if (Selectable(sel_)) Choose(sel_);
            return 1;
        default:
            break;
        }
        if (key > 0 && key < 128 && std::isalnum(key)) {
            int k = std::tolower(key);
            for (size_t i = 0; i < items_.size(); ++i)
                if (items_[i].key == k && Selectable(int(i))) {
                    Choose(int(i));
                    return 1;
                }
        }
        return 1;
    }
    case FL_FOCUS:
    case FL_UNFOCUS:
        return 1;
    default:
        return Fl_Window::handle(event);
    }
}

void MenuWindow::draw() {
    int s = Scale();
    fl_draw_box(FL_UP_BOX, 0, 0, w(), h(), FL_BACKGROUND_COLOR);
    fl_font(font_, size_);
    int padX = 12 * s;
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item& it = items_[i];
        if (it.separator) {
            int yy = it.top + it.height / 2;
            fl_color(FL_DARK3);
            fl_line(3 * s, yy - 1, w() - 3 * s, yy - 1);
            fl_color(FL_LIGHT3);
            fl_line(3 * s, yy, w() - 3 * s, yy);
            continue;
        }
        bool sel = int(i) == sel_;
        if (sel) {
            fl_color(FL_SELECTION_COLOR);
            fl_rectf(2 * s, it.top, w() - 4 * s, it.height);
        }
        Fl_Color c = it.disabled ? fl_inactive(FL_FOREGROUND_COLOR) : (sel ? FL_WHITE : FL_FOREGROUND_COLOR);
        fl_color(c);
        int base = it.top + (it.height - fl_height()) / 2 + fl_height() - fl_descent();
        fl_draw(it.text.c_str(), padX, base);
        if (it.mnemonicAt >= 0) {
            /* PM's tilde shows as an underlined letter. */
            int x0 = padX + int(fl_width(it.text.c_str(), it.mnemonicAt));
            int len = fl_utf8len1(it.text[it.mnemonicAt]);
            int x1 = x0 + int(fl_width(it.text.c_str() + it.mnemonicAt, len > 0 ? len : 1));
            int uy = base + std::max(1, fl_descent() / 2);
            fl_line(x0, uy, x1 - 1, uy);
        }
    }
}

}  // namespace

bool MenuIsOpen() { return g_menu != nullptr; }

void MenuClose() {
    MenuWindow* m = g_menu;
    if (!m) return;
    g_menu = nullptr;
    if (!DisplayGone()) {
        if (Fl::grab() == m) Fl::grab(nullptr);
        m->hide();
        Fl::delete_widget(m);
        XFlush(fl_display);
        FlushPendingRaise();
    }
}

void MenuPopup(HWND owner, const MENUTEMPLATE* menu, LONG x, LONG y, ULONG fs) {
    MenuClose();
    if (!menu || !menu->pItems || menu->cItems == 0) return;
    int s = Scale();
    int font = FL_HELVETICA, size = 12 * s;
    FontFromName(nullptr, &font, &size);
    fl_font(font, size);

    std::vector<Item> items;
    int top = 2 * s, widest = 0;
    int textH = fl_height() + 8 * s, sepH = 8 * s;
    for (ULONG i = 0; i < menu->cItems; ++i) {
        const MENUITEMTEMPLATE& t = menu->pItems[i];
        Item it;
        it.id = t.id;
        it.disabled = (t.afAttribute & MIA_DISABLED) != 0;
        it.separator = (t.afStyle & MIS_SEPARATOR) != 0 || !t.pszText;
        if (!it.separator) {
            for (const char* p = t.pszText; *p; ++p) {
                if (*p == '~' && p[1] && it.mnemonicAt < 0) {
                    it.mnemonicAt = int(it.text.size());
                    it.key = std::tolower(static_cast<unsigned char>(p[1]));
                    continue;
                }
                it.text.push_back(*p);
            }
            widest = std::max(widest, int(fl_width(it.text.c_str())));
        }
        it.top = top;
        it.height = it.separator ? sepH : textH;
        top += it.height;
        items.push_back(std::move(it));
    }
    int w = std::max(widest + 36 * s, 60 * s), h = top + 2 * s;

    /* Lower-left corner at (x, y) in desktop coordinates, kept on the
     * monitor that holds that corner (the indicator's). */
    int left = x, topY = TopFromBottom(y, h);
    ScreenRect mon = MonitorAt(left, topY + h - 1);
    if (fs & PU_HCONSTRAIN) left = std::max(mon.x, std::min(left, mon.x + mon.w - w));
    if (fs & PU_VCONSTRAIN) topY = std::max(mon.y, std::min(topY, mon.y + mon.h - h));

    auto* m = new MenuWindow(owner, std::move(items), fs, font, size, w, h);
    m->position(left, topY);
    g_menu = m;
    m->show();
    XRaiseWindow(fl_display, fl_xid(m));
    /* Pointer and keyboard both come to the menu until it closes. */
    Fl::grab(m);
    XFlush(fl_display);
}

}  // namespace platform::x11
