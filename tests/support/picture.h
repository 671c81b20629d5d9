/*
 * picture.h - pictures as text maps, the way the indicator's design is
 * written down: one character per pixel, top row first.  On a mismatch
 * the actual and the expected picture are written as PNG files next to
 * the test's log (the current folder, or XMEL_TEST_ARTIFACTS).
 */
#ifndef XMEL_TEST_PICTURE_H
#define XMEL_TEST_PICTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os2def.h"

namespace xmeltest {

/* The indicator for count 42, status 0, button released: 60 x 25, the
 * top row (y 24) first. */
extern const std::vector<std::string> kPicture42;

/* The map character of a pixel colour, '?' for a colour without one. */
char MapChar(uint32_t rgb);
uint32_t MapColor(char c);

/* Rows y = yTop down to yBottom, columns xLeft..xRight, of a framebuffer
 * of cx * cy pixels (top row first), as map lines. */
std::vector<std::string> MapOf(const std::vector<uint32_t>& fb, LONG cx, LONG cy, LONG xLeft, LONG xRight, LONG yBottom,
                               LONG yTop);

/* Where a test leaves the file <name>: XMEL_TEST_ARTIFACTS, or else the
 * build tree's artifacts folder (never the source tree). */
std::string ArtifactPath(const std::string& name);

/* "" when equal; else a readable difference, and both pictures written
 * as <name>.actual.png and <name>.expected.png. */
std::string ComparePicture(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                           const std::string& name);

}  // namespace xmeltest

#endif
