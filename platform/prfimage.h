/*
 * prfimage.h - the binary profile (INI) layout: a profile in memory, the
 * reader that checks every offset of a file's bytes, and the writer of the
 * compact layout.  Shared by the profile files (prffile.cpp) and the
 * profile store (pmshapi.cpp).  Not for use outside platform/.
 */
#ifndef XMEL_PRFIMAGE_H
#define XMEL_PRFIMAGE_H

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::prf {

/* ---- The profile in memory --------------------------------------------- */

/* Profiles may hold a password (an old record): every buffer that held
 * the file's bytes, or bytes on their way to it, is wiped before the heap
 * takes it back, so that no copy lingers in freed memory. */
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) {
        explicit_bzero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const {
        return true;
    }
};

using ByteBuffer = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using Store = std::shared_ptr<const ByteBuffer>;

/* A run of bytes inside a shared store: a name (zero byte included) or a
 * value. */
struct Bytes {
    Store store;
    size_t off = 0;
    size_t len = 0;

    const uint8_t* data() const { return store ? store->data() + off : nullptr; }
    bool Equals(const uint8_t* pb, size_t cb) const {
        return len == cb && (cb == 0 || std::memcmp(data(), pb, cb) == 0);
    }
    static Bytes Copy(const void* pv, size_t cb) {
        const uint8_t* pb = static_cast<const uint8_t*>(pv);
        return Bytes{std::make_shared<const ByteBuffer>(pb, pb + cb), 0, cb};
    }
    /* A C string as a stored name: its bytes and the terminating zero. */
    static Bytes Name(const char* psz) { return Copy(psz, std::strlen(psz) + 1); }
};

struct Key {
    Bytes name;
    Bytes value;
};

struct App {
    Bytes name;
    std::vector<Key> keys;
};

using Image = std::vector<App>;

/* Sizes of the fixed parts of the layout. */
constexpr size_t kHeaderSize = 20;
constexpr size_t kAppRecordSize = 20;
constexpr size_t kKeyRecordSize = 24;
constexpr uint32_t kSignature = 0xFFFFFFFFu;
constexpr size_t kMaxName = 65535; /* zero byte included */
/* A real profile is a few kilobytes; the format could describe 4 GiB.  A
 * file over this is damaged and never read, and no save grows past it. */
constexpr uint64_t kMaxFile = 16u * 1024 * 1024;

/* false when the bytes are damaged in any way. */
bool ParseImage(Store store, Image* pImage);

/* Where the compact image goes: memory or a file, in pieces. */
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool Put(const void* pv, size_t cb) = 0;

    bool PutU32(uint64_t v) {
        uint8_t ab[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return Put(ab, sizeof ab);
    }
    bool PutU16Pair(size_t v) {
        uint8_t ab[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v), uint8_t(v >> 8)};
        return Put(ab, sizeof ab);
    }
    bool PutBytes(const Bytes& b) { return b.len == 0 || Put(b.data(), b.len); }
};

class MemorySink : public Sink {
public:
    explicit MemorySink(std::vector<uint8_t>* pOut) : out_(pOut) {}
    bool Put(const void* pv, size_t cb) override {
        const uint8_t* pb = static_cast<const uint8_t*>(pv);
        out_->insert(out_->end(), pb, pb + cb);
        return true;
    }

private:
    std::vector<uint8_t>* out_;
};

uint64_t ImageSize(const Image& image);

/* The compact layout: header, then each application's record and name
 * followed by its keys, each key's record, name and value.  The caller
 * has checked that the whole fits in 32-bit offsets. */
bool WriteCompact(const Image& image, Sink& sink);

}  // namespace platform::prf

#endif
