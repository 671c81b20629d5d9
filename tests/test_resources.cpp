/*
 * test_resources.cpp - the bitmaps and the icon as the program carries
 * them, and the image code that reads them.
 *
 * The resources are read back through ResQueryData, exactly as the
 * program gets them.  The expected pictures are written out here again
 * from the indicator's design, not read from the text maps in resources/,
 * and the file layout is checked byte by byte with a reader of its own, so
 * a fault shared by the resource tool and the decoder still shows.  A
 * common image viewer (ImageMagick) reads the generated bitmap and PNG
 * files as a second, independent reader.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/xmel.h"
#include "platform/bitmap.h"
#include "platform/pmres.h"
#include "support/need_service.h"

namespace {

using platform::Image;

/* ---- the design, written out again ---- */

/* PM's 16-colour table, RGB by index. */
const uint32_t kPlatformRgb[16] = {
    0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0x808080,
    0xCCCCCC, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};
/* The icon's second table. */
const uint32_t kSecondRgb[16] = {
    0x000000, 0xFFFFFF, 0x0000FF, 0xFF0000, 0xFF00FF, 0x00FF00, 0x00FFFF, 0xFFFF00,
    0x404040, 0x000080, 0x800000, 0x800080, 0x008000, 0x008080, 0x783400, 0xC0C0C0,
};

/* Map keys of the bitmaps, by colour. */
struct KeyColor {
    char ch;
    uint32_t rgb;
};
// Nine of the sixteen platform colours have a key. A pixel in one of the others comes out as '?',
// which no expected map contains, so a stray colour makes the comparison fail.
const KeyColor kKeys[] = {
    {'.', 0x000000}, {'g', 0x008000}, {'G', 0x00FF00}, {'r', 0x800000}, {'R', 0xFF0000},
    {'d', 0x808080}, {'p', 0xCCCCCC}, {'y', 0xFFFF00}, {'+', 0xFFFFFF},
};

// The mask drops the top byte, so the same lookup serves decoded pixels, which carry alpha there,
// and plain table values: 0xFF00FF00 and 0x00FF00 both give 'G'.
char KeyOf(uint32_t rgb) {
    for (const KeyColor& k : kKeys)
        if (k.rgb == (rgb & 0xFFFFFF)) return k.ch;
    return '?';
}

// Goes from key to colour and from colour to its place in kPlatformRgb: 'G' is 0x00FF00, which is
// entry 10. Gives -1 for a character that is not a key, a value no 4-bit pixel can equal.
int PlatformIndexOf(char key) {
    for (const KeyColor& k : kKeys)
        if (k.ch == key)
            for (int i = 0; i < 16; i++)
                if (kPlatformRgb[i] == k.rgb) return i;
    return -1;
}

// One expected bitmap. The map must hold cy strings of cx characters each, because whole maps are
// compared with what is read.
struct BitmapCase {
    ULONG id;
    int cx, cy, xHot, yHot;
    // Whole size of the resource in bytes: 74 bytes of headers and colours, then the padded rows.
    // An 8 x 13 glyph has 4-byte rows, so 74 + 13 * 4 = 126; the 20 x 16 picture has 12-byte rows,
    // so 74 + 16 * 12 = 266.
    ULONG cb;
    std::vector<std::string> map; /* top row first */
};

// The order is part of the contract: other tests take digit glyphs by position, [1] for id 11 and
// [3] for id 13, and pair the list with file names by index. Insert or move an entry only together
// with those uses.
const std::vector<BitmapCase>& Bitmaps() {
    static const std::vector<BitmapCase> cases = {
        {10,
         8,
         13,
         4,
         6,
         126,
         {"........", "gGGGGGg.", "GgGGGgG.", "GG...GG.", "GG...GG.", "Gg...gG.", "g.....g.", "Gg...gG.", "GG...GG.",
          "GG...GG.", "GG...GG.", "GgGGGgG.", "gGGGGGg."}},
        {11,
         8,
         13,
         4,
         6,
         126,
         {"........", "......g.", ".....GG.", ".....GG.", ".....GG.", ".....gG.", "......g.", ".....gG.", ".....GG.",
          ".....GG.", ".....GG.", ".....GG.", "......g."}},
        {12,
         8,
         13,
         4,
         6,
         126,
         {"........", "gGGGGG..", ".gGGGgG.", ".....GG.", ".....GG.", ".....gG.", ".GGGGGg.", "GgGGGg..", "GG......",
          "GG......", "GG......", "GgGGGg..", ".GGGGGg."}},
        {13,
         8,
         13,
         4,
         6,
         126,
         {"........", "gGGGGGg.", ".gGGGgG.", ".....GG.", ".....GG.", ".....gG.", ".GGGGGg.", "..GGGgG.", ".....GG.",
          ".....GG.", ".....GG.", ".gGGGgG.", "gGGGGGg."}},
        {14,
         8,
         13,
         4,
         6,
         126,
         {"........", "g.....g.", "Gg...gG.", "GG...GG.", "GG...GG.", "Gg...gG.", "gGGGGGg.", ".gGGGgG.", ".....GG.",
          ".....GG.", ".....GG.", ".....GG.", "......g."}},
        {15,
         8,
         13,
         4,
         6,
         126,
         {"........", "gGGGGGg.", "GgGGGg..", "GG......", "GG......", "Gg......", "gGGGGG..", ".gGGGgG.", ".....GG.",
          ".....GG.", ".....GG.", ".gGGGgG.", "gGGGGG.."}},
        {16,
         8,
         13,
         4,
         6,
         126,
         {"........", "gGGGGGg.", "GgGGGg..", "GG......", "GG......", "Gg......", "gGGGGGg.", "GgGGGgG.", "GG...GG.",
          "GG...GG.", "GG...GG.", "GgGGGgG.", "gGGGGGg."}},
        {17,
         8,
         13,
         4,
         6,
         126,
         {"........", "gGGGGGg.", ".GGGGgG.", ".....GG.", ".....GG.", ".....gG.", "......g.", ".....gG.", ".....GG.",
          ".....GG.", ".....GG.", ".....GG.", "......g."}},
        {18,
         8,
         13,
         4,
         6,
         126,
         {"........", "gGGGGGg.", "GgGGGgG.", "GG...GG.", "GG...GG.", "Gg...gG.", "gGGGGGg.", "GgGGGgG.", "GG...GG.",
          "GG...GG.", "GG...GG.", "GgGGGgG.", "gGGGGGg."}},
        {19,
         8,
         13,
         4,
         6,
         126,
         {"........", "gGGGGGg.", "GgGGGgG.", "GG...GG.", "GG...GG.", "Gg...gG.", "gGGGGGg.", ".gGGGgG.", ".....GG.",
          ".....GG.", ".....GG.", ".gGGGgG.", "gGGGGGg."}},
        {20,
         20,
         16,
         10,
         8,
         266,
         {"pppppppppppppppppppp", "pppppppppppppppppppp", "pppppppppppppppppppp", "pp................pp",
          "pp.+y+y+y+y+y+y+y.pp", "pp..+y+y+y+y+y+y..pp", "pp.+.+y+y+y+y+y.y.pp", "pp.y+.+y+y+y+y.y+.pp",
          "pp.+y+.+y+y+y.++y.pp", "pp.y+.+.+y+y.y.y+.pp", "pp.+.+y+....y+y.y.pp", "pp.d+y+y+y+y+y+yd.pp",
          "pp................pp", "pppppppppppppppppppp", "pppppppppppppppppppp", "pppppppppppppppppppp"}},
        {21,
         8,
         13,
         4,
         6,
         126,
         {"........", "rRRRRRr.", "RrRRRrr.", "RR......", "RR......", "Rr......", "rRRRRRr.", "RrRRRrr.", "RR......",
          "RR......", "RR......", "RrRRRrr.", "rRRRRRr."}},
    };
    return cases;
}

/* One image of the icon: the pointer file's table, and the rectangles of
 * the panel and the envelope in this image (columns and rows counted
 * from the top left, inclusive), which are all the mask may show. */
struct Rect {
    // Both ends belong to the rectangle, so its width is c1 - c0 + 1: columns 2 to 25 are 24
    // columns. Loops over it must run with <=.
    int c0, r0, c1, r1;
    bool Has(int c, int r) const { return c >= c0 && c <= c1 && r >= r0 && r <= r1; }
};
// The two offsets count from the start of the whole resource, not from the image's own header
// block.
struct IconCase {
    int cxDisplay, cyDisplay, size, xHot, yHot;
    // Chooses the colour table the image must carry: kSecondRgb when true, kPlatformRgb when
    // false.
    bool second;
    ULONG offMask, offColor;
    Rect panel, envelope;
};
// Listed in file order, since the block of entry i is looked for at i * 120 and the data of each
// image must end where the next one's begins. For the first: the mask takes 4 * 16 * 2 = 128 bytes
// from 720 to 848, the colours 8 * 16 = 128 bytes from 848 to 976, and 976 is the second entry's
// mask.
const IconCase kIcon[6] = {
    {0, 0, 16, 8, 8, false, 720, 848, {1, 1, 12, 10}, {8, 10, 15, 15}},
    {0, 0, 64, 32, 32, true, 976, 2000, {4, 6, 51, 45}, {32, 42, 63, 61}},
    {0, 0, 32, 16, 16, false, 4048, 4304, {2, 3, 25, 22}, {16, 21, 31, 30}},
    {1024, 768, 40, 20, 20, false, 4816, 5456, {2, 4, 31, 28}, {20, 26, 39, 37}},
    {1024, 768, 20, 10, 10, false, 6256, 6416, {1, 2, 15, 13}, {10, 13, 19, 18}},
    {640, 480, 32, 16, 16, true, 6656, 6912, {2, 3, 25, 22}, {16, 21, 31, 30}},
};

/* ---- reading the bytes ---- */

struct Bytes {
    // A view into memory that it neither owns nor frees. The readers below do no bounds check, so
    // a test must assert cb before it reads at fixed offsets.
    const BYTE* p = nullptr;
    ULONG cb = 0;
    uint32_t U16(ULONG off) const { return p[off] | (uint32_t(p[off + 1]) << 8); }
    // Built from two little-endian halves, so it needs no alignment: the bytes 1A 00 00 00 read as
    // 26.
    uint32_t U32(ULONG off) const { return U16(off) | (U16(off + 2) << 16); }
    std::string Tag(ULONG off) const { return std::string(reinterpret_cast<const char*>(p + off), 2); }
    // Colours are stored blue first. The bytes 00 80 FF give 0xFF8000, the RGB order used by the
    // tables above.
    uint32_t Bgr(ULONG off) const { return (uint32_t(p[off + 2]) << 16) | (uint32_t(p[off + 1]) << 8) | p[off]; }
    /* 4-bit pixel x of the row that lies `row` rows above the bottom. */
    int Nibble(ULONG offBits, ULONG stride, int x, int row) const {
        // Two pixels share a byte, the left one in the high half. For x = 5 the byte is number 2
        // of the row, and the odd x takes its low four bits.
        BYTE b = p[offBits + ULONG(row) * stride + ULONG(x) / 2];
        return x % 2 == 0 ? b >> 4 : b & 0x0F;
    }
    int Bit(ULONG offBits, ULONG stride, int x, int row) const {
        // The leftmost pixel is the highest bit. For x = 9 this reads byte 1 of the row and shifts
        // it right by 6.
        return (p[offBits + ULONG(row) * stride + ULONG(x) / 8] >> (7 - x % 8)) & 1;
    }
};

Bytes Resource(ULONG type, ULONG id) {
    Bytes b;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failed lookup the caller still gets a Bytes, so callers check its size before
    // going on.
    EXPECT_TRUE(ResQueryData(type, id, &b.p, &b.cb)) << "resource type " << type << " id " << id;
    return b;
}

// Bytes in a row after rounding up to a multiple of four. 20 pixels of 4 bits are 80 bits: (80 +
// 31) / 32 is 3, times 4 is 12 bytes, of which 10 hold pixels. 40 pixels of 1 bit take 8 bytes.
ULONG Stride(int cx, int bits) { return ULONG((cx * bits + 31) / 32 * 4); }

std::string Picture(const std::vector<std::string>& rows) {
    std::string s;
    for (const std::string& r : rows) s += "  " + r + "\n";
    return s;
}

/* Two maps side by side for a failure message. */
std::string SideBySide(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    std::string s = "actual | expected\n";
    // Runs to the longer of the two maps, so a picture with too few or too many rows is still
    // shown whole. The arrow marks the rows that differ.
    for (size_t i = 0; i < actual.size() || i < expected.size(); i++) {
        std::string a = i < actual.size() ? actual[i] : "";
        std::string e = i < expected.size() ? expected[i] : "";
        s += "  " + a + " | " + e + (a == e ? "\n" : "   <-\n");
    }
    return s;
}

/* A picture of cx by cy as rows of text, charAt(row, column) a pixel. */
template <typename CharAt>
std::vector<std::string> TextRows(long cx, long cy, CharAt charAt) {
    // Rows are built top first and columns left to right, the order in which the expected maps are
    // written, so the results can be compared directly.
    std::vector<std::string> rows;
    for (long r = 0; r < cy; r++) {
        std::string row;
        for (long c = 0; c < cx; c++) row += charAt(r, c);
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> KeyMap(const Image& img) {
    // Image pixels are indexed r * cx + c from the top left, so the bottom-first order of the file
    // must already be undone by the decoder; if it were not, the maps would come out upside down.
    return TextRows(img.cx, img.cy, [&](long r, long c) { return KeyOf(img.pixels[size_t(r * img.cx + c)]); });
}

std::vector<std::string> AlphaMap(const Image& img) {
    return TextRows(img.cx, img.cy, [&](long r, long c) {
        // The icon's transparency is all or nothing. Any alpha between 0 and 0xFF becomes '?',
        // which DesignMask does not produce, so a half-transparent pixel fails the comparison.
        uint32_t a = img.pixels[size_t(r * img.cx + c)] >> 24;
        return a == 0xFF ? '#' : a == 0 ? '-' : '?';
    });
}

// The visible area is the union of the two rectangles. They overlap, and a pixel in both is simply
// visible.
std::vector<std::string> DesignMask(const IconCase& ic) {
    return TextRows(ic.size, ic.size, [&](long r, long c) {
        return ic.panel.Has(int(c), int(r)) || ic.envelope.Has(int(c), int(r)) ? '#' : '-';
    });
}

std::vector<Image> DecodedIcon() {
    Bytes b = Resource(RT_POINTER, ID_MAINICON);
    std::vector<Image> images;
    // A failed decode is recorded here but does not stop the calling test. Callers therefore
    // assert the number of images, or that the one they want was found, before using an element.
    EXPECT_TRUE(platform::DecodePointerFile(b.p, b.cb, &images));
    return images;
}

std::vector<BYTE> ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty vector, which then fails the comparison with the
    // resource's bytes. Binary mode keeps every byte as stored.
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* ---- the image viewer ---- */

/* Debian's ImageMagick by its own path, so that no other convert on PATH
 * stands in for it. */
const char* const kConvert = "/usr/bin/convert";

// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper
// function they would leave only the helper and the test would run on. When services are required,
// a missing viewer is a failure instead of a skip, so such a run cannot pass without having used
// it.
#define REQUIRE_VIEWER()                                                                           \
    do {                                                                                           \
        if (access(kConvert, X_OK) != 0) {                                                         \
            if (::xmeltest::ServicesRequired()) FAIL() << kConvert << " (imagemagick) is missing"; \
            GTEST_SKIP() << kConvert << " (imagemagick) is not installed";                         \
        }                                                                                          \
    } while (0)

/* The file's pixels as 8-bit RGBA, read by ImageMagick.  Its exit status
 * is not used: some versions warn (and exit 1) on what they read. */
std::vector<BYTE> ViewerRgba(const std::string& path) {
    // The "-" sends raw pixels to standard output with no header, four bytes each. Warnings are
    // thrown away so that they don't clutter the test's output.
    std::string cmd = std::string(kConvert) + " '" + path + "' -depth 8 rgba:- 2>/dev/null";
    std::vector<BYTE> out;
    FILE* f = popen(cmd.c_str(), "r");
    // An empty result stands for any failure to start the program. Callers compare the size with
    // width * height * 4 first, so an empty or cut-off picture is reported there and not indexed.
    if (f == nullptr) return out;
    BYTE buf[4096];
    // The output is binary and full of zero bytes, so it is gathered by the counts fread returns.
    // The loop ends on a count of 0, at the end of the output or on an error.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(f);
    return out;
}

// XMEL_BUILD_DIR has to be defined by the build as a string literal. It lets the tests find
// generated files whatever directory they are started from.
std::string BuildPath(const std::string& rel) { return std::string(XMEL_BUILD_DIR) + "/" + rel; }

}  // namespace

/* ---- lookup ---- */

TEST(ResourceTable, HoldsExactlyTheProgramsResources) {
    for (ULONG id = 10; id <= 21; id++) {
        const BYTE* p = nullptr;
        ULONG cb = 0;
        EXPECT_TRUE(ResQueryData(RT_BITMAP, id, &p, &cb)) << "bitmap " << id;
        EXPECT_NE(p, nullptr);
    }
    const BYTE* p = nullptr;
    ULONG cb = 0;
    EXPECT_TRUE(ResQueryData(RT_POINTER, ID_MAINICON, &p, &cb));
    // The same total follows from the last entry of kIcon: its colour data begin at 6912 and take
    // 32 rows of 16 bytes, 6912 + 512 = 7424.
    EXPECT_EQ(cb, 7424u);

    // The ids just below and above the bitmaps' range, and numbers that exist under one type asked
    // for under another: 10 is a bitmap but neither a pointer nor a menu. A lookup by id alone,
    // ignoring the type, would fail here.
    struct {
        ULONG type, id;
    } missing[] = {{RT_BITMAP, 9}, {RT_BITMAP, 22}, {RT_BITMAP, 1}, {RT_POINTER, 2}, {RT_POINTER, 10}, {RT_MENU, 10}};
    for (auto m : missing) {
        // Both outputs start with values a miss must not leave behind, so the checks below prove
        // that a failed lookup clears them, not merely that they were zero before.
        p = reinterpret_cast<const BYTE*>(&cb);
        cb = 99;
        EXPECT_FALSE(ResQueryData(m.type, m.id, &p, &cb)) << "type " << m.type << " id " << m.id;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(cb, 0u);
    }
    // Both outputs may be null, in which case the result only tells whether the resource exists.
    EXPECT_TRUE(ResQueryData(RT_BITMAP, 10, nullptr, nullptr));
}

/* ---- the twelve bitmaps ---- */

TEST(Bitmaps, HeadersAndColourTableAreExact) {
    for (const BitmapCase& bc : Bitmaps()) {
        SCOPED_TRACE("bitmap " + std::to_string(bc.id));
        Bytes b = Resource(RT_BITMAP, bc.id);
        // Fatal, because everything below reads at fixed offsets and would run past the end of a
        // shorter resource.
        ASSERT_EQ(b.cb, bc.cb);
        EXPECT_EQ(b.Tag(0), "BM");
        // The two header parts together, 14 bytes up to and including offBits and 12 from cbFix
        // on.
        EXPECT_EQ(b.U32(2), 26u) << "cbSize";
        EXPECT_EQ(b.U16(6), uint32_t(bc.xHot));
        EXPECT_EQ(b.U16(8), uint32_t(bc.yHot));
        // The pixels follow the colour table at once: 26 bytes of headers and 16 colours of 3
        // bytes, 26 + 48 = 74.
        EXPECT_EQ(b.U32(10), 74u) << "offBits";
        EXPECT_EQ(b.U32(14), 12u) << "cbFix";
        EXPECT_EQ(b.U16(18), uint32_t(bc.cx));
        EXPECT_EQ(b.U16(20), uint32_t(bc.cy));
        EXPECT_EQ(b.U16(22), 1u) << "cPlanes";
        EXPECT_EQ(b.U16(24), 4u) << "cBitCount";
        for (int i = 0; i < 16; i++) EXPECT_EQ(b.Bgr(26 + ULONG(i) * 3), kPlatformRgb[i]) << "colour " << i;
        // Compares the expected size with the layout, so a wrong number typed into the case list
        // is caught as well as a wrong resource.
        EXPECT_EQ(74 + Stride(bc.cx, 4) * ULONG(bc.cy), bc.cb);
    }
}

/* Read by the file layout alone: rows bottom first, the left pixel in the
 * high nibble, each row padded with zero bytes. */
TEST(Bitmaps, PixelBytesHoldTheirMaps) {
    for (const BitmapCase& bc : Bitmaps()) {
        Bytes b = Resource(RT_BITMAP, bc.id);
        ASSERT_EQ(b.cb, bc.cb);
        ULONG stride = Stride(bc.cx, 4);
        std::vector<std::string> actual;
        bool paddingZero = true;
        for (int top = 0; top < bc.cy; top++) {
            // Turns a row counted from the top into one counted from the bottom, as the file
            // stores them: in a 13-row glyph the top row is row 12, the last in the file.
            int row = bc.cy - 1 - top;
            std::string s;
            for (int x = 0; x < bc.cx; x++) {
                int ix = b.Nibble(74, stride, x, row);
                char key = '?';
                // The way back from index to key. The colours of kKeys are distinct, so at most
                // one key matches; an index whose colour has no key, such as 6, leaves the '?'.
                for (const KeyColor& k : kKeys)
                    if (PlatformIndexOf(k.ch) == ix) key = k.ch;
                s += key;
            }
            actual.push_back(s);
            // Starts at the first byte that holds no pixel. A row 20 wide uses (20 + 1) / 2 = 10
            // of its 12 bytes, so bytes 10 and 11 are checked; a row 8 wide fills its 4 bytes and
            // the loop does nothing.
            for (ULONG k = ULONG(bc.cx + 1) / 2; k < stride; k++)
                paddingZero = paddingZero && b.p[74 + ULONG(row) * stride + k] == 0;
        }
        EXPECT_EQ(actual, bc.map) << "bitmap " << bc.id << "\n" << SideBySide(actual, bc.map);
        EXPECT_TRUE(paddingZero) << "bitmap " << bc.id << ": row padding is not zero";
    }
}

TEST(Bitmaps, DecodeToTheirMaps) {
    for (const BitmapCase& bc : Bitmaps()) {
        Bytes b = Resource(RT_BITMAP, bc.id);
        Image img;
        // Fatal, since the image is meaningless after a refusal. The comparisons further down are
        // not, so one run reports every map that differs.
        ASSERT_TRUE(platform::DecodeBitmapFile(b.p, b.cb, &img)) << "bitmap " << bc.id;
        EXPECT_EQ(img.cx, bc.cx);
        EXPECT_EQ(img.cy, bc.cy);
        EXPECT_EQ(img.xHotspot, bc.xHot);
        EXPECT_EQ(img.yHotspot, bc.yHot);
        // A bitmap file of this kind has no mask, so the decoder must supply full alpha. KeyMap
        // ignores alpha and would not notice if it were missing.
        for (uint32_t px : img.pixels) ASSERT_EQ(px >> 24, 0xFFu) << "bitmap " << bc.id << ": every pixel is opaque";
        std::vector<std::string> actual = KeyMap(img);
        EXPECT_EQ(actual, bc.map) << "bitmap " << bc.id << "\n" << SideBySide(actual, bc.map);
    }
}

/* The files in the build tree are the ones compiled in, and a common
 * image viewer shows them as the maps. */
TEST(Bitmaps, FilesInTheBuildTreeOpenInAnImageViewer) {
    REQUIRE_VIEWER();
    const char* names[12] = {"digit0", "digit1", "digit2", "digit3", "digit4",     "digit5",
                             "digit6", "digit7", "digit8", "digit9", "mailbutton", "error"};
    for (size_t i = 0; i < Bitmaps().size(); i++) {
        const BitmapCase& bc = Bitmaps()[i];
        std::string path = BuildPath(std::string("resources/") + names[i] + ".bmp");
        Bytes b = Resource(RT_BITMAP, bc.id);
        EXPECT_EQ(ReadFile(path), std::vector<BYTE>(b.p, b.p + b.cb)) << path;

        /* In this format the size field behind "BM" holds the size of the
         * headers (checked above for the resources); today's viewers take
         * it as the file's length, and newer ImageMagick refuses a file
         * where the two differ.  So the viewer is shown a copy that differs
         * in that field alone: every byte it decodes is the file's own. */
        std::vector<BYTE> copy = ReadFile(path);
        ASSERT_GE(copy.size(), 6u) << path;
        EXPECT_EQ(b.U32(2), 26u) << path << ": cbSize";
        uint32_t len = uint32_t(copy.size());
        for (int k = 0; k < 4; k++) copy[size_t(2 + k)] = BYTE(len >> (8 * k));
        std::string viewed = ::testing::TempDir() + names[i] + "-viewed.bmp";
        {
            std::ofstream out(viewed, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(copy.data()), std::streamsize(copy.size()));
        }
        std::vector<BYTE> rgba = ViewerRgba(viewed);
        std::remove(viewed.c_str());
        ASSERT_EQ(rgba.size(), size_t(bc.cx * bc.cy * 4)) << path;
        std::vector<std::string> actual;
        for (int r = 0; r < bc.cy; r++) {
            std::string s;
            for (int c = 0; c < bc.cx; c++) {
                const BYTE* q = &rgba[size_t(r * bc.cx + c) * 4];
                s += KeyOf((uint32_t(q[0]) << 16) | (uint32_t(q[1]) << 8) | q[2]);
            }
            actual.push_back(s);
        }
        EXPECT_EQ(actual, bc.map) << path << "\n" << SideBySide(actual, bc.map);
    }
}

/* ---- the icon ---- */

TEST(Icon, HeaderBlocksFollowTheTable) {
    Bytes b = Resource(RT_POINTER, ID_MAINICON);
    ASSERT_EQ(b.cb, 7424u);
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE("image " + std::to_string(i + 1));
        const IconCase& ic = kIcon[i];
        // The six header blocks lie one after another at the start of the file, with all the pixel
        // data behind them from 6 * 120 = 720 on.
        ULONG off = ULONG(i) * 120;
        EXPECT_EQ(b.Tag(off), "BA");
        // This size covers the 14 bytes of the block's own header and the 26 bytes of the mask's
        // headers, but not the colour table or the second image's headers.
        EXPECT_EQ(b.U32(off + 2), 40u) << "cbSize";
        // Offsets in the chain count from the start of the file: the first block names 120, the
        // second 240. The sixth holds 0, which ends the chain.
        EXPECT_EQ(b.U32(off + 6), i < 5 ? off + 120 : 0u) << "offNext";
        EXPECT_EQ(b.U16(off + 10), uint32_t(ic.cxDisplay));
        EXPECT_EQ(b.U16(off + 12), uint32_t(ic.cyDisplay));

        /* The headers of the mask and of the colour image: the same but for
         * where the bits are, the height and the bits per pixel. */
        auto expectImageHeader = [&](ULONG at, ULONG offBits, int cy, ULONG bitCount, const char* heightNote) {
            EXPECT_EQ(b.Tag(at), "CI");
            EXPECT_EQ(b.U32(at + 2), 26u);
            EXPECT_EQ(b.U16(at + 6), uint32_t(ic.xHot));
            EXPECT_EQ(b.U16(at + 8), uint32_t(ic.yHot));
            EXPECT_EQ(b.U32(at + 10), offBits);
            EXPECT_EQ(b.U32(at + 14), 12u);
            EXPECT_EQ(b.U16(at + 18), uint32_t(ic.size));
            EXPECT_EQ(b.U16(at + 20), uint32_t(cy)) << heightNote;
            EXPECT_EQ(b.U16(at + 22), 1u);
            EXPECT_EQ(b.U16(at + 24), bitCount);
        };
        ULONG m = off + 14; /* the mask's headers */
        {
            SCOPED_TRACE("the mask");
            // The mask stacks two pictures of the icon's size, the AND half above the XOR half, so
            // the 16-pixel image has a mask 32 rows high.
            expectImageHeader(m, ic.offMask, ic.size * 2, 1u, "the mask has twice the height");
        }
        // The mask has a colour table of its own with two entries, black then white. They take 6
        // bytes, which is why the colour image's headers start 26 + 6 = 32 bytes after the mask's.
        EXPECT_EQ(b.Bgr(m + 26), 0x000000u);
        EXPECT_EQ(b.Bgr(m + 29), 0xFFFFFFu);

        ULONG c = m + 32; /* the colour image's headers */
        {
            SCOPED_TRACE("the colour image");
            expectImageHeader(c, ic.offColor, ic.size, 4u, "");
        }
        const uint32_t* table = ic.second ? kSecondRgb : kPlatformRgb;
        for (int k = 0; k < 16; k++) EXPECT_EQ(b.Bgr(c + 26 + ULONG(k) * 3), table[k]) << "colour " << k;
        EXPECT_EQ(c + 26 + 48, off + 120) << "a header block is 120 bytes";

        /* The data follow one another without gaps up to the end. */
        EXPECT_EQ(ic.offMask + Stride(ic.size, 1) * ULONG(ic.size) * 2, ic.offColor);
        // For the second image the colour data are 64 rows of 32 bytes from 2000 on: 2000 + 2048 =
        // 4048, exactly the third entry's mask offset. The last image must end at the end of the
        // file.
        ULONG end = ic.offColor + Stride(ic.size, 4) * ULONG(ic.size);
        EXPECT_EQ(end, i < 5 ? kIcon[i + 1].offMask : 7424u);
    }
}

/* The masks read straight from the bytes: the XOR half is all zero and
 * the AND half is 0 exactly over the panel and the envelope. */
TEST(Icon, MaskBytesShowOnlyThePanelAndTheEnvelope) {
    Bytes b = Resource(RT_POINTER, ID_MAINICON);
    ASSERT_EQ(b.cb, 7424u);
    for (int i = 0; i < 6; i++) {
        const IconCase& ic = kIcon[i];
        ULONG stride = Stride(ic.size, 1);
        // Rows are stored bottom first, so the lower half of the mask, the XOR half, comes first
        // in the bytes and can be checked as one run without regard to rows.
        for (ULONG k = 0; k < stride * ULONG(ic.size); k++)
            ASSERT_EQ(b.p[ic.offMask + k], 0) << "image " << i + 1 << ": XOR mask byte " << k;
        std::vector<std::string> actual;
        for (int top = 0; top < ic.size; top++) {
            std::string s;
            // The AND half lies above the XOR half, so its top row is the last of all: for size
            // 16, top 0 is row 31 and top 15 is row 16. A 0 bit means the icon is drawn there,
            // hence '#'.
            for (int x = 0; x < ic.size; x++) s += b.Bit(ic.offMask, stride, x, 2 * ic.size - 1 - top) ? '-' : '#';
            actual.push_back(s);
        }
        std::vector<std::string> expected = DesignMask(ic);
        EXPECT_EQ(actual, expected) << "image " << i + 1 << "\n" << SideBySide(actual, expected);
    }
}

TEST(Icon, DecodesToSixImagesWithTheDesignsTransparency) {
    std::vector<Image> images = DecodedIcon();
    ASSERT_EQ(images.size(), 6u);
    for (int i = 0; i < 6; i++) {
        const IconCase& ic = kIcon[i];
        const Image& img = images[size_t(i)];
        EXPECT_EQ(img.cx, ic.size);
        EXPECT_EQ(img.cy, ic.size);
        EXPECT_EQ(img.xHotspot, ic.xHot);
        EXPECT_EQ(img.yHotspot, ic.yHot);
        EXPECT_EQ(img.cxDisplay, ic.cxDisplay);
        EXPECT_EQ(img.cyDisplay, ic.cyDisplay);
        std::vector<std::string> actual = AlphaMap(img), expected = DesignMask(ic);
        EXPECT_EQ(actual, expected) << "image " << i + 1 << "\n" << SideBySide(actual, expected);
        // The bottom-right corner is left out because the envelope covers it in the 16-pixel
        // image.
        EXPECT_EQ(actual.front().front(), '-') << "top-left corner";
        EXPECT_EQ(actual.back().front(), '-') << "bottom-left corner";
        EXPECT_EQ(actual.front().back(), '-') << "top-right corner";
    }
}

/* What the colour image shows, checked from the design's description: a
 * black panel with green figures, a frame darker at the top and left than
 * at the right, an envelope with a black outline and a white and yellow
 * body. */
TEST(Icon, ColourImagesShowTheMiniature) {
    std::vector<Image> images = DecodedIcon();
    ASSERT_EQ(images.size(), 6u);
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE("image " + std::to_string(i + 1));
        const IconCase& ic = kIcon[i];
        const Image& img = images[size_t(i)];
        ASSERT_EQ(img.cx, ic.size);
        const uint32_t* table = ic.second ? kSecondRgb : kPlatformRgb;
        // Drops the alpha so that colours can be compared with the table. This also makes visible
        // the colours stored under transparent pixels, which the frame checks below depend on.
        auto at = [&](int c, int r) { return img.pixels[size_t(r * img.cx + c)] & 0xFFFFFF; };
        auto alpha = [&](int c, int r) { return img.pixels[size_t(r * img.cx + c)] >> 24; };
        // The two tables keep dark green at different places, 12 and 2, but both entries are
        // 0x008000.
        const uint32_t kGreen = 0x00FF00, kDarkGreen = table == kSecondRgb ? kSecondRgb[12] : kPlatformRgb[2];

        /* The panel outside the envelope: black and the two greens only. */
        std::vector<bool> litColumn(size_t(ic.size), false);
        for (int r = ic.panel.r0; r <= ic.panel.r1; r++)
            for (int c = ic.panel.c0; c <= ic.panel.c1; c++) {
                // The envelope is drawn over the lower right of the panel, so its white and yellow
                // would break the rule for panel colours. It is checked by itself further down.
                if (ic.envelope.Has(c, r)) continue;
                uint32_t px = at(c, r);
                ASSERT_TRUE(px == 0 || px == kGreen || px == kDarkGreen)
                    << "panel pixel (" << c << ", " << r << ") is " << std::hex << px << "\n"
                    << Picture(KeyMap(img));
                if (px != 0) litColumn[size_t(c)] = true;
            }
        /* "13": two groups of lit columns, the 1 narrower than the 3. */
        std::vector<int> runs;
        // Each step from an unlit to a lit column opens a new run, and each lit column lengthens
        // the last one. Lit columns 5, 6 and 10 to 14 would give runs of 2 and 5. A missing gap
        // between the figures would give one run and fail.
        for (int c = 0; c < ic.size; c++)
            if (litColumn[size_t(c)]) {
                if (c == 0 || !litColumn[size_t(c - 1)]) runs.push_back(0);
                runs.back()++;
            }
        // Fatal, because runs[0] and runs[1] are read next.
        ASSERT_EQ(runs.size(), 2u) << Picture(KeyMap(img));
        EXPECT_LT(runs[0], runs[1]);

        /* The frame round the panel, transparent in the mask. */
        int midC = (ic.panel.c0 + ic.panel.c1) / 2, midR = (ic.panel.r0 + ic.panel.r1) / 2;
        // Each sample lies one pixel outside the panel, which is inside the image because every
        // panel starts at row and column 1 or later. The right one is taken near the panel's top,
        // clear of the envelope.
        uint32_t top = at(midC, ic.panel.r0 - 1), left = at(ic.panel.c0 - 1, midR),
                 right = at(ic.panel.c1 + 1, ic.panel.r0 + 1);
        // Gray means equal red, green and blue. Besides black and white each table has just two
        // such colours, 0x808080 and 0xCCCCCC or 0x404040 and 0xC0C0C0, so the comparisons below
        // pass only with the darker at top and left and the lighter at right.
        auto gray = [](uint32_t px) { return (px >> 16) == (px & 0xFF) && ((px >> 8) & 0xFF) == (px & 0xFF); };
        for (uint32_t px : {top, left, right}) EXPECT_TRUE(gray(px) && px != 0 && px != 0xFFFFFF) << std::hex << px;
        EXPECT_LT(top & 0xFF, right & 0xFF) << "top darker than right";
        EXPECT_LT(left & 0xFF, right & 0xFF) << "left darker than right";
        // The colour data hold a frame, but the mask hides it: its pixels keep their gray and have
        // alpha 0. A decoder that cleared the colour of transparent pixels would fail the gray
        // checks above.
        EXPECT_EQ(alpha(midC, ic.panel.r0 - 1), 0u);
        EXPECT_EQ(alpha(ic.panel.c0 - 1, midR), 0u);
        EXPECT_EQ(alpha(ic.panel.c1 + 1, ic.panel.r0 + 1), 0u);

        /* The envelope: black outline, white and yellow inside. */
        const Rect& e = ic.envelope;
        bool white = false, yellow = false;
        for (int r = e.r0; r <= e.r1; r++)
            for (int c = e.c0; c <= e.c1; c++) {
                // All four sides of the rectangle count, corners included, and each pixel on them
                // must be black. Inside, both white and yellow must turn up at least once; other
                // colours are allowed there.
                bool edge = r == e.r0 || r == e.r1 || c == e.c0 || c == e.c1;
                if (edge) {
                    ASSERT_EQ(at(c, r), 0u) << "envelope outline at (" << c << ", " << r << ")\n"
                                            << Picture(KeyMap(img));
                }
                white = white || at(c, r) == 0xFFFFFF;
                yellow = yellow || at(c, r) == 0xFFFF00;
            }
        EXPECT_TRUE(white && yellow) << Picture(KeyMap(img));
        /* It reaches beyond the panel to the right and below. */
        EXPECT_GT(e.c1, ic.panel.c1);
        EXPECT_GT(e.r1, ic.panel.r1);
        // With the two checks above, this means that the rectangles overlap: the envelope starts
        // within the panel and ends outside it.
        EXPECT_LE(e.c0, ic.panel.c1);
        EXPECT_LE(e.r0, ic.panel.r1);
    }
}

/* At 32 x 32 the panel is the indicator's own digit panel showing 13:
 * the glyphs of digits 1 and 3 at the indicator's places in it. */
TEST(Icon, ThirtyTwoPixelImagesCarryTheIndicatorsGlyphs) {
    std::vector<Image> images = DecodedIcon();
    ASSERT_EQ(images.size(), 6u);
    const std::vector<std::string>& one = Bitmaps()[1].map;
    const std::vector<std::string>& three = Bitmaps()[3].map;
    // Images 3 and 6 of the icon, the two that are 32 pixels wide. They use different colour
    // tables but must show the same glyphs.
    for (int i : {2, 5}) {
        const IconCase& ic = kIcon[i];
        const Image& img = images[size_t(i)];
        std::vector<std::string> expected, actual;
        for (int r = 0; r < 13; r++) {
            // Two glyphs of 8 columns with a gap of 2 between them make the 18 columns read below.
            expected.push_back(one[size_t(r)] + ".." + three[size_t(r)]);
            std::string s;
            for (int c = 0; c < 18; c++) {
                // The glyphs start 3 pixels in from the panel's top left. With the panel at column
                // 2, row 3, this reads columns 5 to 22 and rows 6 to 18, above the envelope, which
                // starts at row 21.
                uint32_t px = img.pixels[size_t((ic.panel.r0 + 3 + r) * img.cx + ic.panel.c0 + 3 + c)] & 0xFFFFFF;
                s += px == 0 ? '.' : px == 0x00FF00 ? 'G' : (px == 0x008000 ? 'g' : '?');
            }
            actual.push_back(s);
        }
        EXPECT_EQ(actual, expected) << "image " << i + 1 << "\n" << SideBySide(actual, expected);
    }
}

/* ---- PNG ---- */

TEST(Png, EncodedFileReadsBackInAnImageViewer) {
    REQUIRE_VIEWER();
    /* 150 x 120 pixels is more than one 64 KB deflate block. */
    Image img;
    img.cx = 150;
    img.cy = 120;
    // Every third diagonal is fully transparent, and the others are opaque with changing colours,
    // so swapped channels or shifted rows show up. The sum can grow past 24 bits, but the OR with
    // 0xFF000000 keeps the alpha at 0xFF. The pixels come to 150 * 120 * 4 = 72000 bytes, above
    // the 65535 a stored deflate block can hold.
    for (LONG y = 0; y < img.cy; y++)
        for (LONG x = 0; x < img.cx; x++)
            img.pixels.push_back((x + y) % 3 == 0 ? 0u : 0xFF000000u | uint32_t(x * 0x010203 + y * 0x030100));
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char dir[] = "/tmp/xmel-png-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/t.png";
    ASSERT_TRUE(platform::WritePng(img, path.c_str()));
    std::vector<BYTE> rgba = ViewerRgba(path);
    // The file and its directory go before the pixels are checked, so a failed assertion below
    // leaves nothing in /tmp.
    std::remove(path.c_str());
    rmdir(dir);
    ASSERT_EQ(rgba.size(), img.pixels.size() * 4);
    size_t bad = 0;
    for (size_t k = 0; k < img.pixels.size(); k++) {
        uint32_t p = img.pixels[k];
        const BYTE* q = &rgba[k * 4];
        // Alpha must agree for each pixel, but the colour is compared only where the pixel is
        // visible, since it has no effect under alpha 0.
        bool same =
            q[3] == BYTE(p >> 24) && (q[3] == 0 || (q[0] == BYTE(p >> 16) && q[1] == BYTE(p >> 8) && q[2] == BYTE(p)));
        // Counted rather than asserted one by one, so that a broken encoder gives one message and
        // not up to 18000.
        bad += same ? 0 : 1;
    }
    EXPECT_EQ(bad, 0u);

    std::vector<BYTE> png;
    ASSERT_TRUE(platform::EncodePng(img, &png));
    const BYTE sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The 8-byte signature and the whole first chunk: 4 bytes of length, 4 of type, 13 of data and
    // 4 of checksum. The type therefore stands at offset 12.
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(std::memcmp(png.data(), sig, 8), 0);
    EXPECT_EQ(std::memcmp(png.data() + 12, "IHDR", 4), 0);
}

TEST(Png, RefusesImagesThatDoNotAddUp) {
    std::vector<BYTE> png;
    Image empty;
    EXPECT_FALSE(platform::EncodePng(empty, &png));
    Image shortOne;
    shortOne.cx = 4;
    shortOne.cy = 4;
    // One pixel short of 4 * 4. An encoder that trusted cx and cy would read past the end of the
    // vector.
    shortOne.pixels.resize(15);
    EXPECT_FALSE(platform::EncodePng(shortOne, &png));
    // The size check has to come before the file is created, otherwise a refused image would leave
    // an empty or partial file, which the next line looks for.
    EXPECT_FALSE(platform::WritePng(shortOne, "/tmp/xmel-never-written.png"));
    EXPECT_NE(access("/tmp/xmel-never-written.png", F_OK), 0);
}

/* Whether the RGBA pixels show the image drawn `scale` times larger,
 * each pixel a square: the colour where it is opaque, and the same
 * transparency everywhere.  Names the first pixel that differs. */
::testing::AssertionResult ShowsScaled(const std::vector<BYTE>& rgba, const Image& want, int scale) {
    // The width serves for both directions, so the wanted image must be square, as the icon's
    // images are.
    size_t side = size_t(want.cx) * size_t(scale);
    if (rgba.size() != side * side * 4)
        return ::testing::AssertionFailure() << rgba.size() << " bytes, not " << side << " x " << side << " pixels";
    for (size_t y = 0; y < side; y++)
        for (size_t x = 0; x < side; x++) {
            // Whole-number division maps each scale x scale block to one source pixel: at scale 4,
            // x from 4 to 7 all give source column 1. A smoothed enlargement would differ at the
            // edges of the blocks.
            uint32_t p = want.pixels[(y / size_t(scale)) * size_t(want.cx) + x / size_t(scale)];
            const BYTE* q = &rgba[(y * side + x) * 4];
            // Reorders the viewer's R, G, B, A bytes into the decoder's form with alpha on top, so
            // that the two values can be compared whole.
            uint32_t got = (uint32_t(q[3]) << 24) | (uint32_t(q[0]) << 16) | (uint32_t(q[1]) << 8) | q[2];
            if (q[3] != BYTE(p >> 24) || (q[3] != 0 && got != p))
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " is " << std::hex << got << ", not " << p;
        }
    return ::testing::AssertionSuccess();
}

/* The first image of the icon that is cx pixels wide. */
const Image* IconImage(const std::vector<Image>& images, LONG cx) {
    // The first match counts: for 32 this is the third image, not the sixth. The result points
    // into the caller's vector and is good only while that vector lives unchanged; it is null when
    // no image has this width.
    for (const Image& img : images)
        if (img.cx == cx) return &img;
    return nullptr;
}

/* The desktop's icons are the icon resource's own images; the sizes it
 * has no image for are its 64 x 64 image at whole-number scales. */
TEST(Png, DesktopIconsAreTheIconsImages) {
    REQUIRE_VIEWER();
    std::vector<Image> images = DecodedIcon();
    ASSERT_EQ(images.size(), 6u);
    const struct {
        int size;
        LONG from;
        int scale;
    } cases[] = {{16, 16, 1}, {32, 32, 1}, {64, 64, 1}, {128, 64, 2}, {256, 64, 4}};
    // In each case size equals from * scale. ShowsScaled checks this too, by the number of bytes
    // the viewer returns.
    for (const auto& c : cases) {
        std::string path =
            BuildPath("icons/hicolor/" + std::to_string(c.size) + "x" + std::to_string(c.size) + "/apps/xmel.png");
        SCOPED_TRACE(path);
        const Image* want = IconImage(images, c.from);
        ASSERT_NE(want, nullptr);
        EXPECT_TRUE(ShowsScaled(ViewerRgba(path), *want, c.scale));
    }
}

/* The scalable icon, drawn by librsvg as desktops draw it, is the 64 x 64
 * image, square pixels and all, at its own size and four times larger. */
TEST(Svg, ScalableIconDrawsThePixelMap) {
    const char* const rsvg = "/usr/bin/rsvg-convert";
    if (access(rsvg, X_OK) != 0) {
        if (::xmeltest::ServicesRequired()) FAIL() << rsvg << " (librsvg2-bin) is missing";
        GTEST_SKIP() << rsvg << " (librsvg2-bin) is not installed";
    }
    REQUIRE_VIEWER();
    std::vector<Image> images = DecodedIcon();
    const Image* want = IconImage(images, 64);
    ASSERT_NE(want, nullptr);
    std::string svg = BuildPath("icons/hicolor/scalable/apps/xmel.svg");
    char dir[] = "/tmp/xmel-svg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Scale 1 asks for 64 x 64 pixels and scale 4 for 256 x 256. The larger drawing shows whether
    // the squares stay sharp when the vector picture is enlarged.
    for (int scale : {1, 4}) {
        SCOPED_TRACE(scale);
        std::string png = std::string(dir) + "/x" + std::to_string(scale) + ".png", side = std::to_string(64 * scale);
        std::string cmd = std::string(rsvg) + " -w " + side + " -h " + side + " -o '" + png + "' '" + svg + "'";
        // Fatal, because a failed run leaves no picture to check.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        EXPECT_TRUE(ShowsScaled(ViewerRgba(png), *want, scale));
        unlink(png.c_str());
    }
    rmdir(dir);
}

/* ---- the resource tool ---- */

/* A mistake in a pixel map stops the build with its place named, and
 * leaves no output behind that a later build could take as up to date. */
TEST(ResourceTool, RefusesBadMapsAndWritesNothing) {
    // Passed to the tool before the faulty map in each run. A tool that wrote each bitmap as soon
    // as it was read would leave good.bmp behind, so its absence shows that nothing is written
    // until all maps are accepted.
    const std::string good = "bitmap good.bmp 2 2 hotspot 0 0\n..\ngG\n";
    struct Case {
        const char* what;
        std::string map;
        const char* message;
    } cases[] = {
        {"unknown key", "bitmap bad.bmp 2 2 hotspot 0 0\n..\nGx\n", "unknown colour key 'x'"},
        {"short row", "bitmap bad.bmp 3 2 hotspot 0 0\n...\nGG\n", "bad.txt:3: row has 2 pixels, want 3"},
        {"missing rows", "bitmap bad.bmp 2 3 hotspot 0 0\n..\n..\n", "map ends early"},
        {"bad header", "bitmap bad.bmp 2 2\n..\n..\n", "want: bitmap NAME"},
        {"icon in a bitmap map", "icon 2 2 hotspot 0 0 display 0 0 table platform\n..\n..\nmask\n##\n--\n",
         "an icon block"},
    };
    char dir[] = "/tmp/xmel-mkres-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    for (const Case& c : cases) {
        // The temporary stream is closed at the end of this statement, so the map is completely on
        // disk before the tool starts.
        std::ofstream(d + "/good.txt") << good;
        std::ofstream(d + "/bad.txt") << c.map;
        // Standard error is joined to standard output because popen passes back only the latter,
        // and the messages may come on either.
        std::string cmd = BuildPath("mkres") + " bitmaps " + d + " " + d + "/good.txt " + d + "/bad.txt 2>&1";
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        // The tool must also fail by its exit status, since that is what stops a build; a message
        // alone would not.
        int status = pclose(f);
        EXPECT_NE(status, 0) << c.what;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        EXPECT_NE(access((d + "/good.bmp").c_str(), F_OK), 0) << c.what;
        EXPECT_NE(access((d + "/bad.bmp").c_str(), F_OK), 0) << c.what;
    }
    std::remove((d + "/good.txt").c_str());
    std::remove((d + "/bad.txt").c_str());
    rmdir(dir);
}

/* ---- the decoders on other and damaged input ---- */

namespace {

// The counterpart of Bytes: it appends fields in the same byte order, so a test can build a file
// that no resource provides.
struct Writer {
    std::vector<BYTE> v;
    void U16(uint32_t x) { v.push_back(BYTE(x)), v.push_back(BYTE(x >> 8)); }
    void U32(uint32_t x) { U16(x & 0xFFFF), U16(x >> 16); }
    void Tag(const char* t) { v.push_back(BYTE(t[0])), v.push_back(BYTE(t[1])); }
    void Bgr(uint32_t rgb) { v.push_back(BYTE(rgb)), v.push_back(BYTE(rgb >> 8)), v.push_back(BYTE(rgb >> 16)); }
    // Appends exactly 26 bytes, with a hotspot of 0, 0. The colour table is left to the caller,
    // and offBits counts from the start of the file, so it must already allow for all headers and
    // tables.
    void Headers(const char* type, uint32_t offBits, int cx, int cy, int bits) {
        Tag(type);
        U32(26);
        U16(0);
        U16(0);
        U32(offBits);
        U32(12);
        U16(uint32_t(cx));
        U16(uint32_t(cy));
        U16(1);
        U16(uint32_t(bits));
    }
};

/* A 2 x 2 icon whose four pixels are the four mask combinations: top row
 * (AND 0, XOR 0) and (AND 1, XOR 0), bottom row (AND 1, XOR 1) and
 * (AND 0, XOR 1).  The colour image is red, green / blue, white. */
std::vector<BYTE> TinyIcon() {
    Writer w;
    w.Tag("BA");
    w.U32(40);
    w.U32(0);
    w.U16(0);
    w.U16(0);
    // The block takes 14 bytes, the mask's headers and 2 colours 32, the colour image's headers
    // and 16 colours 74, together 120. The mask is 4 rows of 4 bytes, which puts the colour data
    // at 136.
    uint32_t offMask = 120, offColor = offMask + 4 * 4;
    w.Headers("CI", offMask, 2, 4, 1);
    w.Bgr(0x000000);
    w.Bgr(0xFFFFFF);
    w.Headers("CI", offColor, 2, 2, 4);
    for (uint32_t rgb : kPlatformRgb) w.Bgr(rgb);
    /* mask rows bottom first: XOR bottom, XOR top, AND bottom, AND top */
    for (BYTE b : {BYTE(0xC0), BYTE(0x00), BYTE(0x80), BYTE(0x40)}) w.v.insert(w.v.end(), {b, 0, 0, 0});
    /* colour rows bottom first: blue (9), white (15); red (12), green (10) */
    w.v.insert(w.v.end(), {0x9F, 0, 0, 0, 0xCA, 0, 0, 0});
    return w.v;
}

}  // namespace

TEST(Decoders, PointerMaskCombinations) {
    std::vector<BYTE> v = TinyIcon();
    std::vector<Image> images;
    ASSERT_TRUE(platform::DecodePointerFile(v.data(), v.size(), &images));
    ASSERT_EQ(images.size(), 1u);
    // Top row first. AND 0 shows the stored colour, here red and white. AND 1 with XOR 0 is
    // transparent, yet the green stays under alpha 0. AND 1 with XOR 1, which would invert the
    // screen, becomes opaque black in place of the stored blue.
    const std::vector<uint32_t> want = {0xFFFF0000u, 0x0000FF00u, 0xFF000000u, 0xFFFFFFFFu};
    EXPECT_EQ(images[0].pixels, want);
}

TEST(Decoders, BitmapsOfOneEightAndTwentyFourBits) {
    /* 3 x 2 pixels each; rows bottom first, padded to 4 bytes. */
    struct Case {
        int bits;
        std::vector<uint32_t> table;
        std::vector<BYTE> rows;
    } cases[] = {
        {1, {0x112233, 0xAABBCC}, {0xA0, 0, 0, 0, 0x40, 0, 0, 0}},
        {8, std::vector<uint32_t>(256, 0), {7, 0, 255, 0, 1, 2, 3, 0}},
        {24, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0}},
    };
    // Only the entries the six pixels refer to are set. Each has its own colour, so a wrong index
    // or a swapped channel cannot give the right picture by chance.
    cases[1].table[0] = 0x000001;
    cases[1].table[1] = 0x000100;
    cases[1].table[2] = 0x010000;
    cases[1].table[3] = 0x020202;
    cases[1].table[7] = 0x070707;
    cases[1].table[255] = 0xFFFFFF;
    // Top row first, while the rows above are bottom first. In the 1-bit case 0x40 is the bits 0,
    // 1, 0 and gives the first three values; 0xA0 is 1, 0, 1 and gives the last three. In the
    // 24-bit case the bytes 10, 11, 12 are blue, green, red, hence 0x0C0B0A.
    const std::vector<uint32_t> want[] = {
        {0xFF112233u, 0xFFAABBCCu, 0xFF112233u, 0xFFAABBCCu, 0xFF112233u, 0xFFAABBCCu},
        {0xFF000100u, 0xFF010000u, 0xFF020202u, 0xFF070707u, 0xFF000001u, 0xFFFFFFFFu},
        {0xFF0C0B0Au, 0xFF0F0E0Du, 0xFF121110u, 0xFF030201u, 0xFF060504u, 0xFF090807u},
    };
    for (size_t i = 0; i < 3; i++) {
        Writer w;
        // Pixels start right behind the table: at 32 for 2 colours, at 794 for 256, and at 26 for
        // 24 bits, where there is no table.
        uint32_t off = 26 + uint32_t(cases[i].table.size()) * 3;
        w.Headers("BM", off, 3, 2, cases[i].bits);
        for (uint32_t rgb : cases[i].table) w.Bgr(rgb);
        w.v.insert(w.v.end(), cases[i].rows.begin(), cases[i].rows.end());
        Image img;
        ASSERT_TRUE(platform::DecodeBitmapFile(w.v.data(), w.v.size(), &img)) << cases[i].bits << " bits";
        EXPECT_EQ(img.pixels, want[i]) << cases[i].bits << " bits";
    }
}

TEST(Decoders, EveryShortenedResourceIsRefused) {
    for (const BitmapCase& bc : Bitmaps()) {
        Bytes b = Resource(RT_BITMAP, bc.id);
        // The pointer stays the same and only the length shrinks, so the decoder must go by the
        // length it is given. The last cut, one byte short, shows that the final row is checked as
        // strictly as the headers.
        for (ULONG n = 0; n < b.cb; n++) {
            Image img;
            // An impossible width as a marker: if it survives, the decoder has not touched the
            // output before it was sure of the whole file.
            img.cx = -7;
            ASSERT_FALSE(platform::DecodeBitmapFile(b.p, n, &img)) << "bitmap " << bc.id << " cut to " << n;
            ASSERT_EQ(img.cx, -7) << "a refused decode leaves the output alone";
        }
    }
    Bytes b = Resource(RT_POINTER, ID_MAINICON);
    for (ULONG n = 0; n < b.cb; n++) {
        // Three entries put in beforehand must still be there after a refusal. For longer cuts the
        // first images are complete, so a decoder that appended each one as it went, or cleared
        // the vector first, would fail.
        std::vector<Image> images(3);
        ASSERT_FALSE(platform::DecodePointerFile(b.p, n, &images)) << "icon cut to " << n;
        ASSERT_EQ(images.size(), 3u);
    }
    // The null cases must be refused as ordinary failures: no data although a length is given, and
    // no place for the result.
    EXPECT_FALSE(platform::DecodeBitmapFile(nullptr, 126, nullptr));
    EXPECT_FALSE(platform::DecodePointerFile(b.p, b.cb, nullptr));
}

TEST(Decoders, DamagedBitmapHeadersAreRefused) {
    // The 20 x 16 picture needs 192 bytes of pixels from offset 74 and ends exactly at 266. With
    // offBits at 87 it would need 279, and a width of 65535 would need 32768 bytes for each row.
    Bytes b = Resource(RT_BITMAP, 20);
    struct Damage {
        const char* what;
        // Where the bytes are written over the good file; numbers are given low byte first. The
        // largest offset, 0xFFFFFFFF, also tries the bounds check itself: added to 192 in 32 bits
        // it wraps round to 191, which looks as if it were inside the file.
        ULONG off;
        std::vector<BYTE> bytes;
    } damages[] = {
        {"type BA", 0, {'B', 'A'}},
        {"cbFix 40", 14, {40, 0, 0, 0}},
        {"2 planes", 22, {2, 0}},
        {"3 bits", 24, {3, 0}},
        {"0 bits", 24, {0, 0}},
        {"width 0", 18, {0, 0}},
        {"height 0", 20, {0, 0}},
        {"width 65535", 18, {0xFF, 0xFF}},
        {"offBits past the end", 10, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"offBits a row short", 10, {75 + 12, 0, 0, 0}},
    };
    for (const Damage& d : damages) {
        // A fresh copy for each case, so that a refusal is due to the one damaged field and not to
        // one left from before.
        std::vector<BYTE> v(b.p, b.p + b.cb);
        std::copy(d.bytes.begin(), d.bytes.end(), v.begin() + long(d.off));
        Image img;
        EXPECT_FALSE(platform::DecodeBitmapFile(v.data(), v.size(), &img)) << d.what;
    }
}

TEST(Decoders, DamagedIconChainsAreRefused) {
    Bytes b = Resource(RT_POINTER, ID_MAINICON);
    struct Damage {
        const char* what;
        // Counts from the start of the file, so 120 + 6 is the link to the next block in the
        // second header block, 14 leads to the mask's headers and 46 to the colour image's. In the
        // sixth block, 600 + 46 + 10 is the offset of the colour data; it is set to 0x1D00 = 7424,
        // just past the last byte.
        ULONG off;
        std::vector<BYTE> bytes;
        // True for one case alone: a first block that ends the chain is a valid file with one
        // image, and the bytes behind it are not an error.
        bool ok;
        size_t images;
    } damages[] = {
        {"first block ends the chain", 6, {0, 0, 0, 0}, true, 1},
        {"second block points at itself", 120 + 6, {120, 0, 0, 0}, false, 0},
        {"third block points back", 240 + 6, {120, 0, 0, 0}, false, 0},
        {"next block past the end", 6, {0, 0x20, 0, 0}, false, 0},
        {"next block inside the data", 6, {0xD0, 0x02, 0, 0}, false, 0},
        {"array type", 120, {'B', 'M'}, false, 0},
        {"mask type", 14, {'I', 'C'}, false, 0},
        {"mask of 4 bits", 14 + 24, {4, 0}, false, 0},
        {"mask of odd height", 14 + 20, {31, 0}, false, 0},
        {"colour width", 46 + 18, {15, 0}, false, 0},
        {"colour data past the end", 600 + 46 + 10, {0, 0x1D, 0, 0}, false, 0},
    };
    for (const Damage& d : damages) {
        std::vector<BYTE> v(b.p, b.p + b.cb);
        std::copy(d.bytes.begin(), d.bytes.end(), v.begin() + long(d.off));
        std::vector<Image> images;
        EXPECT_EQ(platform::DecodePointerFile(v.data(), v.size(), &images), d.ok) << d.what;
        // A refused chain must yield no images at all, even when earlier blocks were good: the
        // third block pointing back comes after two that decode. A link to a block already passed
        // has to be refused, or the walk would not end.
        EXPECT_EQ(images.size(), d.images) << d.what;
    }
}
