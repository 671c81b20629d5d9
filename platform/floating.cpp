/*
 * floating.cpp - float on top as the window manager keeps it
 * (WinSetFloatOnTop): the frame's request goes to the backend, and the
 * backend's news that the window manager's layer came or went goes to the
 * frame's client as WM_FLOATCHANGED.  Main thread only.
 */
#include "platform/pmwin_internal.h"

namespace platform::core {

void FloatLayerChanged(HWND frame) {
    internal::Window* w = internal::Find(frame);
    if (w && w->kind == internal::WinKind::Frame && w->client) WinPostMsg(w->client, WM_FLOATCHANGED, MPVOID, MPVOID);
}

}  // namespace platform::core

BOOL WinSetFloatOnTop(HWND hwndFrame, BOOL fOn) {
    using namespace platform::internal;
    Window* w = Find(hwndFrame);
    if (!w || w->kind != WinKind::Frame) return FALSE;
    return ActiveBackend()->frame_float(hwndFrame, fOn != FALSE) ? TRUE : FALSE;
}
