/*
 * prffile.cpp - profile files on disk: links, folders, the whole-file
 * read and the atomic replace.
 */
#include "platform/prffile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace platform::prf {

namespace {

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

void SyncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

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

std::function<void()> g_beforeRename;

}  // namespace

void SetBeforeRenameHook(std::function<void()> hook) { g_beforeRename = std::move(hook); }

std::string BaseOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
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

    if (g_beforeRename) g_beforeRename();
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
    if (!ParseImage(std::move(bytes), pImage)) {
        pImage->clear();
        return ReadResult::Damaged;
    }
    return ReadResult::Sound;
}

}  // namespace platform::prf
