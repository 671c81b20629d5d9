/*
 * dialogs.cpp - modal dialogs built from the program's templates, and the
 * state of their controls.
 *
 * The core keeps every control's state (text, limit, check, spin value);
 * the backend only shows it and reports the user's edits through core.h.
 * So the headless backend and the X11 one behave the same, and a test can
 * fill a dialog exactly as a user would.  WinDlgBox runs a nested message
 * loop: timers, reports and painting of other windows go on while the
 * dialog is open; pointer input to other windows is dropped (core.h).
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/pmres.h"
#include "platform/pmwin_internal.h"
#include "platform/utf8.h"

using platform::internal::Window;
using platform::internal::WinKind;
namespace core = platform::core;

namespace {

/* The room an entry field's text gets at the dialog's start. */
constexpr size_t kEntryRoom = 264;

core::Control* FindControl(Window* dlg, ULONG id) {
    if (!dlg) return nullptr;
    for (auto& c : dlg->controls)
        if (c.id == id) return &c;
    return nullptr;
}

size_t IndexOf(Window* dlg, const core::Control* c) { return static_cast<size_t>(c - dlg->controls.data()); }

void Changed(Window* dlg, ULONG id) { platform::internal::ActiveBackend()->dialog_update(dlg->hwnd, id); }

/* A spin button's text as a value within its limits, if it is one. */
bool SpinParse(const core::Control& c, LONG* value) {
    const std::string& t = c.text;
    size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    if (i == t.size()) return false;
    bool neg = false;
    if (t[i] == '-' || t[i] == '+') neg = t[i++] == '-';
    if (i == t.size()) return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] == ' ') break;
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
        if (v > 1000000000LL) return false;
    }
    for (; i < t.size(); ++i)
        if (t[i] != ' ') return false;
    if (neg) v = -v;
    if (v < c.spinLow || v > c.spinHigh) return false;
    *value = static_cast<LONG>(v);
    return true;
}

void SpinShow(Window* dlg, core::Control& c, LONG v) {
    c.spinValue = v;
    dlg->spinLastValid[IndexOf(dlg, &c)] = v;
    c.text = std::to_string(v);
}

}  // namespace

namespace platform::internal {

void BuildControls(Window* dlg) {
    const DLGTEMPLATE* t = dlg->dlgTemplate;
    dlg->controls.clear();
    for (ULONG i = 0; i < t->cItems; ++i) {
        const DLGITEMTEMPLATE& it = t->pItems[i];
        core::Control c;
        c.id = it.id;
        c.tmpl = &it;
        c.text = it.pszText ? it.pszText : "";
        ULONG ctl = it.flStyle & 0xFFFF;
        if (std::strcmp(it.pszClass, WC_STATIC) == 0) {
            c.kind = (ctl & 0xFF) == SS_GROUPBOX ? core::CtlKind::GroupBox : core::CtlKind::Static;
        } else if (std::strcmp(it.pszClass, WC_BUTTON) == 0) {
            c.kind = (ctl & 0x0F) == BS_AUTOCHECKBOX ? core::CtlKind::CheckBox : core::CtlKind::Button;
            c.isDefault = (ctl & BS_DEFAULT) != 0;
        } else if (std::strcmp(it.pszClass, WC_ENTRYFIELD) == 0) {
            c.kind = core::CtlKind::Entry;
            c.unreadable = (ctl & ES_UNREADABLE) != 0;
            c.textLimit = 32;
            c.text.resize(Utf8CutLength(c.text.data(), c.text.size(), c.textLimit));
        } else if (std::strcmp(it.pszClass, WC_SPINBUTTON) == 0) {
            c.kind = core::CtlKind::Spin;
            c.spinLow = 0;
            c.spinHigh = 0;
            c.spinValue = 0;
        }
        dlg->controls.push_back(c);
    }
    /* Room for the longest text up front: typing then never moves an
     * entry's text (a password's) to a new buffer, leaving the old one. */
    for (core::Control& c : dlg->controls)
        if (c.kind == core::CtlKind::Entry) c.text.reserve(kEntryRoom);
    dlg->spinLastValid.assign(dlg->controls.size(), 0);
}

MRESULT ControlMessage(Window* dlg, ULONG idItem, ULONG msg, MPARAM mp1, MPARAM mp2) {
    core::Control* c = FindControl(dlg, idItem);
    if (!c) return 0;
    switch (msg) {
    case EM_SETTEXTLIMIT:
        if (c->kind != core::CtlKind::Entry) return 0;
        c->textLimit = SHORT1FROMMP(mp1);
        c->text.resize(Utf8CutLength(c->text.data(), c->text.size(), c->textLimit));
        c->text.reserve(c->textLimit + 1u);
        Changed(dlg, idItem);
        return MRFROMLONG(TRUE);
    case SPBM_SETLIMITS: {
        if (c->kind != core::CtlKind::Spin) return 0;
        c->spinHigh = static_cast<LONG>(LONGFROMMP(mp1));
        c->spinLow = static_cast<LONG>(LONGFROMMP(mp2));
        LONG v = std::clamp(c->spinValue, c->spinLow, std::max(c->spinLow, c->spinHigh));
        SpinShow(dlg, *c, v);
        Changed(dlg, idItem);
        return MRFROMLONG(TRUE);
    }
    case SPBM_SETCURRENTVALUE: {
        if (c->kind != core::CtlKind::Spin) return 0;
        LONG v = static_cast<LONG>(LONGFROMMP(mp1));
        BOOL inRange = v >= c->spinLow && v <= c->spinHigh;
        SpinShow(dlg, *c, std::clamp(v, c->spinLow, std::max(c->spinLow, c->spinHigh)));
        Changed(dlg, idItem);
        return MRFROMLONG(inRange);
    }
    case SPBM_QUERYVALUE: {
        if (c->kind != core::CtlKind::Spin) return 0;
        USHORT how = SHORT2FROMMP(mp2);
        LONG v;
        bool valid = SpinParse(*c, &v);
        if (valid) {
            if (how != SPBQ_DONOTUPDATE) SpinShow(dlg, *c, v);
        } else {
            v = dlg->spinLastValid[IndexOf(dlg, c)];
            if (how == SPBQ_ALWAYSUPDATE) SpinShow(dlg, *c, v);
        }
        Changed(dlg, idItem);
        if (mp1) *static_cast<LONG*>(PVOIDFROMMP(mp1)) = v;
        return MRFROMLONG(valid ? TRUE : FALSE);
    }
    case BM_SETCHECK: {
        if (c->kind != core::CtlKind::CheckBox) return 0;
        bool was = c->checked;
        c->checked = SHORT1FROMMP(mp1) != 0;
        Changed(dlg, idItem);
        return MRFROMLONG(was ? 1 : 0);
    }
    case BM_QUERYCHECK:
        if (c->kind != core::CtlKind::CheckBox) return 0;
        return MRFROMLONG(c->checked ? 1 : 0);
    default:
        return 0;
    }
}

}  // namespace platform::internal

/* ---- Dialog calls ------------------------------------------------------ */

ULONG WinDlgBox(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE, ULONG idDlg, PVOID pCreateParams) {
    const DLGTEMPLATE* t = ResQueryDialog(idDlg);
    if (!t || !pfnDlgProc) return 0xFFFF; /* DID_ERROR */
    const platform::Backend* be = platform::internal::ActiveBackend();

    auto owned = std::make_unique<Window>();
    Window* dlg = owned.get();
    dlg->kind = WinKind::Dialog;
    dlg->proc = pfnDlgProc;
    dlg->parent = hwndParent;
    dlg->owner = hwndOwner;
    dlg->id = t->id;
    dlg->dlgTemplate = t;
    platform::internal::BuildControls(dlg);

    /* Dialog units to pixels, the place relative to the owner's lower-left
     * corner, moved if it must be so that the whole dialog is on screen. */
    LONG cxChar = 8, cyChar = 16;
    be->dialog_units(&cxChar, &cyChar);
    LONG cx = t->cx * cxChar / 4, cy = t->cy * cyChar / 8;
    POINTL org{0, 0};
    WinMapWindowPoints(hwndOwner, HWND_DESKTOP, &org, 1);
    LONG x = org.x + t->x * cxChar / 4, y = org.y + t->y * cyChar / 8;
    LONG scx = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), scy = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    x = std::max<LONG>(0, std::min(x, scx - cx));
    y = std::max<LONG>(0, std::min(y, scy - cy));
    dlg->x = x;
    dlg->y = y;
    dlg->cx = cx;
    dlg->cy = cy;
    dlg->visible = true;

    HWND hdlg = platform::internal::RegisterDialog(std::move(owned));

    /* The owner's frame takes no input while the dialog runs. */
    HWND ownerFrame = NULLHANDLE;
    if (Window* o = platform::internal::Find(hwndOwner)) {
        ownerFrame = o->kind == WinKind::Client ? o->frame : (o->kind == WinKind::Frame ? o->hwnd : NULLHANDLE);
        if (ownerFrame) be->frame_enable(ownerFrame, false);
    }
    be->dialog_create(hdlg, ownerFrame, t, x, y, cx, cy);
    WinSendMsg(hdlg, WM_INITDLG, MPVOID, MPFROMP(pCreateParams));

    ULONG result = DID_CANCEL;
    QMSG q;
    for (;;) {
        Window* d = platform::internal::Find(hdlg);
        if (!d || d->dismissed) {
            if (d) result = d->result;
            break;
        }
        if (!WinGetMsg(0, &q, NULLHANDLE, 0, 0)) {
            /* The program is ending (a signal, the session): the dialog ends
             * as cancelled and the quit goes on to the outer loop. */
            WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);
            result = 0;
            break;
        }
        WinDispatchMsg(0, &q);
    }
    WinSendMsg(hdlg, WM_DESTROY, MPVOID, MPVOID);
    be->dialog_destroy(hdlg);
    platform::internal::UnregisterDialog(hdlg);
    if (ownerFrame && platform::internal::Find(ownerFrame)) be->frame_enable(ownerFrame, true);
    return result;
}

BOOL WinDismissDlg(HWND hwndDlg, ULONG usResult) {
    Window* d = platform::internal::Find(hwndDlg);
    if (!d || d->kind != WinKind::Dialog) return FALSE;
    d->dismissed = true;
    d->result = usResult;
    return TRUE;
}

MRESULT WinDefDlgProc(HWND hwndDlg, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_COMMAND:
        WinDismissDlg(hwndDlg, SHORT1FROMMP(mp1));
        return 0;
    case WM_CLOSE:
        /* A close request is the Cancel command. */
        WinPostMsg(hwndDlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(1, 0));
        return 0;
    case WM_INITDLG:
        return MRFROMLONG(FALSE);
    default:
        return WinDefWindowProc(hwndDlg, msg, mp1, mp2);
    }
}

MRESULT WinSendDlgItemMsg(HWND hwndDlg, ULONG idItem, ULONG msg, MPARAM mp1, MPARAM mp2) {
    Window* d = platform::internal::Find(hwndDlg);
    if (!d || d->kind != WinKind::Dialog) return 0;
    return platform::internal::ControlMessage(d, idItem, msg, mp1, mp2);
}

BOOL WinSetDlgItemText(HWND hwndDlg, ULONG idItem, PCSZ pszText) {
    Window* d = platform::internal::Find(hwndDlg);
    core::Control* c = FindControl(d, idItem);
    if (!c) return FALSE;
    const char* psz = pszText ? pszText : "";
    size_t n = std::strlen(psz);
    if (c->kind == core::CtlKind::Entry) n = Utf8CutLength(psz, n, c->textLimit);
    /* Straight into the control's own buffer: no copy of a password on
     * the way. */
    c->text.assign(psz, n);
    Changed(d, idItem);
    return TRUE;
}

ULONG WinQueryDlgItemText(HWND hwndDlg, ULONG idItem, LONG lMaxText, PSZ pszText) {
    if (!pszText || lMaxText <= 0) return 0;
    pszText[0] = '\0';
    Window* d = platform::internal::Find(hwndDlg);
    core::Control* c = FindControl(d, idItem);
    if (!c) return 0;
    size_t n = Utf8CutLength(c->text.data(), c->text.size(), static_cast<size_t>(lMaxText - 1));
    std::memcpy(pszText, c->text.data(), n);
    pszText[n] = '\0';
    return static_cast<ULONG>(n);
}

/* ---- The user's side, for backends and tests --------------------------- */
namespace platform::core {

std::vector<Control>* DialogControls(HWND dlg) {
    Window* d = internal::Find(dlg);
    if (!d || d->kind != WinKind::Dialog) return nullptr;
    return &d->controls;
}

bool DlgSetText(HWND dlg, ULONG id, const std::string& text) {
    Window* d = internal::Find(dlg);
    Control* c = FindControl(d, id);
    if (!c) return false;
    if (c->kind == CtlKind::Entry) {
        if (text.size() > c->textLimit) return false;
    } else if (c->kind != CtlKind::Spin) {
        return false;
    }
    c->text = text;
    return true;
}

size_t DlgTypeText(HWND dlg, ULONG id, const std::string& text) {
    Window* d = internal::Find(dlg);
    Control* c = FindControl(d, id);
    if (!c || (c->kind != CtlKind::Entry && c->kind != CtlKind::Spin)) return 0;
    size_t room =
        c->kind == CtlKind::Entry ? (c->textLimit > c->text.size() ? c->textLimit - c->text.size() : 0) : text.size();
    size_t n = Utf8CutLength(text.data(), text.size(), room);
    c->text += text.substr(0, n);
    Changed(d, id);
    return n;
}

void DlgSetCheck(HWND dlg, ULONG id, bool checked) {
    Window* d = internal::Find(dlg);
    Control* c = FindControl(d, id);
    if (!c || c->kind != CtlKind::CheckBox) return;
    c->checked = checked;
    Changed(d, id);
}

void DlgPushButton(HWND dlg, ULONG id) {
    Window* d = internal::Find(dlg);
    Control* c = FindControl(d, id);
    if (!c) return;
    if (c->kind == CtlKind::CheckBox) {
        c->checked = !c->checked;
        Changed(d, id);
    } else if (c->kind == CtlKind::Button) {
        WinPostMsg(dlg, WM_COMMAND, MPFROMSHORT(id), MPFROM2SHORT(1 /* from a push button */, 0));
    }
}

void DlgSpin(HWND dlg, ULONG id, LONG delta) {
    Window* d = internal::Find(dlg);
    Control* c = FindControl(d, id);
    if (!c || c->kind != CtlKind::Spin) return;
    LONG v;
    if (!SpinParse(*c, &v)) v = d->spinLastValid[IndexOf(d, c)];
    v += delta;
    /* The spin button wraps around at its limits, as PM's does. */
    if (v > c->spinHigh) v = c->spinLow;
    if (v < c->spinLow) v = c->spinHigh;
    SpinShow(d, *c, v);
    Changed(d, id);
}

void DlgEnter(HWND dlg) {
    Window* d = internal::Find(dlg);
    if (!d) return;
    for (auto& c : d->controls)
        if (c.kind == CtlKind::Button && c.isDefault) {
            WinPostMsg(dlg, WM_COMMAND, MPFROMSHORT(c.id), MPFROM2SHORT(1, 0));
            return;
        }
}

void DlgEscape(HWND dlg) {
    if (!internal::Find(dlg)) return;
    WinPostMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(1, 0));
}

}  // namespace platform::core
