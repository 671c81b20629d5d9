/*
 * prfimage.cpp - the binary profile layout: reading a file's bytes into a
 * profile in memory, and writing a profile out compactly.
 *
 * The reader trusts nothing in the file: every offset and length is
 * checked against the bytes actually read, in 64-bit arithmetic so that
 * offsets near 2^32 cannot wrap, and a record reached twice (a link loop,
 * or two applications sharing keys) makes the file damaged.
 */
#include "platform/prfimage.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace platform::prf {

namespace {

/* ---- Reading ------------------------------------------------------------ */

class Parser {
public:
    explicit Parser(Store store) : store_(std::move(store)), pb_(store_->data()), cb_(store_->size()) {}

    /* false when the bytes are damaged in any way. */
    bool Parse(Image* pImage) {
        pImage->clear();
        if (cb_ == 0) return true;
        if (cb_ < kHeaderSize || U32(0) != kSignature || U32(8) > cb_) return false;
        uint64_t cbCompact = kHeaderSize;
        for (uint32_t offApp = U32(4); offApp != 0; offApp = U32(offApp)) {
            if (!Visit(offApp, kAppRecordSize)) return false;
            App app;
            if (!ReadName(offApp + 12, &app.name)) return false;
            Claim(offApp, kAppRecordSize);
            cbCompact += kAppRecordSize + app.name.len;
            for (uint32_t offKey = U32(offApp + 4); offKey != 0; offKey = U32(offKey)) {
                if (!Visit(offKey, kKeyRecordSize)) return false;
                Key key;
                if (!ReadName(offKey + 8, &key.name)) return false;
                Claim(offKey, kKeyRecordSize);
                uint16_t cbValue = U16(offKey + 16);
                uint32_t offValue = U32(offKey + 20);
                if (cbValue != U16(offKey + 18) || !Inside(offValue, cbValue)) return false;
                Claim(offValue, cbValue);
                key.value = Bytes{store_, offValue, cbValue};
                cbCompact += kKeyRecordSize + key.name.len + cbValue;
                app.keys.push_back(std::move(key));
            }
            pImage->push_back(std::move(app));
        }
        /* Records, names and values that share bytes would let a small
         * file describe a huge profile (one long name under every key):
         * in a file this store or the platform wrote, nothing overlaps. */
        return cbCompact <= kMaxFile && !Overlaps();
    }

private:
    bool Inside(uint64_t off, uint64_t cb) const { return off <= cb_ && cb <= cb_ - off; }

    /* Callers check Inside first. */
    uint32_t U32(size_t off) const {
        return uint32_t(pb_[off]) | uint32_t(pb_[off + 1]) << 8 | uint32_t(pb_[off + 2]) << 16 |
               uint32_t(pb_[off + 3]) << 24;
    }
    uint16_t U16(size_t off) const { return uint16_t(pb_[off] | pb_[off + 1] << 8); }

    /* The bytes [off, off + cb) belong to one part of the file. */
    void Claim(uint64_t off, uint64_t cb) {
        if (cb > 0) claimed_.emplace_back(off, off + cb);
    }

    bool Overlaps() {
        claimed_.emplace_back(0, kHeaderSize);
        std::sort(claimed_.begin(), claimed_.end());
        for (size_t i = 1; i < claimed_.size(); ++i)
            if (claimed_[i].first < claimed_[i - 1].second) return true;
        return false;
    }

    /* A record must lie inside the file and be reached only once. */
    bool Visit(uint32_t off, size_t cb) { return Inside(off, cb) && seen_.insert(off).second; }

    /* The length pair and offset at `at` (inside a visited record). */
    bool ReadName(size_t at, Bytes* pName) {
        uint16_t cb = U16(at);
        uint32_t off = U32(at + 4);
        if (cb == 0 || cb != U16(at + 2) || !Inside(off, cb) || pb_[off + cb - 1] != 0) return false;
        *pName = Bytes{store_, off, cb};
        Claim(off, cb);
        return true;
    }

    Store store_;
    const uint8_t* pb_;
    size_t cb_;
    std::unordered_set<uint32_t> seen_;
    std::vector<std::pair<uint64_t, uint64_t>> claimed_;
};

uint64_t KeySize(const Key& key) { return kKeyRecordSize + key.name.len + key.value.len; }

uint64_t AppSize(const App& app) {
    uint64_t cb = kAppRecordSize + app.name.len;
    for (const Key& key : app.keys) cb += KeySize(key);
    return cb;
}

}  // namespace

bool ParseImage(Store store, Image* pImage) { return Parser(std::move(store)).Parse(pImage); }

uint64_t ImageSize(const Image& image) {
    uint64_t cb = kHeaderSize;
    for (const App& app : image) cb += AppSize(app);
    return cb;
}

bool WriteCompact(const Image& image, Sink& sink) {
    uint64_t cbTotal = ImageSize(image);
    bool ok = sink.PutU32(kSignature) && sink.PutU32(image.empty() ? 0 : kHeaderSize) && sink.PutU32(cbTotal) &&
              sink.PutU32(0) && sink.PutU32(0);
    uint64_t pos = kHeaderSize;
    for (size_t i = 0; ok && i < image.size(); ++i) {
        const App& app = image[i];
        uint64_t offEnd = pos + AppSize(app);
        uint64_t offKeys = pos + kAppRecordSize + app.name.len;
        ok = sink.PutU32(i + 1 < image.size() ? offEnd : 0) && sink.PutU32(app.keys.empty() ? 0 : offKeys) &&
             sink.PutU32(0) && sink.PutU16Pair(app.name.len) && sink.PutU32(pos + kAppRecordSize) &&
             sink.PutBytes(app.name);
        pos = offKeys;
        for (size_t k = 0; ok && k < app.keys.size(); ++k) {
            const Key& key = app.keys[k];
            uint64_t offName = pos + kKeyRecordSize;
            ok = sink.PutU32(k + 1 < app.keys.size() ? pos + KeySize(key) : 0) && sink.PutU32(0) &&
                 sink.PutU16Pair(key.name.len) && sink.PutU32(offName) && sink.PutU16Pair(key.value.len) &&
                 sink.PutU32(offName + key.name.len) && sink.PutBytes(key.name) && sink.PutBytes(key.value);
            pos += KeySize(key);
        }
    }
    return ok;
}

}  // namespace platform::prf
