/*
 * e2e_text.cpp - reading text off the screen without OCR: the test draws
 * the text it expects with the same toolkit, font and colours the
 * program's dialogs use, on the same X server, and looks for exactly those
 * pixels in a screenshot.  The dialog's font measures (its dialog units)
 * come from the same toolkit calls, so the tests can find a control from
 * its template position.
 */
#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

namespace {

struct Glyphs {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
};

bool OpenToolkit() {
    static bool open = false;
    if (!open) {
        /* Opened here: FLTK's own open ends the process without a display. */
        Display* d = XOpenDisplay(nullptr);
        if (!d) return false;
        fl_open_display(d);
        open = true;
    }
    return open;
}

/* The text drawn in colour rgb on bg, cut to the box of pixels that differ
 * from bg. */
Glyphs Render(const std::string& text, int size, uint32_t rgb, uint32_t bg) {
    Glyphs g;
    fl_font(FL_TIMES, size);
    int tw = static_cast<int>(std::ceil(fl_width(text.c_str()))) + 8;
    int th = fl_height() + 8;
    Fl_Offscreen off = fl_create_offscreen(tw, th);
    fl_begin_offscreen(off);
    fl_color(fl_rgb_color((bg >> 16) & 0xFF, (bg >> 8) & 0xFF, bg & 0xFF));
    fl_rectf(0, 0, tw, th);
    fl_color(fl_rgb_color((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
    fl_font(FL_TIMES, size);
    fl_draw(text.c_str(), 4, 4 + fl_height() - fl_descent());
    uchar* data = fl_read_image(nullptr, 0, 0, tw, th);
    fl_end_offscreen();
    fl_delete_offscreen(off);
    if (!data) return g;
    int x0 = tw, y0 = th, x1 = -1, y1 = -1;
    auto at = [&](int x, int y) {
        const uchar* p = data + (size_t(y) * size_t(tw) + size_t(x)) * 3;
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    };
    for (int y = 0; y < th; ++y)
        for (int x = 0; x < tw; ++x)
            if (at(x, y) != bg) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
    if (x1 >= 0) {
        g.w = x1 - x0 + 1;
        g.h = y1 - y0 + 1;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) g.px.push_back(at(x, y));
    }
    delete[] data;
    return g;
}

bool Find(const std::vector<uint32_t>& px, int w, int h, const Glyphs& g) {
    if (g.w == 0 || g.w > w || g.h > h) return false;
    for (int y = 0; y + g.h <= h; ++y)
        for (int x = 0; x + g.w <= w; ++x) {
            bool same = true;
            for (int r = 0; r < g.h && same; ++r) {
                const uint32_t* a = &px[size_t(y + r) * size_t(w) + size_t(x)];
                const uint32_t* b = &g.px[size_t(r) * size_t(g.w)];
                for (int c = 0; c < g.w; ++c)
                    if (a[c] != b[c]) {
                        same = false;
                        break;
                    }
            }
            if (same) return true;
        }
    return false;
}

}  // namespace

bool ContainsText(const std::vector<uint32_t>& px, int w, int h, const std::string& text, uint32_t rgb, uint32_t bg) {
    if (!OpenToolkit() || px.size() != size_t(w) * size_t(h)) return false;
    /* 14 points at 96 dpi, and the smaller sizes a line is set in when it
     * does not fit its rectangle. */
    for (int size = 19; size >= 6; --size)
        if (Find(px, w, h, Render(text, size, rgb, bg))) return true;
    return false;
}

void DialogUnits(int* cx, int* cy) {
    *cx = 7;
    *cy = 15;
    if (!OpenToolkit()) return;
    fl_font(FL_HELVETICA, 12);
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    double avg = fl_width(kAlphabet) / 52.0;
    *cx = std::max(1, static_cast<int>(avg + 0.5));
    *cy = std::max(1, fl_height());
}

}  // namespace e2e
