/*
 * profile_image.h - profile files built by hand for tests: little-endian
 * patching, whole-file read and write, and an independent writer of the
 * compact layout to compare the store's output with.  Kept apart from the
 * store's own code on purpose, so that a mistake there is not repeated
 * here.
 */
#ifndef XMEL_TESTS_PROFILE_IMAGE_H
#define XMEL_TESTS_PROFILE_IMAGE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace xmeltest {

using ByteVec = std::vector<uint8_t>;

struct ProfileKey {
    std::string name;
    ByteVec value;
};

struct ProfileApp {
    std::string name;
    std::vector<ProfileKey> keys;
};

/* The compact file of these applications and keys, in this order. */
ByteVec CompactProfile(const std::vector<ProfileApp>& apps);

void PutU32(ByteVec& b, size_t off, uint32_t v);
void PutU16(ByteVec& b, size_t off, uint16_t v);
/* Copies the text and, with fZero, its terminating zero byte. */
void PutText(ByteVec& b, size_t off, const std::string& s, bool fZero = true);

/* Whole-file helpers; ReadBytes gives an empty vector for a missing file
 * and sets *pfExists when given. */
ByteVec ReadBytes(const std::string& path, bool* pfExists = nullptr);
void WriteBytes(const std::string& path, const ByteVec& b);

/* n bytes of a pattern that differs per seed, for values. */
ByteVec Pattern(size_t n, unsigned seed);

}  // namespace xmeltest

#endif
