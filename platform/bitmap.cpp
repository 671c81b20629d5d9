/*
 * bitmap.cpp - decoders for PM's bitmap and pointer files, and a
 * small PNG writer.
 *
 * The files come from the program's own resources, but the decoders treat
 * them like any outside input: every offset and size is checked against
 * the buffer before it is read, with 64-bit arithmetic so that no field
 * can wrap a check around.  The PNG writer stores its pixels in
 * uncompressed deflate blocks: icons of at most 64 x 64 pixels do not
 * need a compressor, and the program needs no extra library for it.
 */
#include "bitmap.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

/* Sizes of the first bitmap version's structures. */
constexpr uint64_t kFileHeader = 14;  /* usType, cbSize, xHotspot, yHotspot, offBits */
constexpr uint64_t kInfoHeader = 12;  /* cbFix, cx, cy, cPlanes, cBitCount */
constexpr uint64_t kArrayHeader = 14; /* usType, cbSize, offNext, cxDisplay, cyDisplay */

class Reader {
public:
    Reader(const BYTE* data, size_t cb) : data_(data), cb_(cb) {}

    bool has(uint64_t off, uint64_t len) const { return off <= cb_ && len <= cb_ - off; }
    uint32_t u8(uint64_t off) const { return data_[off]; }
    uint32_t u16(uint64_t off) const { return data_[off] | (uint32_t(data_[off + 1]) << 8); }
    uint32_t u32(uint64_t off) const { return u16(off) | (u16(off + 2) << 16); }
    bool tag(uint64_t off, const char* two) const {
        return data_[off] == BYTE(two[0]) && data_[off + 1] == BYTE(two[1]);
    }

private:
    const BYTE* data_;
    size_t cb_;
};

/* A file header with its info header and colour table, checked. */
struct Header {
    uint32_t xHotspot = 0, yHotspot = 0;
    uint64_t offBits = 0;
    uint32_t cx = 0, cy = 0, cBitCount = 0;
    uint64_t stride = 0;         /* bytes per pixel row, padded to 4 */
    std::vector<uint32_t> table; /* 0x00RRGGBB by index */
};

bool ReadHeader(const Reader& r, uint64_t off, const char* type, Header* h) {
    if (!r.has(off, kFileHeader + kInfoHeader) || !r.tag(off, type)) return false;
    if (r.u32(off + kFileHeader) != kInfoHeader) /* only the first version */
        return false;
    h->xHotspot = r.u16(off + 6);
    h->yHotspot = r.u16(off + 8);
    h->offBits = r.u32(off + 10);
    h->cx = r.u16(off + 18);
    h->cy = r.u16(off + 20);
    h->cBitCount = r.u16(off + 24);
    if (r.u16(off + 22) != 1 || h->cx == 0 || h->cy == 0) return false;
    if (h->cBitCount != 1 && h->cBitCount != 4 && h->cBitCount != 8 && h->cBitCount != 24) return false;

    uint64_t cColors = h->cBitCount <= 8 ? (uint64_t(1) << h->cBitCount) : 0;
    uint64_t offTable = off + kFileHeader + kInfoHeader;
    if (!r.has(offTable, cColors * 3)) return false;
    h->table.resize(cColors);
    for (uint64_t i = 0; i < cColors; i++) {
        uint64_t e = offTable + i * 3; /* blue, green, red */
        h->table[i] = (r.u8(e + 2) << 16) | (r.u8(e + 1) << 8) | r.u8(e);
    }

    h->stride = (uint64_t(h->cx) * h->cBitCount + 31) / 32 * 4;
    return r.has(h->offBits, h->stride * h->cy);
}

/* The colour of pixel (x, row) where row counts from the bottom, as
 * 0x00RRGGBB.  The header has been checked, so the read is in bounds. */
uint32_t PixelColor(const Reader& r, const Header& h, uint32_t x, uint32_t row) {
    uint64_t line = h.offBits + uint64_t(row) * h.stride;
    switch (h.cBitCount) {
    case 1:
        return h.table[(r.u8(line + x / 8) >> (7 - x % 8)) & 1];
    case 4:
        return h.table[(r.u8(line + x / 2) >> (x % 2 ? 0 : 4)) & 0x0F];
    case 8:
        return h.table[r.u8(line + x)];
    default: {
        uint64_t p = line + uint64_t(x) * 3;
        return (r.u8(p + 2) << 16) | (r.u8(p + 1) << 8) | r.u8(p);
    }
    }
}

uint32_t MaskBit(const Reader& r, const Header& h, uint32_t x, uint32_t row) {
    return (r.u8(h.offBits + uint64_t(row) * h.stride + x / 8) >> (7 - x % 8)) & 1;
}

/* ---- PNG ---- */

uint32_t Crc32(const BYTE* p, size_t n, uint32_t crc = 0) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; i++) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t Adler32(const std::vector<BYTE>& v) {
    uint32_t a = 1, b = 0;
    for (BYTE c : v) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void PutBe32(std::vector<BYTE>* out, uint32_t v) {
    out->push_back(BYTE(v >> 24));
    out->push_back(BYTE(v >> 16));
    out->push_back(BYTE(v >> 8));
    out->push_back(BYTE(v));
}

void PutChunk(std::vector<BYTE>* out, const char* type, const std::vector<BYTE>& body) {
    PutBe32(out, uint32_t(body.size()));
    size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), body.begin(), body.end());
    PutBe32(out, Crc32(out->data() + start, out->size() - start));
}

}  // namespace

bool DecodeBitmapFile(const BYTE* data, size_t cb, Image* out) {
    if (data == nullptr || out == nullptr) return false;
    Reader r(data, cb);
    Header h;
    if (!ReadHeader(r, 0, "BM", &h)) return false;

    Image img;
    img.cx = LONG(h.cx);
    img.cy = LONG(h.cy);
    img.xHotspot = LONG(h.xHotspot);
    img.yHotspot = LONG(h.yHotspot);
    img.pixels.resize(size_t(h.cx) * h.cy);
    for (uint32_t top = 0; top < h.cy; top++)
        for (uint32_t x = 0; x < h.cx; x++)
            img.pixels[size_t(top) * h.cx + x] = 0xFF000000u | PixelColor(r, h, x, h.cy - 1 - top);
    *out = std::move(img);
    return true;
}

bool DecodePointerFile(const BYTE* data, size_t cb, std::vector<Image>* out) {
    if (data == nullptr || out == nullptr) return false;
    Reader r(data, cb);
    std::vector<Image> images;
    uint64_t off = 0;
    for (;;) {
        if (!r.has(off, kArrayHeader) || !r.tag(off, "BA")) return false;
        uint64_t offNext = r.u32(off + 6);

        Header mask, color;
        uint64_t offMask = off + kArrayHeader;
        if (!ReadHeader(r, offMask, "CI", &mask) || mask.cBitCount != 1 || mask.cy % 2 != 0) return false;
        uint64_t offColor = offMask + kFileHeader + kInfoHeader + 2 * 3;
        if (!ReadHeader(r, offColor, "CI", &color)) return false;
        if (color.cx != mask.cx || color.cy * 2 != mask.cy) return false;

        /* In the mask's rows, bottom first, the XOR half comes first and
         * the AND half follows. */
        Image img;
        img.cx = LONG(color.cx);
        img.cy = LONG(color.cy);
        img.xHotspot = LONG(mask.xHotspot);
        img.yHotspot = LONG(mask.yHotspot);
        img.cxDisplay = LONG(r.u16(off + 10));
        img.cyDisplay = LONG(r.u16(off + 12));
        img.pixels.resize(size_t(color.cx) * color.cy);
        for (uint32_t top = 0; top < color.cy; top++) {
            uint32_t row = color.cy - 1 - top;
            for (uint32_t x = 0; x < color.cx; x++) {
                uint32_t bitXor = MaskBit(r, mask, x, row);
                uint32_t bitAnd = MaskBit(r, mask, x, row + color.cy);
                uint32_t px;
                if (bitAnd == 0)
                    px = 0xFF000000u | PixelColor(r, color, x, row);
                else if (bitXor == 0)
                    px = PixelColor(r, color, x, row);
                else
                    px = 0xFF000000u;
                img.pixels[size_t(top) * color.cx + x] = px;
            }
        }
        images.push_back(std::move(img));

        if (offNext == 0) break;
        /* Each block must lie after the last one, so a bad chain ends. */
        if (offNext <= off) return false;
        off = offNext;
    }
    *out = std::move(images);
    return true;
}

bool EncodePng(const Image& img, std::vector<BYTE>* out) {
    if (out == nullptr || img.cx <= 0 || img.cy <= 0 || img.cx > 0x10000 || img.cy > 0x10000 ||
        img.pixels.size() != size_t(img.cx) * size_t(img.cy))
        return false;

    /* Scanlines with filter type 0, RGBA. */
    std::vector<BYTE> raw;
    raw.reserve(size_t(img.cy) * (1 + size_t(img.cx) * 4));
    for (LONG y = 0; y < img.cy; y++) {
        raw.push_back(0);
        for (LONG x = 0; x < img.cx; x++) {
            uint32_t p = img.pixels[size_t(y) * size_t(img.cx) + size_t(x)];
            raw.push_back(BYTE(p >> 16));
            raw.push_back(BYTE(p >> 8));
            raw.push_back(BYTE(p));
            raw.push_back(BYTE(p >> 24));
        }
    }

    /* zlib stream of stored blocks: CMF/FLG, blocks of at most 65535
     * bytes, Adler-32 of the raw data. */
    std::vector<BYTE> z = {0x78, 0x01};
    size_t pos = 0;
    do {
        size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(BYTE(n));
        z.push_back(BYTE(n >> 8));
        z.push_back(BYTE(~n));
        z.push_back(BYTE(~n >> 8));
        z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
        pos += n;
    } while (pos < raw.size());
    PutBe32(&z, Adler32(raw));

    std::vector<BYTE> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<BYTE> ihdr;
    PutBe32(&ihdr, uint32_t(img.cx));
    PutBe32(&ihdr, uint32_t(img.cy));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0}); /* 8 bits, RGBA, deflate, filter 0, no interlace */
    PutChunk(&png, "IHDR", ihdr);
    PutChunk(&png, "IDAT", z);
    PutChunk(&png, "IEND", {});
    *out = std::move(png);
    return true;
}

bool WritePng(const Image& img, const char* path) {
    std::vector<BYTE> png;
    if (path == nullptr || !EncodePng(img, &png)) return false;
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::remove(path);
    return ok;
}

}  // namespace platform
