/*
 * picture.cpp - text maps of pictures and their comparison.
 */
#include "support/picture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "platform/bitmap.h"

namespace xmeltest {

namespace {
struct Key {
    char c;
    uint32_t rgb;
};
const Key kKeys[] = {
    {'.', 0x000000}, {'p', 0xCCCCCC}, {'d', 0x808080}, {'+', 0xFFFFFF}, {'y', 0xFFFF00},
    {'G', 0x00FF00}, {'g', 0x008000}, {'R', 0xFF0000}, {'r', 0x800000},
};

void WriteMap(const std::vector<std::string>& map, const std::string& path) {
    platform::Image img;
    img.cy = static_cast<LONG>(map.size());
    img.cx = map.empty() ? 0 : static_cast<LONG>(map[0].size());
    for (const std::string& row : map)
        for (LONG x = 0; x < img.cx; ++x)
            img.pixels.push_back(0xFF000000u | MapColor(x < (LONG)row.size() ? row[x] : '?'));
    platform::WritePng(img, path.c_str());
}
}  // namespace

/* The picture for count 42, status 0, button released, top row (y 24)
 * first. */
const std::vector<std::string> kPicture42 = {
    "ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp.",
    "pdddddddddddddddddddddddddddddddddddddddddddddddddddddddddd.",
    "pdd........................pdd.++++++++++++++++++++++++.pdd.",
    "pdd........................pdd.+++++++++++++++++++++++d.pdd.",
    "pdd........................pdd.++ppppppppppppppppppppdd.pdd.",
    "pdd........................pdd.++ppppppppppppppppppppdd.pdd.",
    "pdd...g.....g...gGGGGG.....pdd.++ppppppppppppppppppppdd.pdd.",
    "pdd...Gg...gG....gGGGgG....pdd.++pp................ppdd.pdd.",
    "pdd...GG...GG........GG....pdd.++pp.+y+y+y+y+y+y+y.ppdd.pdd.",
    "pdd...GG...GG........GG....pdd.++pp..+y+y+y+y+y+y..ppdd.pdd.",
    "pdd...Gg...gG........gG....pdd.++pp.+.+y+y+y+y+y.y.ppdd.pdd.",
    "pdd...gGGGGGg....GGGGGg....pdd.++pp.y+.+y+y+y+y.y+.ppdd.pdd.",
    "pdd....gGGGgG...GgGGGg.....pdd.++pp.+y+.+y+y+y.++y.ppdd.pdd.",
    "pdd........GG...GG.........pdd.++pp.y+.+.+y+y.y.y+.ppdd.pdd.",
    "pdd........GG...GG.........pdd.++pp.+.+y+....y+y.y.ppdd.pdd.",
    "pdd........GG...GG.........pdd.++pp.d+y+y+y+y+y+yd.ppdd.pdd.",
    "pdd........GG...GgGGGg.....pdd.++pp................ppdd.pdd.",
    "pdd.........g....GGGGGg....pdd.++ppppppppppppppppppppdd.pdd.",
    "pdd........................pdd.++ppppppppppppppppppppdd.pdd.",
    "pdd........................pdd.++ppppppppppppppppppppdd.pdd.",
    "pdd........................pdd.++dddddddddddddddddddddd.pdd.",
    "pdd........................pdd.+ddddddddddddddddddddddd.pdd.",
    "pddppppppppppppppppppppppppppppppppppppppppppppppppppppppdd.",
    "pdddddddddddddddddddddddddddddddddddddddddddddddddddddddpdd.",
    "............................................................",
};

char MapChar(uint32_t rgb) {
    for (const Key& k : kKeys)
        if (k.rgb == (rgb & 0xFFFFFF)) return k.c;
    return '?';
}

uint32_t MapColor(char c) {
    for (const Key& k : kKeys)
        if (k.c == c) return k.rgb;
    return 0xFF00FF;
}

std::vector<std::string> MapOf(const std::vector<uint32_t>& fb, LONG cx, LONG cy, LONG xLeft, LONG xRight, LONG yBottom,
                               LONG yTop) {
    std::vector<std::string> out;
    for (LONG y = yTop; y >= yBottom; --y) {
        std::string row;
        for (LONG x = xLeft; x <= xRight; ++x) {
            size_t i = static_cast<size_t>(cy - 1 - y) * static_cast<size_t>(cx) + static_cast<size_t>(x);
            row += (x >= 0 && x < cx && y >= 0 && y < cy && i < fb.size()) ? MapChar(fb[i]) : '?';
        }
        out.push_back(row);
    }
    return out;
}

std::string ArtifactPath(const std::string& name) {
    const char* dir = std::getenv("XMEL_TEST_ARTIFACTS");
    std::string folder = dir && *dir ? dir : std::string(XMEL_BUILD_DIR) + "/artifacts";
    mkdir(folder.c_str(), 0755);
    return folder + "/" + name;
}

std::string ComparePicture(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                           const std::string& name) {
    if (expected == actual) return "";
    std::ostringstream os;
    os << "picture " << name << " differs\nexpected:\n";
    for (const auto& r : expected) os << "  " << r << "\n";
    os << "actual:\n";
    for (const auto& r : actual) os << "  " << r << "\n";
    std::string base = ArtifactPath(name);
    WriteMap(expected, base + ".expected.png");
    WriteMap(actual, base + ".actual.png");
    os << "written: " << base << ".expected.png, " << base << ".actual.png\n";
    return os.str();
}

}  // namespace xmeltest
