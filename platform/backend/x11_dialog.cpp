/*
 * x11_dialog.cpp - the dialogs of the X11 backend, built with FLTK widgets
 * from the program's dialog templates.
 *
 * The core owns every control's state (core::DialogControls) and runs the
 * modal loop; this file only shows the controls and reports what the user
 * does: edits through DlgSetText, checks, button presses, spin steps,
 * Enter (the default button) and Esc, and the window manager's close
 * request as CloseRequested.  When the core changes a control it calls
 * DialogUpdate, which refreshes that widget.
 *
 * Layout: dialog units are a quarter of the system font's average
 * character width and an eighth of its height; a control's template
 * position is its lower-left corner, y upwards from the dialog's lower
 * left.  Entry fields with a margin get their border outside the template
 * rectangle, as on the platform, so the text area keeps the template's
 * size.  Template order is the tab order.
 *
 * Entry fields take at most their limit in bytes of UTF-8: typed or pasted
 * text that would go beyond it is cut to what fits, never inside a
 * character, and a single character that does not fit is refused.  The
 * password field shows placeholders only and FLTK's secret input does not
 * copy its text out.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Repeat_Button.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/backend/core.h"
#include "platform/backend/x11_internal.h"
#include "platform/pmres.h"
#include "platform/utf8.h"

namespace platform::x11 {
namespace {

Fl_Color ColorOf(LONG index) {
    uint32_t rgb = core::ColorToRgb(index);
    return fl_rgb_color((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

core::Control* ControlOf(HWND dlg, ULONG id) {
    std::vector<core::Control>* cs = core::DialogControls(dlg);
    if (!cs) return nullptr;
    for (auto& c : *cs)
        if (c.id == id) return &c;
    return nullptr;
}

/* ---- Static text and group boxes --------------------------------------- */

class Label : public Fl_Box {
public:
    Label(int x, int y, int w, int h, const char* text) : Fl_Box(x, y, w, h) {
        copy_label(MnemonicLabel(text).data());
        set_flag(SHORTCUT_LABEL); /* "&" underlines, as the tilde did */
        box(FL_NO_BOX);
    }
};

class GroupFrame : public Fl_Box {
public:
    GroupFrame(int x, int y, int w, int h, const char* text) : Fl_Box(x, y, w, h) {
        copy_label(MnemonicLabel(text).data());
        set_flag(SHORTCUT_LABEL);
        box(FL_NO_BOX);
    }
    void draw() override {
        /* The title sits in the top edge of the frame, which is broken
         * where the title runs. */
        fl_font(labelfont(), labelsize());
        int th = fl_height();
        int top = y() + th / 2;
        fl_draw_box(FL_ENGRAVED_FRAME, x(), top, w(), h() - (top - y()), color());
        int tw = 0, tth = 0;
        measure_label(tw, tth);
        int lx = x() + 6 * Scale();
        if (label() && *label()) {
            Fl_Color bg = parent() ? parent()->color() : color();
            fl_color(bg);
            fl_rectf(lx - 2, y(), tw + 4, th);
            draw_label(lx, y(), tw, th, FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
        }
    }
};

/* ---- Entry fields ------------------------------------------------------ */

template <class Base>
class EntryField : public Base {
public:
    EntryField(HWND dlg, ULONG id, bool limited, int x, int y, int w, int h)
        : Base(x, y, w, h), dlg_(dlg), id_(id), limited_(limited) {
        this->when(FL_WHEN_NEVER);
    }

    void SetFromModel() {
        core::Control* c = ControlOf(dlg_, id_);
        if (!c) return;
        if (c->text != this->value()) this->value(c->text.c_str());
    }

    int handle(int event) override {
        if (event == FL_KEYBOARD && spin_) {
            int key = Fl::event_key();
            if (key == FL_Up || key == FL_Down) {
                core::DlgSpin(dlg_, id_, key == FL_Up ? +1 : -1);
                return 1;
            }
        }
        std::string before = this->value();
        int pos = this->position(), mark = this->mark();
        int r = Base::handle(event);
        std::string after = this->value();
        if (after != before) Edited(before, pos, mark, after);
        return r;
    }

    void SetSpin() { spin_ = true; }

private:
    /* The widget changed its text: keep within the byte limit, then hand
     * the new text to the core, which has the last word. */
    void Edited(const std::string& before, int pos, int mark, std::string after) {
        core::Control* c = ControlOf(dlg_, id_);
        if (!c) return;
        if (limited_ && after.size() > c->textLimit) {
            /* What the edit put in: the middle that differs, on character
             * boundaries. */
            size_t p = 0;
            while (p < before.size() && p < after.size() && before[p] == after[p]) ++p;
            size_t q = 0;
            while (q < before.size() - p && q < after.size() - p &&
                   before[before.size() - 1 - q] == after[after.size() - 1 - q])
                ++q;
            p = Utf8CutLength(after.data(), after.size(), p);
            while (q > 0 && (static_cast<unsigned char>(after[after.size() - q]) & 0xC0) == 0x80) --q;
            std::string inserted = after.substr(p, after.size() - q - p);
            std::string kept = before.substr(0, p) + before.substr(before.size() - q);
            size_t room = c->textLimit > kept.size() ? c->textLimit - kept.size() : 0;
            std::string fit = inserted.substr(0, Utf8CutLength(inserted.data(), inserted.size(), room));
            after = before.substr(0, p) + fit + before.substr(before.size() - q);
            if (after.size() > c->textLimit) after = before;
            this->value(after.c_str());
            if (after == before)
                this->position(pos, mark);
            else
                this->position(static_cast<int>(p + fit.size()));
        }
        if (!core::DlgSetText(dlg_, id_, after)) {
            /* Refused: show what the core holds. */
            SetFromModel();
        }
    }

    HWND dlg_;
    ULONG id_;
    bool limited_;
    bool spin_ = false;
};

using PlainEntry = EntryField<Fl_Input>;
using SecretEntry = EntryField<Fl_Secret_Input>;

/* ---- The spin button: a text field that takes any characters, with up
 * and down arrows beside it ---------------------------------------------- */

class SpinField : public Fl_Group {
public:
    SpinField(HWND dlg, ULONG id, int x, int y, int w, int h, int font, int size)
        : Fl_Group(x, y, w, h), dlg_(dlg), id_(id) {
        int aw = std::min(w / 2, 14 * Scale());
        input_ = new PlainEntry(dlg, id, false, x, y, w - aw, h);
        input_->SetSpin();
        input_->textfont(font);
        input_->textsize(size);
        up_ = new Fl_Repeat_Button(x + w - aw, y, aw, h / 2, "@-18>");
        down_ = new Fl_Repeat_Button(x + w - aw, y + h / 2, aw, h - h / 2, "@-12>");
        for (Fl_Button* b : {up_, down_}) {
            b->labelsize(std::max(6, h / 3));
            b->visible_focus(0); /* the field is the tab stop, not the arrows */
            b->box(FL_THIN_UP_BOX);
        }
        up_->callback([](Fl_Widget* widget, void*) { static_cast<SpinField*>(widget->parent())->Step(+1); });
        down_->callback([](Fl_Widget* widget, void*) { static_cast<SpinField*>(widget->parent())->Step(-1); });
        end();
        resizable(nullptr);
    }
    void SetFromModel() { input_->SetFromModel(); }
    PlainEntry* input() { return input_; }

private:
    void Step(int d) {
        core::DlgSpin(dlg_, id_, d);
        input_->take_focus();
    }
    HWND dlg_;
    ULONG id_;
    PlainEntry* input_;
    Fl_Repeat_Button* up_;
    Fl_Repeat_Button* down_;
};

/* ---- Push buttons and check boxes -------------------------------------- */

class PushButton : public Fl_Button {
public:
    PushButton(HWND dlg, ULONG id, bool isDefault, int x, int y, int w, int h, const char* text)
        : Fl_Button(x, y, w, h), dlg_(dlg), id_(id), default_(isDefault) {
        copy_label(MnemonicLabel(text).data());
        callback([](Fl_Widget* widget, void*) {
            auto* b = static_cast<PushButton*>(widget);
            core::DlgPushButton(b->dlg_, b->id_);
        });
    }
    void draw() override {
        Fl_Button::draw();
        if (default_) {
            /* The default button has the heavier outline. */
            fl_color(FL_FOREGROUND_COLOR);
            fl_rect(x(), y(), w(), h());
        }
    }

private:
    HWND dlg_;
    ULONG id_;
    bool default_;
};

class CheckBox : public Fl_Check_Button {
public:
    CheckBox(HWND dlg, ULONG id, int x, int y, int w, int h, const char* text)
        : Fl_Check_Button(x, y, w, h), dlg_(dlg), id_(id) {
        copy_label(MnemonicLabel(text).data());
        callback([](Fl_Widget* widget, void*) {
            auto* b = static_cast<CheckBox*>(widget);
            core::DlgSetCheck(b->dlg_, b->id_, b->value() != 0);
        });
    }
    void SetFromModel() {
        if (core::Control* c = ControlOf(dlg_, id_)) value(c->checked ? 1 : 0);
    }

private:
    HWND dlg_;
    ULONG id_;
};

/* ---- The dialog window ------------------------------------------------- */

struct Entry {
    ULONG id;
    core::CtlKind kind;
    Fl_Widget* widget;
    int mnemonic; /* labels and buttons: their letter, or 0 */
};

class DialogWindow : public Fl_Double_Window {
public:
    DialogWindow(HWND dlg, int x, int y, int w, int h) : Fl_Double_Window(x, y, w, h), dlg_(dlg) {
        callback([](Fl_Widget* widget, void*) {
            /* The window manager's close request: DID_CANCEL, through the
             * core.  (FLTK also calls back for Esc, handled below.) */
            if (Fl::event() == FL_CLOSE) core::CloseRequested(static_cast<DialogWindow*>(widget)->dlg_);
        });
    }

    std::vector<Entry> entries;
    /* The time of the input that opened the dialog (0: none, as at the
     * first start), and the window that had the focus then. */
    unsigned long openedAt = 0;
    unsigned long openedFrom = 0;

    void Place(int x, int y) {
        force_position(1);
        position(x, y);
    }

    int handle(int event) override {
        if (event == FL_KEYBOARD || event == FL_SHORTCUT) {
            int key = Fl::event_key();
            if (key == FL_Escape) {
                core::DlgEscape(dlg_);
                return 1;
            }
            if (key == FL_Enter || key == FL_KP_Enter) {
                core::DlgEnter(dlg_);
                return 1;
            }
            if (event == FL_SHORTCUT && Mnemonic(key)) return 1;
        }
        return Fl_Double_Window::handle(event);
    }

private:
    /* A label's letter (with Alt) moves to the control after it, as the
     * PM's labels do; buttons take theirs through FLTK. */
    bool Mnemonic(int key) {
        if (!(Fl::event_state() & FL_ALT) || key <= 0 || key >= 128) return false;
        int k = std::tolower(key);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            if (e.mnemonic != k) continue;
            if (e.kind != core::CtlKind::Static && e.kind != core::CtlKind::GroupBox) return false;
            for (size_t j = i + 1; j < entries.size(); ++j) {
                Fl_Widget* w = entries[j].widget;
                if (entries[j].kind == core::CtlKind::Static || entries[j].kind == core::CtlKind::GroupBox) continue;
                if (auto* s = dynamic_cast<SpinField*>(w)) w = s->input();
                w->take_focus();
                return true;
            }
        }
        return false;
    }

    HWND dlg_;
};

std::map<HWND, DialogWindow*> g_dialogs;

/* The system font's measures, which dialog units count in. */
void SystemFontUnits(int* cx, int* cy) {
    int font, size;
    FontFromName(nullptr, &font, &size);
    fl_font(font, size);
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    double avg = fl_width(kAlphabet) / 52.0;
    *cx = std::max(1, static_cast<int>(avg + 0.5));
    *cy = std::max(1, fl_height());
}

void Refresh(const Entry& e) {
    switch (e.kind) {
    case core::CtlKind::Entry:
        if (auto* p = dynamic_cast<PlainEntry*>(e.widget)) p->SetFromModel();
        if (auto* s = dynamic_cast<SecretEntry*>(e.widget)) s->SetFromModel();
        break;
    case core::CtlKind::Spin:
        static_cast<SpinField*>(e.widget)->SetFromModel();
        break;
    case core::CtlKind::CheckBox:
        static_cast<CheckBox*>(e.widget)->SetFromModel();
        break;
    default:
        break;
    }
}

}  // namespace

void DialogUnits(LONG* cxChar, LONG* cyChar) {
    if (DisplayGone()) {
        *cxChar = 7;
        *cyChar = 15;
        return;
    }
    int cx, cy;
    SystemFontUnits(&cx, &cy);
    *cxChar = cx;
    *cyChar = cy;
}

namespace {

/* One control of the template as its widget, at FLTK's rectangle. */
Fl_Widget* MakeControl(HWND dlg, const DLGITEMTEMPLATE& it, const core::Control* c, int X, int Y, int iw, int ih,
                       int font, int size) {
    core::CtlKind kind = c ? c->kind : core::CtlKind::Static;
    ULONG ctl = it.flStyle & 0xFFFF;
    const char* text = c ? c->text.c_str() : (it.pszText ? it.pszText : "");
    Fl_Widget* w = nullptr;
    switch (kind) {
    case core::CtlKind::GroupBox:
        w = new GroupFrame(X, Y, iw, ih, text);
        break;
    case core::CtlKind::Static: {
        auto* l = new Label(X, Y, iw, ih, text);
        Fl_Align a = FL_ALIGN_INSIDE | FL_ALIGN_TOP;
        a |= (ctl & DT_CENTER) ? FL_ALIGN_CENTER : FL_ALIGN_LEFT;
        l->align(a);
        w = l;
        break;
    }
    case core::CtlKind::CheckBox:
        w = new CheckBox(dlg, it.id, X, Y, iw, ih, text);
        break;
    case core::CtlKind::Button:
        w = new PushButton(dlg, it.id, c && c->isDefault, X, Y, iw, ih, text);
        break;
    case core::CtlKind::Entry: {
        int m = (ctl & ES_MARGIN) ? 3 * Scale() : 0;
        Fl_Input* in;
        if (c && c->unreadable)
            in = new SecretEntry(dlg, it.id, true, X - m, Y - m, iw + 2 * m, ih + 2 * m);
        else
            in = new PlainEntry(dlg, it.id, true, X - m, Y - m, iw + 2 * m, ih + 2 * m);
        in->textfont(font);
        in->textsize(size);
        in->value(text);
        w = in;
        break;
    }
    case core::CtlKind::Spin: {
        auto* sp = new SpinField(dlg, it.id, X, Y, iw, ih, font, size);
        sp->input()->value(text);
        w = sp;
        break;
    }
    }
    return w;
}

/* Our fonts are not PM's: a text line set in a font wider than
 * its rectangle is set smaller until it fits, rather than cut off at the
 * dialog's edge. */
void FitLabel(Fl_Widget* w, int iw, int size) {
    int lw = 0, lh = 0;
    w->measure_label(lw, lh);
    while (lw > iw && size > 6) {
        w->labelsize(--size);
        lw = lh = 0;
        w->measure_label(lw, lh);
    }
}

/* The template's controls, in template order (the tab order). */
void AddControls(DialogWindow* win, HWND dlg, const DLGTEMPLATE* t, int H) {
    std::vector<core::Control>* controls = core::DialogControls(dlg);
    int ux, uy;
    SystemFontUnits(&ux, &uy);
    for (ULONG i = 0; i < t->cItems; ++i) {
        const DLGITEMTEMPLATE& it = t->pItems[i];
        const core::Control* c = nullptr;
        if (controls)
            for (auto& cc : *controls)
                if (cc.tmpl == &it) c = &cc;
        core::CtlKind kind = c ? c->kind : core::CtlKind::Static;
        /* Template rectangle, y upwards from the lower left, to FLTK's. */
        int ix = it.x * ux / 4, iy = it.y * uy / 8, iw = it.cx * ux / 4, ih = it.cy * uy / 8;
        int X = ix, Y = H - (iy + ih);
        int font, size;
        FontFromName(it.pszFont, &font, &size);
        const char* text = c ? c->text.c_str() : (it.pszText ? it.pszText : "");
        Fl_Widget* w = MakeControl(dlg, it, c, X, Y, iw, ih, font, size);
        w->labelfont(font);
        w->labelsize(size);
        if (kind == core::CtlKind::Static) FitLabel(w, iw, size);
        if (it.lForeColorIndex != PP_NONE) w->labelcolor(ColorOf(it.lForeColorIndex));
        win->entries.push_back(Entry{it.id, kind, w, MnemonicKey(text)});
    }
}

/* On the monitor of the owner (the indicator), within what the panels
 * leave of it, transient for it; shown. */
void PlaceAndShow(DialogWindow* win, HWND ownerFrame, LONG x, LONG y, int W, int H) {
    /* The owner's frame, for the window manager's transient relation. */
    FrameWindow* owner = ownerFrame ? FindFrame(ownerFrame) : nullptr;
    if (owner && !(owner->shown() && owner->visible())) owner = nullptr;
    int left = x, top = TopFromBottom(y, H);
    ScreenRect mon =
        WorkArea(owner ? MonitorAt(owner->x() + owner->w() / 2, owner->y() + owner->h() / 2) : MonitorAt(left, top));
    left = std::max(mon.x, std::min(left, mon.x + mon.w - W));
    top = std::max(mon.y, std::min(top, mon.y + mon.h - H));
    win->Place(left, top);
    /* The window manager should see the dialog as its owner's from the
     * start: it lays out a window that becomes transient later anew, and
     * not always where the dialog was put.  FLTK makes a non-modal window
     * transient for its most recent window before mapping it, which is
     * the owner when it has just been used (the menu that opened the
     * dialog is gone by now); otherwise the hint follows at once. */
    if (owner && Fl::first_window() == owner) win->set_non_modal();
    SetIcons(win, AppIconId());
    win->openedAt = fl_event_time;
    win->openedFrom = owner ? fl_xid(owner) : 0;
    win->show();
    FixWindowProperties(win, true);
    MarkTransient(win, owner);
    if (win->openedAt) {
        /* The user's input that opened it, for window managers that weigh
         * it against the focused window's (focus-stealing prevention). */
        long when = static_cast<long>(win->openedAt);
        Atom a = XInternAtom(fl_display, "_NET_WM_USER_TIME", False);
        XChangeProperty(fl_display, fl_xid(win), a, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&when), 1);
    }
    XFlush(fl_display);
}

}  // namespace

void DialogCreate(HWND dlg, HWND ownerFrame, const DLGTEMPLATE* t, LONG x, LONG y, LONG cx, LONG cy) {
    if (!t || g_dialogs.count(dlg)) return;
    int W = std::max<LONG>(1, cx), H = std::max<LONG>(1, cy);
    auto* win = new DialogWindow(dlg, 0, 0, W, H);
    win->copy_label(t->pszTitle ? t->pszTitle : "");
    win->xclass("xmel");
    if (t->lBackColorIndex != PP_NONE) win->color(ColorOf(t->lBackColorIndex));
    AddControls(win, dlg, t, H);
    win->end();
    win->size_range(W, H, W, H); /* not resizable */
    g_dialogs[dlg] = win;
    PlaceAndShow(win, ownerFrame, x, y, W, H);
}

void DialogDestroy(HWND dlg) {
    auto it = g_dialogs.find(dlg);
    if (it == g_dialogs.end()) return;
    DialogWindow* w = it->second;
    g_dialogs.erase(it);
    if (DisplayGone()) return;
    w->hide();
    Fl::delete_widget(w);
    XFlush(fl_display);
}

void DialogUpdate(HWND dlg, ULONG idItem) {
    auto it = g_dialogs.find(dlg);
    if (it == g_dialogs.end()) return;
    for (const Entry& e : it->second->entries)
        if (e.id == idItem) Refresh(e);
}

void DialogDestroyAll() {
    while (!g_dialogs.empty()) DialogDestroy(g_dialogs.begin()->first);
}

}  // namespace platform::x11

namespace platform::x11 {

bool DialogWindowDestroyed(unsigned long xid) {
    for (auto& [dlg, w] : g_dialogs) {
        if (w->shown() && fl_xid(w) == xid) {
            /* Another client (or the window manager) destroyed the
             * dialog's window: the dialog ends as the window manager's
             * close would end it, as Cancel.  What FLTK still sends to the
             * window until then fails harmlessly (see OnXError). */
            core::CloseRequested(dlg);
            return true;
        }
    }
    return false;
}

void DialogWindowMapped(unsigned long xid) {
    for (auto& [dlg, w] : g_dialogs) {
        if (w->shown() && fl_xid(w) == xid) {
            /* Ask for the focus as the application the user just used
             * (source 1, with the time of the input that opened the
             * dialog and the window that had the focus); without such an
             * input (the first start) as on the user's behalf. */
            SendRootMessage(xid, "_NET_ACTIVE_WINDOW", w->openedAt ? 1 : 2, static_cast<long>(w->openedAt),
                            static_cast<long>(w->openedFrom));
            XFlush(fl_display);
            return;
        }
    }
}

}  // namespace platform::x11
