/*
 * mkres.cpp - the build's resource tool.
 *
 * The indicator's bitmaps and the icon are kept in resources/ as pixel
 * maps in plain text, one character per pixel, so that a reviewer can
 * read every pixel in a diff.  This tool turns them into the binary files
 * the program carries (bitmap files of PM's first version and
 * one pointer file), writes PNG copies of the icon for the desktop, and
 * turns any binary file into a C++ byte array for linking into the
 * program.  It runs on the build host only.
 *
 *   mkres bitmaps OUTDIR MAP.txt...         one .bmp per "bitmap" block
 *   mkres pointer OUT.ptr MAP.txt...        one pointer file, images in order
 *   mkres png PTRFILE SIZE OUT.png          the first image of SIZE x SIZE, or
 *                                           the largest that a whole-number
 *                                           scale makes that size
 *   mkres svg PTRFILE SIZE OUT.svg          the first image of SIZE x SIZE as
 *                                           one square per pixel, to scale
 *   mkres embed OUT.cpp TYPE:ID:FILE...     byte arrays and their table
 *
 * Map files hold blocks; between blocks, blank lines and lines starting
 * with '#' are comments.  A block is a header line followed by exactly
 * its rows, the top row first:
 *
 *   bitmap NAME CX CY hotspot X Y
 *   icon CX CY hotspot X Y display CXD CYD table platform|second
 *
 * An icon block has CY colour rows, a line "mask", then CY mask rows in
 * which '#' shows the colour image (AND bit 0) and '-' is transparent
 * (AND bit 1).  The colour keys name colours; each table maps them to its
 * own index (see kPlatformKeys and kSecondKeys).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/bitmap.h"

namespace {

struct Rgb {
    BYTE r, g, b;
};

/* PM's 16-colour order, used by all bitmaps and most icon images. */
const Rgb kPlatformTable[16] = {
    {0, 0, 0},     {0, 0, 128},     {0, 128, 0},     {0, 128, 128},   {128, 0, 0}, {128, 0, 128},
    {128, 128, 0}, {128, 128, 128}, {204, 204, 204}, {0, 0, 255},     {0, 255, 0}, {0, 255, 255},
    {255, 0, 0},   {255, 0, 255},   {255, 255, 0},   {255, 255, 255},
};

/* The table of the icon's 64 x 64 image and its 640 x 480 image. */
const Rgb kSecondTable[16] = {
    {0, 0, 0},     {255, 255, 255}, {0, 0, 255},  {255, 0, 0},     {255, 0, 255}, {0, 255, 0},
    {0, 255, 255}, {255, 255, 0},   {64, 64, 64}, {0, 0, 128},     {128, 0, 0},   {128, 0, 128},
    {0, 128, 0},   {0, 128, 128},   {120, 52, 0}, {192, 192, 192},
};

/* The mask's two colours. */
const Rgb kMaskTable[2] = {{0, 0, 0}, {255, 255, 255}};

struct Key {
    char ch;
    BYTE index;
};

/* Keys of the platform table. */
const Key kPlatformKeys[] = {
    {'.', 0}, {'g', 2}, {'r', 4}, {'d', 7}, {'p', 8}, {'G', 10}, {'R', 12}, {'y', 14}, {'+', 15},
};

/* The same keys in the second table.  It has no 204 or 128 gray: pale
 * gray becomes its light gray (192) and dark gray its dark gray (64). */
const Key kSecondKeys[] = {
    {'.', 0}, {'+', 1}, {'R', 3}, {'G', 5}, {'y', 7}, {'d', 8}, {'r', 10}, {'g', 12}, {'p', 15},
};

struct Map {
    std::string name;
    int cx = 0, cy = 0, xHot = 0, yHot = 0;
    int cxDisplay = 0, cyDisplay = 0;
    bool second = false;
    std::vector<std::string> rows; /* colour, top row first */
    std::vector<std::string> mask; /* icons only */
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    std::fprintf(stderr, "mkres: %s: %s\n", where.c_str(), what.c_str());
    std::exit(1);
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

class MapReader {
public:
    explicit MapReader(const std::string& path) : path_(path), in_(path) {
        if (!in_) Fail(path, "cannot open");
    }

    /* The next header line, skipping comments; false at the end. */
    bool Header(std::string* line) {
        std::string s;
        while (Next(&s)) {
            if (s.empty() || s[0] == '#') continue;
            *line = s;
            return true;
        }
        return false;
    }

    std::vector<std::string> Rows(int cx, int cy) {
        std::vector<std::string> rows;
        for (int i = 0; i < cy; i++) {
            std::string s;
            if (!Next(&s)) Fail(Where(), "map ends early");
            if (int(s.size()) != cx)
                Fail(Where(), "row has " + std::to_string(s.size()) + " pixels, want " + std::to_string(cx));
            rows.push_back(s);
        }
        return rows;
    }

    bool Next(std::string* s) {
        if (!std::getline(in_, *s)) return false;
        line_++;
        *s = Trim(*s);
        return true;
    }

    std::string Where() const { return path_ + ":" + std::to_string(line_); }

private:
    std::string path_;
    std::ifstream in_;
    int line_ = 0;
};

std::vector<Map> ReadMaps(const std::string& path) {
    MapReader rd(path);
    std::vector<Map> maps;
    std::string line;
    while (rd.Header(&line)) {
        std::istringstream ss(line);
        std::string kind, w1, w2, w3, table;
        Map m;
        ss >> kind;
        if (kind == "bitmap") {
            ss >> m.name >> m.cx >> m.cy >> w1 >> m.xHot >> m.yHot;
            if (!ss || w1 != "hotspot") Fail(rd.Where(), "want: bitmap NAME CX CY hotspot X Y");
        } else if (kind == "icon") {
            ss >> m.cx >> m.cy >> w1 >> m.xHot >> m.yHot >> w2 >> m.cxDisplay >> m.cyDisplay >> w3 >> table;
            if (!ss || w1 != "hotspot" || w2 != "display" || w3 != "table" ||
                (table != "platform" && table != "second"))
                Fail(rd.Where(), "want: icon CX CY hotspot X Y display CXD CYD table platform|second");
            m.second = table == "second";
        } else {
            Fail(rd.Where(), "unknown block '" + kind + "'");
        }
        if (m.cx <= 0 || m.cy <= 0 || m.cx > 256 || m.cy > 256) Fail(rd.Where(), "bad size");
        m.rows = rd.Rows(m.cx, m.cy);
        if (kind == "icon") {
            std::string s;
            if (!rd.Next(&s) || s != "mask") Fail(rd.Where(), "want the line 'mask' after the colour rows");
            m.mask = rd.Rows(m.cx, m.cy);
            for (const std::string& row : m.mask)
                if (row.find_first_not_of("#-") != std::string::npos) Fail(path, "mask rows hold only '#' and '-'");
        }
        maps.push_back(std::move(m));
    }
    return maps;
}

BYTE IndexOf(char ch, bool second, const std::string& where) {
    for (const Key& k : second ? kSecondKeys : kPlatformKeys)
        if (k.ch == ch) return k.index;
    Fail(where, std::string("unknown colour key '") + ch + "'");
}

/* ---- binary output ---- */

void Put16(std::vector<BYTE>* v, uint32_t x) {
    v->push_back(BYTE(x));
    v->push_back(BYTE(x >> 8));
}

void Put32(std::vector<BYTE>* v, uint32_t x) {
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}

void PutTag(std::vector<BYTE>* v, const char* two) {
    v->push_back(BYTE(two[0]));
    v->push_back(BYTE(two[1]));
}

/* File header and first-version info header: 26 bytes. */
void PutHeaders(std::vector<BYTE>* v, const char* type, int xHot, int yHot, uint32_t offBits, int cx, int cy,
                int cBitCount) {
    PutTag(v, type);
    Put32(v, 26);
    Put16(v, uint32_t(xHot));
    Put16(v, uint32_t(yHot));
    Put32(v, offBits);
    Put32(v, 12);
    Put16(v, uint32_t(cx));
    Put16(v, uint32_t(cy));
    Put16(v, 1);
    Put16(v, uint32_t(cBitCount));
}

void PutTable(std::vector<BYTE>* v, const Rgb* table, int n) {
    for (int i = 0; i < n; i++) {
        v->push_back(table[i].b);
        v->push_back(table[i].g);
        v->push_back(table[i].r);
    }
}

uint32_t Stride(int cx, int cBitCount) { return uint32_t((cx * cBitCount + 31) / 32 * 4); }

/* 4-bit rows, bottom row first, the left pixel in the high nibble. */
void PutColorRows(std::vector<BYTE>* v, const Map& m, const std::string& where) {
    uint32_t stride = Stride(m.cx, 4);
    for (int row = m.cy - 1; row >= 0; row--) {
        std::vector<BYTE> line(stride, 0);
        for (int x = 0; x < m.cx; x++) {
            BYTE ix = IndexOf(m.rows[size_t(row)][size_t(x)], m.second,
                              where + ", row " + std::to_string(row + 1) + " column " + std::to_string(x + 1));
            line[size_t(x / 2)] |= BYTE(x % 2 ? ix : ix << 4);
        }
        v->insert(v->end(), line.begin(), line.end());
    }
}

/* The mask of twice the height: XOR rows (all 0) first, then AND rows. */
void PutMaskRows(std::vector<BYTE>* v, const Map& m) {
    uint32_t stride = Stride(m.cx, 1);
    v->insert(v->end(), size_t(stride) * size_t(m.cy), 0);
    for (int row = m.cy - 1; row >= 0; row--) {
        std::vector<BYTE> line(stride, 0);
        for (int x = 0; x < m.cx; x++)
            if (m.mask[size_t(row)][size_t(x)] == '-') line[size_t(x / 8)] |= BYTE(0x80 >> (x % 8));
        v->insert(v->end(), line.begin(), line.end());
    }
}

/* Through a temporary file, so that a failed run leaves no half-written
 * output for the build to take as up to date. */
void WriteFile(const std::string& path, const std::vector<BYTE>& v) {
    std::string tmp = path + ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
    out.close();
    if (!out || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        Fail(path, "cannot write");
    }
}

std::vector<BYTE> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(path, "cannot open");
    std::vector<BYTE> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return v;
}

/* ---- commands ---- */

int Bitmaps(const std::string& outdir, int argc, char** argv) {
    /* Every map is read and converted before the first file is written. */
    std::vector<std::pair<std::string, std::vector<BYTE>>> files;
    for (int i = 0; i < argc; i++) {
        for (const Map& m : ReadMaps(argv[i])) {
            if (!m.mask.empty()) Fail(argv[i], "an icon block in a bitmap map");
            std::vector<BYTE> v;
            PutHeaders(&v, "BM", m.xHot, m.yHot, 74, m.cx, m.cy, 4);
            PutTable(&v, kPlatformTable, 16);
            PutColorRows(&v, m, std::string(argv[i]) + ": " + m.name);
            files.emplace_back(outdir + "/" + m.name, std::move(v));
        }
    }
    for (const auto& f : files) WriteFile(f.first, f.second);
    return 0;
}

int Pointer(const std::string& out, int argc, char** argv) {
    std::vector<Map> images;
    for (int i = 0; i < argc; i++)
        for (Map& m : ReadMaps(argv[i])) {
            if (m.mask.empty()) Fail(argv[i], "a bitmap block in an icon map");
            m.name = argv[i];
            images.push_back(std::move(m));
        }
    if (images.empty()) Fail(out, "no images");

    /* All header blocks first, then each image's mask and colour data. */
    constexpr uint32_t kBlock = 14 + (26 + 2 * 3) + (26 + 16 * 3);
    static_assert(kBlock == 120, "one array header block");
    std::vector<BYTE> head, data;
    uint32_t offData = uint32_t(images.size()) * kBlock;
    for (size_t i = 0; i < images.size(); i++) {
        const Map& m = images[i];
        uint32_t offMask = offData + uint32_t(data.size());
        PutMaskRows(&data, m);
        uint32_t offColor = offData + uint32_t(data.size());
        PutColorRows(&data, m, m.name);

        PutTag(&head, "BA");
        Put32(&head, 40);
        Put32(&head, i + 1 < images.size() ? uint32_t(i + 1) * kBlock : 0);
        Put16(&head, uint32_t(m.cxDisplay));
        Put16(&head, uint32_t(m.cyDisplay));
        PutHeaders(&head, "CI", m.xHot, m.yHot, offMask, m.cx, m.cy * 2, 1);
        PutTable(&head, kMaskTable, 2);
        PutHeaders(&head, "CI", m.xHot, m.yHot, offColor, m.cx, m.cy, 4);
        PutTable(&head, m.second ? kSecondTable : kPlatformTable, 16);
        if (head.size() != (i + 1) * kBlock) Fail(out, "header block has the wrong size");
    }
    head.insert(head.end(), data.begin(), data.end());
    WriteFile(out, head);
    return 0;
}

std::vector<platform::Image> Icons(const std::string& ptr) {
    std::vector<BYTE> v = ReadFile(ptr);
    std::vector<platform::Image> images;
    if (!platform::DecodePointerFile(v.data(), v.size(), &images)) Fail(ptr, "not a pointer file");
    return images;
}

/* The first square image whose side divides size, the largest of them
 * (the most detail), drawn `size / cx` times larger, each pixel a
 * square: the desktop gets the pixel art, never a blurred copy. */
int Png(const std::string& ptr, int size, const std::string& out) {
    std::vector<platform::Image> images = Icons(ptr);
    const platform::Image* best = nullptr;
    for (const platform::Image& img : images)
        if (img.cx == img.cy && img.cx > 0 && size % img.cx == 0 && (best == nullptr || img.cx > best->cx)) best = &img;
    if (best == nullptr) Fail(ptr, "no image of " + std::to_string(size) + " x " + std::to_string(size) + " or a part");
    int scale = size / int(best->cx);
    platform::Image big;
    big.cx = big.cy = size;
    big.pixels.resize(size_t(size) * size_t(size));
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++)
            big.pixels[size_t(y) * size_t(size) + size_t(x)] =
                best->pixels[size_t(y / scale) * size_t(best->cx) + size_t(x / scale)];
    if (!platform::WritePng(big, out.c_str())) Fail(out, "cannot write");
    return 0;
}

/* The opaque pixels as rectangles on a grid of one unit per pixel: a run
 * of equal pixels in a row, grown downwards while the rows below repeat
 * it.  crispEdges keeps the squares sharp at any scale. */
int Svg(const std::string& ptr, int size, const std::string& out) {
    std::vector<platform::Image> images = Icons(ptr);
    const platform::Image* img = nullptr;
    for (const platform::Image& i : images)
        if (img == nullptr && i.cx == size && i.cy == size) img = &i;
    if (img == nullptr) Fail(ptr, "no image of " + std::to_string(size) + " x " + std::to_string(size));
    struct Rect {
        int x, y, w, h;
        uint32_t colour;
    };
    std::vector<Rect> rects;
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size;) {
            uint32_t p = img->pixels[size_t(y) * size_t(size) + size_t(x)];
            int run = 1;
            while (x + run < size && img->pixels[size_t(y) * size_t(size) + size_t(x + run)] == p) run++;
            if (p >> 24) {
                bool grown = false;
                for (Rect& r : rects)
                    if (!grown && r.x == x && r.w == run && r.colour == p && r.y + r.h == y) {
                        r.h++;
                        grown = true;
                    }
                if (!grown) rects.push_back({x, y, run, 1, p});
            }
            x += run;
        }
    }
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<!-- Written by mkres at build time from the icon's " << size << " x " << size << " pixel map. -->\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << size << "\" height=\"" << size << "\" viewBox=\"0 0 "
        << size << " " << size << "\" shape-rendering=\"crispEdges\">\n";
    for (const Rect& r : rects) {
        char colour[8];
        std::snprintf(colour, sizeof colour, "#%06x", unsigned(r.colour & 0xFFFFFF));
        svg << "<rect x=\"" << r.x << "\" y=\"" << r.y << "\" width=\"" << r.w << "\" height=\"" << r.h << "\" fill=\""
            << colour << "\"/>\n";
    }
    svg << "</svg>\n";
    std::string s = svg.str();
    WriteFile(out, std::vector<BYTE>(s.begin(), s.end()));
    return 0;
}

int Embed(const std::string& out, int argc, char** argv) {
    std::ostringstream src;
    src << "/* Written by mkres at build time from the generated resource files. */\n"
           "#include \"resources/resdata.h\"\n\n"
           "namespace {\n";
    std::ostringstream table;
    for (int i = 0; i < argc; i++) {
        unsigned long type = 0, id = 0;
        int used = 0;
        if (std::sscanf(argv[i], "%lu:%lu:%n", &type, &id, &used) != 2 || used == 0) Fail(argv[i], "want TYPE:ID:FILE");
        std::vector<BYTE> v = ReadFile(argv[i] + used);
        if (v.empty()) Fail(argv[i] + used, "empty file");
        src << "/* " << (argv[i] + used) << " */\nconst BYTE abRes" << i << "[" << v.size() << "] = {";
        for (size_t k = 0; k < v.size(); k++) src << (k % 16 ? " " : "\n    ") << unsigned(v[k]) << ",";
        src << "\n};\n";
        table << "    {" << type << ", " << id << ", abRes" << i << ", " << v.size() << "},\n";
    }
    src << "}  // namespace\n\n"
           "const RESDATA aResData[] = {\n"
        << table.str() << "};\nconst ULONG cResData = sizeof aResData / sizeof aResData[0];\n";
    std::string s = src.str();
    WriteFile(out, std::vector<BYTE>(s.begin(), s.end()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "bitmaps" && argc >= 4) return Bitmaps(argv[2], argc - 3, argv + 3);
    if (cmd == "pointer" && argc >= 4) return Pointer(argv[2], argc - 3, argv + 3);
    if (cmd == "png" && argc == 5) return Png(argv[2], std::atoi(argv[3]), argv[4]);
    if (cmd == "svg" && argc == 5) return Svg(argv[2], std::atoi(argv[3]), argv[4]);
    if (cmd == "embed" && argc >= 4) return Embed(argv[2], argc - 3, argv + 3);
    std::fprintf(stderr,
                 "usage: mkres bitmaps OUTDIR MAP...\n"
                 "       mkres pointer OUT.ptr MAP...\n"
                 "       mkres png PTRFILE SIZE OUT.png\n"
                 "       mkres svg PTRFILE SIZE OUT.svg\n"
                 "       mkres embed OUT.cpp TYPE:ID:FILE...\n");
    return 2;
}
