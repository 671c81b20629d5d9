/*
 * profile_fuzz.cpp - libFuzzer target: arbitrary bytes as a profile file,
 * read as the store reads a file it did not write.
 *
 * Promises checked: reading never crashes or leaks; a file read as sound
 * saves as a compact file that is sound itself, reads back to the same
 * compact file, and is never larger than the file it came from (names and
 * values that share bytes are damage, so a small file cannot describe a
 * huge profile).
 */
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "platform/pmshapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool fSound = platform::ProfileImageIsSound(data, size);
    std::vector<uint8_t> compact;
    if (platform::CompactProfileImage(data, size, &compact) != fSound) abort();
    if (!fSound) return 0;
    if (size > 0 && compact.size() > size) abort();
    std::vector<uint8_t> again;
    if (!platform::CompactProfileImage(compact.data(), compact.size(), &again)) abort();
    if (size > 0 && again != compact) abort();
    return 0;
}
