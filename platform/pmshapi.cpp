/*
 * pmshapi.cpp - the profile store on a real file in the platform's binary
 * profile layout.
 *
 * A handle holds the parsed profile: applications in file order, each with
 * its keys in file order.  Names and values read from a file are slices of
 * the file's bytes, shared rather than copied, so a hostile file that
 * points many records at the same long name costs no more memory than its
 * own size.  Every write builds the changed profile as a new list, writes
 * it out compactly and atomically, and only then makes it the handle's
 * contents; a failed write leaves both as they were.
 *
 * The reader trusts nothing in the file: every offset and length is
 * checked against the bytes actually read, in 64-bit arithmetic so that
 * offsets near 2^32 cannot wrap, and a record reached twice (a link loop,
 * or two applications sharing keys) makes the file damaged.
 */
#include "platform/pmshapi.h"
#include "platform/trace.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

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
/* Damaged files kept aside: NAME.damaged, then NAME.damaged.1 to .9.  The
 * oldest copies are kept; once all are taken, a newer damaged file is
 * replaced without a copy. */
constexpr int kMaxDamagedCopies = 10;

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

/* ---- Writing ------------------------------------------------------------ */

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

class FileSink : public Sink {
public:
    explicit FileSink(int fd) : fd_(fd) { buf_.reserve(kChunk); }

    bool Put(const void* pv, size_t cb) override {
        const uint8_t* pb = static_cast<const uint8_t*>(pv);
        while (cb > 0) {
            size_t n = std::min(cb, kChunk - buf_.size());
            buf_.insert(buf_.end(), pb, pb + n);
            pb += n;
            cb -= n;
            if (buf_.size() == kChunk && !Flush()) return false;
        }
        return true;
    }

    bool Flush() {
        size_t done = 0;
        while (done < buf_.size()) {
            ssize_t n = write(fd_, buf_.data() + done, buf_.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += size_t(n);
        }
        buf_.clear();
        return true;
    }

private:
    static constexpr size_t kChunk = 64 * 1024;
    int fd_;
    ByteBuffer buf_;
};

uint64_t KeySize(const Key& key) { return kKeyRecordSize + key.name.len + key.value.len; }

uint64_t AppSize(const App& app) {
    uint64_t cb = kAppRecordSize + app.name.len;
    for (const Key& key : app.keys) cb += KeySize(key);
    return cb;
}

uint64_t ImageSize(const Image& image) {
    uint64_t cb = kHeaderSize;
    for (const App& app : image) cb += AppSize(app);
    return cb;
}

/* The compact layout: header, then each application's record and name
 * followed by its keys, each key's record, name and value.  The caller
 * has checked that the whole fits in 32-bit offsets. */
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

/* ---- Files ---------------------------------------------------------------- */

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* Whether the kernel's rule for links in shared folders (protected
 * symlinks) lets this user follow the link at `path`: not in a sticky
 * folder that everyone may write to, or the link is the user's or the
 * folder owner's.  Resolving links here must not be a way around it. */
bool MayFollow(const std::string& path, const struct stat& stLink) {
    struct stat stFolder;
    if (stat(FolderOf(path).c_str(), &stFolder) != 0) return false;
    bool fShared = (stFolder.st_mode & S_ISVTX) && (stFolder.st_mode & S_IWOTH);
    return !fShared || stLink.st_uid == geteuid() || stLink.st_uid == stFolder.st_uid;
}

/* Follows symbolic links on the last component, so that a write replaces
 * the link's final target and leaves the link itself alone.  Folders on
 * the way are left to the kernel: the temporary file and the rename go
 * through the same path and so land in the same folder.  Returns false
 * (errno set) for a loop or an unreadable link; *pfRefused (with EACCES)
 * for a link the kernel would not follow either. */
bool ResolveLinks(const std::string& path, std::string* pTarget, bool* pfRefused) {
    std::string cur = path;
    *pfRefused = false;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *pTarget = cur;
            return true;
        }
        if (!MayFollow(cur, st)) {
            *pTarget = cur;
            *pfRefused = true;
            errno = EACCES;
            return false;
        }
        std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 2);
        ssize_t n = readlink(cur.c_str(), buf.data(), buf.size());
        if (n < 0) return false;
        if (size_t(n) >= buf.size()) { /* changed under us; try again */
            --hops;
            continue;
        }
        std::string link(buf.data(), size_t(n));
        if (link.empty()) {
            errno = ENOENT;
            return false;
        }
        cur = link[0] == '/' ? link : FolderOf(cur) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SyncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

/* Creates the missing folders of `folder`, each private to the user, as
 * for a configuration folder on a new account. */
bool MakeFolders(const std::string& folder) {
    if (IsFolder(folder)) return true;
    std::string parent = FolderOf(folder);
    if (parent != folder && !MakeFolders(parent)) return false;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    SyncFolder(parent);
    if (IsFolder(folder)) return true;
    errno = ENOTDIR; /* EEXIST from something that is not a folder */
    return false;
}

/* The outcome of writing a profile file, for the one line on stderr. */
struct WriteResult {
    bool ok = false;
    int err = 0;
    const char* step = "";
    bool movedDamaged = false;
    bool droppedDamaged = false; /* every copy was taken: the damaged file was replaced */
    std::string aside;           /* where the damaged file went */
    bool exists = false;         /* EEXIST on a no-replace create */
};

WriteResult Fail(WriteResult r, const char* step) {
    r.ok = false;
    r.err = errno;
    r.step = step;
    return r;
}

/* Renames `from` to `to` unless `to` exists (EEXIST then). */
int RenameNoReplace(const std::string& from, const std::string& to) {
    int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        /* A file system without the flag: a hard link never replaces. */
        rc = link(from.c_str(), to.c_str());
        if (rc == 0) unlink(from.c_str());
    }
    return rc;
}

/* Moves the damaged file to the first free NAME.damaged[.n], never over
 * an earlier copy. */
void MoveDamagedAside(const std::string& target, WriteResult* pr) {
    for (int i = 0; i < kMaxDamagedCopies; ++i) {
        std::string aside = target + ".damaged";
        if (i > 0) aside += "." + std::to_string(i);
        if (RenameNoReplace(target, aside) == 0) {
            pr->movedDamaged = true;
            pr->aside = aside;
            return;
        }
        if (errno != EEXIST) return;
    }
    pr->droppedDamaged = true;
    errno = EEXIST;
}

/* Writes the compact image to a new file beside `target` and renames it
 * into place.  fDamaged first moves the old file aside (MoveDamagedAside);
 * fNoReplace never replaces an existing file (the first create on open);
 * fPrivate makes the file readable by the user alone. */
WriteResult WriteProfileFile(const std::string& target, const Image& image, bool fDamaged, bool fNoReplace,
                             bool fPrivate) {
    WriteResult r;
    std::string folder = FolderOf(target);
    if (ImageSize(image) > kMaxFile) {
        errno = EFBIG;
        return Fail(r, "the profile is too large");
    }
    if (!MakeFolders(folder)) return Fail(r, "cannot create its folder");
    /* A write-protected profile stays as it is, as the user asked. */
    if (access(target.c_str(), F_OK) == 0 && access(target.c_str(), W_OK) != 0)
        return Fail(r, "the file is write-protected");

    /* Fresh randomness for every name: a generator seeded once would give
     * forked children the same names, colliding with each other and with
     * files left behind by a crash. */
    std::random_device random;
    std::string temp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        char szSuffix[24];
        std::snprintf(szSuffix, sizeof szSuffix, ".%08x", unsigned(random()));
        temp = folder + "/." + BaseOf(target) + szSuffix;
        /* 0666 lets the umask decide, as for any new file. */
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Fail(r, "cannot create a file in its folder");

    /* A replaced file keeps its permissions and, where allowed, owner;
     * one that holds a secret is the user's alone. */
    struct stat stOld;
    if (fPrivate) fchmod(fd, 0600);
    if (stat(target.c_str(), &stOld) == 0) {
        fchmod(fd, fPrivate ? stOld.st_mode & 07700 : stOld.st_mode & 07777);
        struct stat stNew;
        if (fstat(fd, &stNew) == 0 && (stNew.st_uid != stOld.st_uid || stNew.st_gid != stOld.st_gid))
            (void)!fchown(fd, stOld.st_uid, stOld.st_gid);
    }

    FileSink sink(fd);
    if (!WriteCompact(image, sink) || !sink.Flush() || fsync(fd) != 0) {
        r = Fail(r, "cannot write it");
        close(fd);
        unlink(temp.c_str());
        return r;
    }
    if (close(fd) != 0) {
        r = Fail(r, "cannot write it");
        unlink(temp.c_str());
        return r;
    }

    if (fDamaged) {
        MoveDamagedAside(target, &r);
        if (!r.movedDamaged && !r.droppedDamaged && errno != ENOENT) {
            r = Fail(r, "cannot move the damaged file aside");
            unlink(temp.c_str());
            return r;
        }
    }

    int rc;
    if (fNoReplace) {
        rc = RenameNoReplace(temp, target);
        if (rc != 0 && errno == EEXIST) r.exists = true;
    } else {
        rc = rename(temp.c_str(), target.c_str());
    }
    if (rc != 0) {
        r = Fail(r, "cannot put the new file in place");
        unlink(temp.c_str());
        return r;
    }
    SyncFolder(folder);
    r.ok = true;
    return r;
}

enum class ReadResult { Sound, Missing, Damaged, Unreadable };

ReadResult ReadProfileFile(const std::string& target, Image* pImage, int* pErr) {
    pImage->clear();
    /* O_NONBLOCK: a FIFO in the profile's place must not hang the open. */
    int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *pErr = errno;
        /* ENOTDIR: a plain file where a folder should be; the write
         * will say so when it tries to create the folder. */
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::Unreadable;
    }
    struct stat st;
    int rcStat = fstat(fd, &st);
    if (rcStat != 0 || !S_ISREG(st.st_mode)) {
        *pErr = rcStat != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        return ReadResult::Unreadable;
    }
    /* Over the cap it is damaged, whatever it holds: not one byte is read. */
    if (uint64_t(st.st_size) > kMaxFile) {
        close(fd);
        return ReadResult::Damaged;
    }
    /* Read straight into the heap: the size is only a hint, the file may
     * grow or shrink while we read (never past the cap), and the stack
     * stays small for callers on a background task's thread. */
    auto bytes = std::make_shared<ByteBuffer>();
    size_t cbHave = 0;
    bytes->resize(size_t(st.st_size) + 1);
    for (;;) {
        if (cbHave == bytes->size()) {
            if (cbHave > kMaxFile) {
                close(fd);
                return ReadResult::Damaged;
            }
            bytes->resize(std::min<size_t>(bytes->size() * 2, kMaxFile + 1));
        }
        ssize_t n = read(fd, bytes->data() + cbHave, bytes->size() - cbHave);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *pErr = errno;
            close(fd);
            return ReadResult::Unreadable;
        }
        if (n == 0) break;
        cbHave += size_t(n);
    }
    close(fd);
    bytes->resize(cbHave);
    Parser parser(std::move(bytes));
    if (!parser.Parse(pImage)) {
        pImage->clear();
        return ReadResult::Damaged;
    }
    return ReadResult::Sound;
}

/* ---- Open profiles -------------------------------------------------------- */

struct Profile {
    std::string path; /* as the caller named it */
    Image image;
    ReadResult state = ReadResult::Sound;
    int readErr = 0;
    bool fMissing = false;  /* there was no file at the open */
    bool fRefused = false;  /* a link the kernel would not follow */
    bool fPrivate = false;  /* writes make the file the user's alone */
    bool fReported = false; /* one line on stderr per handle at most */
};

std::mutex g_lock;
bool g_fCreateOnOpen = true;
std::map<HINI, std::unique_ptr<Profile>> g_profiles;
HINI g_hiniNext = 1;

Profile* Find(HINI hini) {
    auto it = g_profiles.find(hini);
    return it == g_profiles.end() ? nullptr : it->second.get();
}

/* Paths go to the terminal as they are, except control characters, so
 * that the report stays one line. */
std::string Printable(const std::string& s) {
    std::string out = s;
    ReplaceControlChars(out.data());
    return out;
}

void Report(Profile& p, const std::string& line) {
    if (p.fReported) return;
    p.fReported = true;
    std::fprintf(stderr, "xmel: %s\n", line.c_str());
    std::fflush(stderr);
}

/* Makes `next` the profile's contents once it is on disk. */
bool Commit(Profile& p, Image next) {
    std::string path = Printable(p.path);
    if (p.state == ReadResult::Unreadable) {
        Report(p, "cannot save the profile " + path + ": it could not be read (" + std::strerror(p.readErr) +
                      "), so it is left as it is");
        return false;
    }
    std::string target;
    bool fRefused;
    if (!ResolveLinks(p.path, &target, &fRefused)) {
        Report(p, "cannot save the profile " + path + ": " + std::strerror(errno));
        return false;
    }
    bool fDamaged = p.state == ReadResult::Damaged;
    WriteResult r = WriteProfileFile(target, next, fDamaged, false, p.fPrivate);
    std::string aside = Printable(r.aside);
    if (r.droppedDamaged)
        Report(p, "the profile " + path + " was damaged; " + std::to_string(kMaxDamagedCopies) +
                      " damaged copies are kept already, so this one was replaced");
    if (!r.ok) {
        std::string line = "cannot save the profile " + path + ": " + r.step + " (" + std::strerror(r.err) + ")";
        if (r.movedDamaged) line += "; its damaged contents are kept in " + aside;
        Report(p, line);
        if (r.movedDamaged) p.state = ReadResult::Sound;
        return false;
    }
    if (r.movedDamaged)
        Report(p, "the profile " + path + " was damaged; its old contents are kept in " + aside +
                      " and a new profile was written");
    p.state = ReadResult::Sound;
    p.image = std::move(next);
    return true;
}

App* FindApp(Image& image, const Bytes& name) {
    for (App& app : image)
        if (app.name.Equals(name.data(), name.len)) return &app;
    return nullptr;
}

Key* FindKey(App& app, const Bytes& name) {
    for (Key& key : app.keys)
        if (key.name.Equals(name.data(), name.len)) return &key;
    return nullptr;
}

const Key* Lookup(Profile* p, PCSZ pszApp, PCSZ pszKey) {
    if (!p || !pszApp || !pszKey) return nullptr;
    App* app = FindApp(p->image, Bytes::Name(pszApp));
    return app ? FindKey(*app, Bytes::Name(pszKey)) : nullptr;
}

}  // namespace

HINI PrfOpenProfile(HAB, PCSZ pszFileName) {
    if (!pszFileName || !*pszFileName) return NULLHANDLE;
    std::lock_guard<std::mutex> guard(g_lock);
    auto p = std::make_unique<Profile>();
    p->path = pszFileName;

    std::string target;
    if (!ResolveLinks(p->path, &target, &p->fRefused)) {
        p->state = ReadResult::Unreadable;
        p->readErr = errno;
    } else {
        p->state = ReadProfileFile(target, &p->image, &p->readErr);
        /* A missing file in an existing folder is created at once; in a
         * missing folder nothing is created before the first write. */
        if (p->state == ReadResult::Missing) {
            p->state = ReadResult::Sound;
            p->fMissing = true;
            if (g_fCreateOnOpen && IsFolder(FolderOf(target))) {
                WriteResult r = WriteProfileFile(target, Image{}, false, true, false);
                if (!r.ok && r.exists) /* someone else created it meanwhile */
                    p->state = ReadProfileFile(target, &p->image, &p->readErr);
                if (p->state == ReadResult::Missing) p->state = ReadResult::Sound;
            }
        }
    }

    HINI hini = g_hiniNext++;
    g_profiles.emplace(hini, std::move(p));
    return hini;
}

BOOL PrfCloseProfile(HINI hini) {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_profiles.erase(hini) ? TRUE : FALSE;
}

BOOL PrfQueryProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, PVOID pBuffer, PULONG pulBufferLength) {
    if (!pulBufferLength) return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    const Key* key = Lookup(Find(hini), pszApp, pszKey);
    if (!key) {
        *pulBufferLength = 0;
        return FALSE;
    }
    size_t cb = pBuffer ? std::min<size_t>(key->value.len, *pulBufferLength) : 0;
    if (cb > 0) std::memcpy(pBuffer, key->value.data(), cb);
    *pulBufferLength = ULONG(cb);
    return TRUE;
}

BOOL PrfQueryProfileSize(HINI hini, PCSZ pszApp, PCSZ pszKey, PULONG pulReqLen) {
    if (!pulReqLen) return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    const Key* key = Lookup(Find(hini), pszApp, pszKey);
    *pulReqLen = key ? ULONG(key->value.len) : 0;
    return key ? TRUE : FALSE;
}

BOOL PrfWriteProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, const void* pData, ULONG cbDataLen) {
    if (!pszApp || std::strlen(pszApp) >= kMaxName || (pszKey && std::strlen(pszKey) >= kMaxName)) return FALSE;
    if (pData && cbDataLen > PRF_MAXVALUE) return FALSE;
    if (!pszKey && pData) return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    Profile* p = Find(hini);
    if (!p) return FALSE;

    Image next = p->image;
    Bytes appName = Bytes::Name(pszApp);
    App* app = FindApp(next, appName);
    if (!pszKey) {
        if (!app) return TRUE;
        next.erase(next.begin() + (app - next.data()));
        return Commit(*p, std::move(next)) ? TRUE : FALSE;
    }
    Bytes keyName = Bytes::Name(pszKey);
    Key* key = app ? FindKey(*app, keyName) : nullptr;
    if (!pData) {
        if (!key) return TRUE;
        app->keys.erase(app->keys.begin() + (key - app->keys.data()));
        if (app->keys.empty()) next.erase(next.begin() + (app - next.data()));
        return Commit(*p, std::move(next)) ? TRUE : FALSE;
    }
    Bytes value = Bytes::Copy(pData, cbDataLen);
    if (key) {
        key->value = std::move(value);
    } else {
        if (!app) {
            next.push_back(App{std::move(appName), {}});
            app = &next.back();
        }
        app->keys.push_back(Key{std::move(keyName), std::move(value)});
    }
    return Commit(*p, std::move(next)) ? TRUE : FALSE;
}

namespace platform {

ProfileState QueryProfileState(HINI hini, int* pErr) {
    std::lock_guard<std::mutex> guard(g_lock);
    Profile* p = Find(hini);
    if (pErr) *pErr = p ? p->readErr : EBADF;
    if (!p) return ProfileState::Unreadable;
    if (p->fRefused) return ProfileState::RefusedLink;
    switch (p->state) {
    case ReadResult::Damaged:
        return ProfileState::Damaged;
    case ReadResult::Unreadable:
        return ProfileState::Unreadable;
    default:
        return p->fMissing ? ProfileState::Missing : ProfileState::Sound;
    }
}

void SetProfileCreation(bool fCreateOnOpen) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_fCreateOnOpen = fCreateOnOpen;
}

void MarkProfilePrivate(HINI hini) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Profile* p = Find(hini)) p->fPrivate = true;
}

std::string DescribeProfileState(PCSZ pszPath, ProfileState state, int err) {
    std::string path = Printable(pszPath ? pszPath : "");
    switch (state) {
    case ProfileState::Damaged: {
        std::string aside = std::string(pszPath) + ".damaged";
        struct stat st;
        for (int i = 1; i < kMaxDamagedCopies && lstat(aside.c_str(), &st) == 0; ++i)
            aside = std::string(pszPath) + ".damaged." + std::to_string(i);
        return "the profile " + path + " is damaged; kept aside as " + Printable(aside) + " at the next save";
    }
    case ProfileState::Unreadable:
        return "the profile " + path + " cannot be read (" +
               (err == EINVAL ? std::string("not a regular file") : std::strerror(err)) + ")";
    case ProfileState::RefusedLink:
        return "the profile " + path +
               " is a symbolic link of another user in a shared folder; it is not followed (use the file's own path)";
    default:
        return "";
    }
}

bool ProfileImageIsSound(const uint8_t* pb, size_t cb) {
    auto bytes = std::make_shared<const ByteBuffer>(pb, pb + cb);
    Image image;
    return Parser(std::move(bytes)).Parse(&image);
}

bool CompactProfileImage(const uint8_t* pb, size_t cb, std::vector<uint8_t>* pOut) {
    pOut->clear();
    if (cb > kMaxFile) return false;
    auto bytes = std::make_shared<const ByteBuffer>(pb, pb + cb);
    Image image;
    if (!Parser(std::move(bytes)).Parse(&image)) return false;
    MemorySink sink(pOut);
    return WriteCompact(image, sink);
}

}  // namespace platform
