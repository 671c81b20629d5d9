/*
 * profile_image.cpp - hand-built profile files for tests (see the header).
 * The compact writer lays records out in one straight pass, remembering
 * where each "next" link has to be patched, which is a different way from
 * the store's, so the two can check each other.
 */
#include "support/profile_image.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace xmeltest {

// Builds profile files byte by byte, reads and writes them whole, and makes repeatable filler
// data. The Put helpers store little-endian numbers and text at an offset and grow the buffer when
// it is too short. CompactProfile uses them to append records and to patch each link once the
// position of the next record is known.
void PutU32(ByteVec& b, size_t off, uint32_t v) {
    if (b.size() < off + 4) b.resize(off + 4);
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

void PutU16(ByteVec& b, size_t off, uint16_t v) {
    if (b.size() < off + 2) b.resize(off + 2);
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

void PutText(ByteVec& b, size_t off, const std::string& s, bool fZero) {
    size_t n = s.size() + (fZero ? 1 : 0);
    if (b.size() < off + n) b.resize(off + n);
    for (size_t i = 0; i < s.size(); ++i) b[off + i] = uint8_t(s[i]);
    if (fZero) b[off + s.size()] = 0;
}

// For application "A" with key "K" and a one-byte value: the application record is at 20, its name
// at 40, the key record at 42, its name at 66, the value at 68, and the size field gets 69.
ByteVec CompactProfile(const std::vector<ProfileApp>& apps) {
    ByteVec b(20, 0);
    PutU32(b, 0, 0xFFFFFFFFu);
    // A link that is never patched stays 0 and so ends its chain; with no applications the file is
    // just the 20-byte header.
    size_t linkToFill = 4; /* header's first-application field */
    for (const ProfileApp& app : apps) {
        size_t rec = b.size();
        PutU32(b, linkToFill, uint32_t(rec));
        size_t cbName = app.name.size() + 1;
        b.resize(rec + 20, 0);
        PutU16(b, rec + 12, uint16_t(cbName));
        PutU16(b, rec + 14, uint16_t(cbName));
        PutU32(b, rec + 16, uint32_t(rec + 20));
        PutText(b, rec + 20, app.name);
        linkToFill = rec; /* this record's next field */
        size_t keyLink = rec + 4;
        for (const ProfileKey& key : app.keys) {
            size_t k = b.size();
            PutU32(b, keyLink, uint32_t(k));
            size_t cbKey = key.name.size() + 1;
            b.resize(k + 24, 0);
            PutU16(b, k + 8, uint16_t(cbKey));
            PutU16(b, k + 10, uint16_t(cbKey));
            PutU32(b, k + 12, uint32_t(k + 24));
            PutText(b, k + 24, key.name);
            PutU16(b, k + 16, uint16_t(key.value.size()));
            PutU16(b, k + 18, uint16_t(key.value.size()));
            // Must equal the buffer's size at this point, because the value is appended at the
            // end. No zero is added to the value.
            PutU32(b, k + 20, uint32_t(k + 24 + cbKey));
            b.insert(b.end(), key.value.begin(), key.value.end());
            keyLink = k;
        }
    }
    PutU32(b, 8, uint32_t(b.size()));
    return b;
}

ByteVec ReadBytes(const std::string& path, bool* pfExists) {
    std::ifstream in(path, std::ios::binary);
    // Tells a file that cannot be opened from an empty one, as both give an empty result.
    if (pfExists) *pfExists = bool(in);
    if (!in) return {};
    return ByteVec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const ByteVec& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    // A failed open is caught here too, since writing to an unopened stream sets its error state.
    if (!out) throw std::runtime_error("cannot write test file " + path);
}

ByteVec Pattern(size_t n, unsigned seed) {
    ByteVec b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of such a generator repeat after a short cycle.
        // Seed 0 starts with x = 1 and gives 198 first.
        b[i] = uint8_t(x >> 16);
    }
    return b;
}

}  // namespace xmeltest
