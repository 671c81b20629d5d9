/*
 * bitmap.h - decoding of PM's image files and writing of PNG.
 *
 * The program's bitmaps are stored in PM's first bitmap version
 * ("BM" with a 12-byte info header) and its icon is a pointer file: a
 * chain of "BA" array headers, each holding one colour icon ("CI") made of
 * a 1-bit AND/XOR mask and a colour image.  GpiLoadBitmap decodes the
 * bitmaps, the X11 backend turns the icon into the window's icons, and the
 * resource tool writes the icon's images as PNG files for the desktop.
 *
 * Every decoder checks each field and offset against the buffer it was
 * given and fails cleanly (false, *out untouched) on anything it does not
 * understand.  Pure functions; any thread.
 */
#ifndef XMEL_BITMAP_H
#define XMEL_BITMAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "os2def.h"

namespace platform {

/* One decoded image.  Pixels are 0xAARRGGBB, the top row first; alpha is
 * 0 (transparent) or 0xFF (opaque).  Under a transparent pixel the colour
 * image's own colour is kept, so a caller can still see what it held.
 * The hotspot is as stored, counted from the lower-left pixel.  An icon
 * image also tells the display size it was drawn for (0 x 0: any). */
struct Image {
    LONG cx = 0, cy = 0;
    LONG xHotspot = 0, yHotspot = 0;
    std::vector<uint32_t> pixels;
    LONG cxDisplay = 0, cyDisplay = 0;
};

/* A first-version bitmap file ("BM", cbFix 12) of 1, 4, 8 or 24 bits per
 * pixel.  Every pixel comes out opaque. */
bool DecodeBitmapFile(const BYTE* data, size_t cb, Image* out);

/* A pointer file: the "BA" chain of "CI" colour icons, in file order.
 * Where the AND mask is 0 the colour image shows; where it is 1 and the
 * XOR mask is 0 the pixel is transparent.  AND 1 with XOR 1 inverts the
 * screen, which a still image cannot do: it comes out opaque black. */
bool DecodePointerFile(const BYTE* data, size_t cb, std::vector<Image>* out);

/* The image as an 8-bit RGBA PNG (uncompressed deflate blocks; the files
 * are small).  WritePng replaces the file at path. */
bool EncodePng(const Image& img, std::vector<BYTE>* out);
bool WritePng(const Image& img, const char* path);

}  // namespace platform

#endif
