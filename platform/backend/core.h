/*
 * core.h - what the window core offers its display backends (and the
 * tests that stand in for a user on the headless backend).
 *
 * Main thread only.  Input is queued as messages and dispatched by the
 * message loop; nothing here calls a window procedure directly.
 */
#ifndef XMEL_CORE_H
#define XMEL_CORE_H

#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pmres.h"
#include "platform/pmwin.h"

namespace platform::core {

/* ---- Input to a client window (window coordinates, y upwards) ---- */
void PointerPress(HWND client, LONG x, LONG y);                   /* WM_BUTTON1DOWN or WM_BUTTON1DBLCLK */
void PointerRelease(HWND client, LONG x, LONG y);                 /* WM_BUTTON1UP */
void ContextMenu(HWND client, LONG x, LONG y, bool fromKeyboard); /* WM_CONTEXTMENU */
/* The pointer entered or moved over a client, no button held; and left
 * it.  These drive the tooltip (WinSetTipText), not any message. */
void PointerMoved(HWND client, LONG x, LONG y);
void PointerLeft(HWND client);

/* The window manager asked a frame (or a dialog) to close. */
void CloseRequested(HWND frameOrDialog);
/* The window manager moved a frame (desktop coordinates, lower-left corner). */
void FrameMoved(HWND frame, LONG x, LONG y);
/* Whether the window manager can hold a floating frame on top changed
 * (WM_FLOATCHANGED to its client). */
void FloatLayerChanged(HWND frame);
/* The display connection is gone (the X session ended).  The backend
 * calls this from its I/O error handler and must not touch the display
 * afterwards; the program's handler (WinSetDisplayLostHandler, pmwin.h)
 * saves what it must and ends the process.  Without a handler: exit(1). */
void DisplayLost();
/* The display draws every client pixel as scale x scale screen pixels
 * (HiDPI); window procedures still see their own size, and mapping a
 * client point to the desktop multiplies by it.  Default 1. */
void SetClientScale(LONG scale);
LONG ClientScale();
/* The loop's clock (virtual in tests), in milliseconds. */
uint64_t NowMs();
/* A popup menu item was chosen: WM_COMMAND to the owner. */
void MenuChosen(HWND owner, USHORT id);

/* The 0x00RRGGBB value of one of the named colours (CLR_*), as the
 * drawing calls paint it; black for any other index. */
uint32_t ColorToRgb(LONG lColor);

/* ---- Dialogs: the control model ---- */
enum class CtlKind { Static, GroupBox, Button, CheckBox, Entry, Spin };

struct Control {
    Control() = default;
    Control(const Control&) = default;
    Control& operator=(const Control&) = default;
    /* A password field's text is a secret: no copy of a control's text
     * goes back to the heap unwiped. */
    ~Control() { explicit_bzero(text.data(), text.capacity()); }

    ULONG id = 0;
    CtlKind kind = CtlKind::Static;
    const DLGITEMTEMPLATE* tmpl = nullptr;
    std::string text;                              /* entry/spin text, label text (with "~") */
    ULONG textLimit = 32;                          /* entry fields: bytes */
    bool checked = false;                          /* check boxes */
    LONG spinLow = 0, spinHigh = 0, spinValue = 0; /* spin button */
    bool unreadable = false;                       /* password field */
    bool isDefault = false;                        /* default push button */
};

/* The controls of a dialog, in template order; empty for no dialog. */
std::vector<Control>* DialogControls(HWND dlg);
/* The dialog that the innermost WinDlgBox runs, or NULLHANDLE. */
HWND ActiveDialog();

/* The user replaced the text of an entry field or spin field.  Text
 * beyond the limit is refused whole; returns whether it was taken.  The
 * spin field takes any text while typing. */
bool DlgSetText(HWND dlg, ULONG id, const std::string& text);
/* The user typed text at the end of an entry field: taken up to the limit
 * (never cutting a UTF-8 character); returns the bytes taken. */
size_t DlgTypeText(HWND dlg, ULONG id, const std::string& text);
void DlgSetCheck(HWND dlg, ULONG id, bool checked);
/* A push button was pressed (or the spin arrows moved, id of the spin). */
void DlgPushButton(HWND dlg, ULONG id);
void DlgSpin(HWND dlg, ULONG id, LONG delta);
/* Enter presses the default button; Esc gives DID_CANCEL. */
void DlgEnter(HWND dlg);
void DlgEscape(HWND dlg);

/* ---- State the tests read ---- */
struct FrameState {
    LONG x = 0, y = 0, cx = 0, cy = 0;
    bool visible = false;
    bool active = false;
    ULONG raises = 0; /* how many times it was put on top */
};
bool QueryFrameState(HWND frame, FrameState* out);
/* How long the pointer rests on a client before its tooltip shows. */
constexpr uint64_t kTipDelayMs = 700;
/* The client's framebuffer, cx * cy pixels 0x00RRGGBB, top row first. */
const std::vector<uint32_t>* Framebuffer(HWND client, LONG* cx, LONG* cy);

/* Run the queue until nothing is due: posted messages, due timers and
 * paints are dispatched; never waits.  Returns the number dispatched.
 * A WM_QUIT met here is put back and ends the run. */
int RunUntilIdle();

}  // namespace platform::core

#endif
