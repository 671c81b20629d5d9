/*
 * pmgpi.cpp - presentation spaces and drawing into a client's framebuffer:
 * begin/end painting, fill, lines, and bitmaps decoded from the program's
 * resources.
 *
 * Drawing is exact: lines are one pixel wide and cover both end points,
 * pixels are overwritten, bitmaps are copied whole at their own size.  A
 * presentation space given back (WinEndPaint, WinReleasePS) hands the
 * framebuffer to the backend, which shows it as it is.
 */
#include <map>
#include <memory>

#include "platform/bitmap.h"
#include "platform/pmgpi.h"
#include "platform/pmres.h"
#include "platform/pmwin_internal.h"

using platform::internal::PresSpace;
using platform::internal::Window;
using platform::internal::WinKind;

namespace {

std::map<HPS, PresSpace> g_ps;
HPS g_nextPs = 0x10000;
std::map<HBITMAP, std::unique_ptr<platform::Image>> g_bitmaps;
HBITMAP g_nextBitmap = 0x20000;

Window* TargetOf(HPS hps) {
    auto it = g_ps.find(hps);
    if (it == g_ps.end()) return nullptr;
    Window* w = platform::internal::Find(it->second.hwnd);
    return (w && w->kind == WinKind::Client) ? w : nullptr;
}

HPS NewPS(HWND hwnd) {
    Window* w = platform::internal::Find(hwnd);
    if (!w || w->kind != WinKind::Client) return NULLHANDLE;
    HPS h = g_nextPs++;
    g_ps[h] = PresSpace{hwnd, CLR_BLACK, {0, 0}};
    return h;
}

BOOL ReleasePS(HPS hps) {
    Window* w = TargetOf(hps);
    bool known = g_ps.erase(hps) != 0;
    if (w) platform::internal::Present(w);
    return known ? TRUE : FALSE;
}

}  // namespace

namespace platform::internal {

PresSpace* FindPS(HPS hps) {
    auto it = g_ps.find(hps);
    return it == g_ps.end() ? nullptr : &it->second;
}

void PutPixel(Window* w, LONG x, LONG y, uint32_t rgb) {
    if (!w || x < 0 || y < 0 || x >= w->cx || y >= w->cy) return;
    size_t row = static_cast<size_t>(w->cy - 1 - y);
    w->fb[row * static_cast<size_t>(w->cx) + static_cast<size_t>(x)] = rgb;
}

}  // namespace platform::internal

namespace platform::core {

uint32_t ColorToRgb(LONG c) {
    switch (c) {
    case CLR_WHITE:
        return 0xFFFFFF;
    case CLR_BLACK:
        return 0x000000;
    case CLR_BACKGROUND:
        return 0xFFFFFF;
    case CLR_BLUE:
        return 0x0000FF;
    case CLR_RED:
        return 0xFF0000;
    case CLR_PINK:
        return 0xFF00FF;
    case CLR_GREEN:
        return 0x00FF00;
    case CLR_CYAN:
        return 0x00FFFF;
    case CLR_YELLOW:
        return 0xFFFF00;
    case CLR_NEUTRAL:
        return 0x000000;
    case CLR_DARKGRAY:
        return 0x808080;
    case CLR_DARKBLUE:
        return 0x000080;
    case CLR_DARKRED:
        return 0x800000;
    case CLR_DARKPINK:
        return 0x800080;
    case CLR_DARKGREEN:
        return 0x008000;
    case CLR_DARKCYAN:
        return 0x008080;
    case CLR_BROWN:
        return 0x808000;
    case CLR_PALEGRAY:
        return 0xCCCCCC;
    default:
        return 0x000000;
    }
}

}  // namespace platform::core

HPS WinBeginPaint(HWND hwnd, HPS, PRECTL prclPaint) {
    Window* w = platform::internal::Find(hwnd);
    if (!w || w->kind != WinKind::Client) return NULLHANDLE;
    w->invalid = false;
    if (prclPaint) *prclPaint = RECTL{0, 0, w->cx, w->cy};
    return NewPS(hwnd);
}

BOOL WinEndPaint(HPS hps) { return ReleasePS(hps); }
HPS WinGetPS(HWND hwnd) { return NewPS(hwnd); }
BOOL WinReleasePS(HPS hps) { return ReleasePS(hps); }

BOOL WinFillRect(HPS hps, const RECTL* prcl, LONG lColor) {
    Window* w = TargetOf(hps);
    if (!w || !prcl) return FALSE;
    uint32_t rgb = platform::core::ColorToRgb(lColor);
    for (LONG y = prcl->yBottom; y < prcl->yTop; ++y)
        for (LONG x = prcl->xLeft; x < prcl->xRight; ++x) platform::internal::PutPixel(w, x, y, rgb);
    return TRUE;
}

BOOL GpiSetColor(HPS hps, LONG lColor) {
    PresSpace* ps = platform::internal::FindPS(hps);
    if (!ps) return FALSE;
    ps->color = lColor;
    return TRUE;
}

LONG GpiMove(HPS hps, const POINTL* p) {
    PresSpace* ps = platform::internal::FindPS(hps);
    if (!ps || !p) return GPI_ERROR;
    ps->pos = *p;
    return GPI_OK;
}

LONG GpiLine(HPS hps, const POINTL* p) {
    PresSpace* ps = platform::internal::FindPS(hps);
    Window* w = TargetOf(hps);
    if (!ps || !w || !p) return GPI_ERROR;
    uint32_t rgb = platform::core::ColorToRgb(ps->color);
    /* Bresenham; the indicator only draws horizontal and vertical lines,
     * for which this is exact, both ends included. */
    LONG x0 = ps->pos.x, y0 = ps->pos.y, x1 = p->x, y1 = p->y;
    LONG dx = x1 > x0 ? x1 - x0 : x0 - x1, sx = x0 < x1 ? 1 : -1;
    LONG dy = y1 > y0 ? y0 - y1 : y1 - y0, sy = y0 < y1 ? 1 : -1;
    LONG err = dx + dy;
    for (;;) {
        platform::internal::PutPixel(w, x0, y0, rgb);
        if (x0 == x1 && y0 == y1) break;
        LONG e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
    ps->pos = *p;
    return GPI_OK;
}

HBITMAP GpiLoadBitmap(HPS, HMODULE, ULONG idBitmap, LONG, LONG) {
    const BYTE* data = nullptr;
    ULONG cb = 0;
    if (!ResQueryData(RT_BITMAP, idBitmap, &data, &cb)) return NULLHANDLE;
    auto img = std::make_unique<platform::Image>();
    if (!platform::DecodeBitmapFile(data, cb, img.get())) return NULLHANDLE;
    HBITMAP h = g_nextBitmap++;
    g_bitmaps[h] = std::move(img);
    return h;
}

BOOL WinDrawBitmap(HPS hps, HBITMAP hbm, const RECTL*, const POINTL* pptlDst, LONG, LONG, ULONG) {
    Window* w = TargetOf(hps);
    auto it = g_bitmaps.find(hbm);
    if (!w || it == g_bitmaps.end() || !pptlDst) return FALSE;
    const platform::Image& img = *it->second;
    for (LONG r = 0; r < img.cy; ++r) {
        LONG y = pptlDst->y + (img.cy - 1 - r);
        for (LONG c = 0; c < img.cx; ++c) {
            uint32_t px = img.pixels[static_cast<size_t>(r) * static_cast<size_t>(img.cx) + static_cast<size_t>(c)];
            platform::internal::PutPixel(w, pptlDst->x + c, y, px & 0xFFFFFF);
        }
    }
    return TRUE;
}
