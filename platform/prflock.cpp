/*
 * prflock.cpp - the lock file beside a profile and its two record locks.
 */
#include "platform/prflock.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/prffile.h"

namespace platform::prf {

namespace {

constexpr off_t kIndicatorByte = 0;
constexpr off_t kWriterByte = 1;

/* The descriptor of each lock file this process holds a lock on, and how
 * many locks it holds there. */
struct OpenLockFile {
    int fd = -1;
    int holds = 0;
};

std::mutex g_mutex;
std::map<std::string, OpenLockFile> g_open;

/* The descriptor of the lock file at `path`, opened (and created) on the
 * first hold; -1 (errno set) when it cannot be. */
int Acquire(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    OpenLockFile& f = g_open[path];
    if (f.fd < 0) {
        /* 0666 lets the umask decide, as for the profile; never through a
         * link, never a FIFO or a device. */
        f.fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        struct stat st;
        if (f.fd >= 0 && (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(f.fd);
            f.fd = -1;
            errno = EINVAL;
        }
        if (f.fd < 0) {
            int err = errno;
            g_open.erase(path);
            errno = err;
            return -1;
        }
    }
    f.holds++;
    return f.fd;
}

void Release(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_open.find(path);
    if (it == g_open.end() || --it->second.holds > 0) return;
    close(it->second.fd);
    g_open.erase(it);
}

int DescriptorOf(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_open.find(path);
    return it == g_open.end() ? -1 : it->second.fd;
}

bool SetLock(int fd, off_t byte, short type, bool fWait) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, fWait ? F_SETLKW : F_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

/* The process holding `byte` against a write lock of ours: its id, 0 when
 * it lies outside this process's sight (another PID namespace), -1 when
 * nobody holds it (any more). */
pid_t HolderOf(int fd, off_t byte) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return -1;
    return fl.l_pid;
}

/* The lock file of `target` after making its missing folders; "" when
 * the profile could not be saved there anyway. */
std::string PrepareLockPath(const std::string& target) {
    if (!MakeFolders(FolderOf(target))) return "";
    return LockPathOf(target);
}

}  // namespace

std::string LockPathOf(const std::string& target) {
    char szFolder[PATH_MAX];
    if (!realpath(FolderOf(target).c_str(), szFolder)) return "";
    std::string folder = szFolder;
    return (folder == "/" ? "" : folder) + "/." + BaseOf(target) + ".lock";
}

WriterLock::WriterLock(const std::string& target) {
    /* A write-protected profile is refused by the write itself; no lock
     * file is made for it. */
    if (access(target.c_str(), F_OK) == 0 && access(target.c_str(), W_OK) != 0) return;
    lockPath_ = PrepareLockPath(target);
    int fd = lockPath_.empty() ? -1 : Acquire(lockPath_);
    held_ = fd >= 0 && SetLock(fd, kWriterByte, F_WRLCK, true);
    if (fd >= 0 && !held_) Release(lockPath_);
}

WriterLock::~WriterLock() {
    if (!held_) return;
    SetLock(DescriptorOf(lockPath_), kWriterByte, F_UNLCK, false);
    Release(lockPath_);
}

IndicatorHold HoldIndicator(const std::string& target, pid_t* pHolder) {
    *pHolder = -1;
    std::string lockPath = PrepareLockPath(target);
    int fd = lockPath.empty() ? -1 : Acquire(lockPath);
    if (fd < 0) return IndicatorHold::NoLock;
    /* A holder that ends between the two calls leaves the byte free:
     * then try again. */
    for (int tries = 0; tries < 10; ++tries) {
        if (SetLock(fd, kIndicatorByte, F_WRLCK, false)) return IndicatorHold::Held; /* kept for life */
        if (errno != EAGAIN && errno != EACCES) break;
        *pHolder = HolderOf(fd, kIndicatorByte);
        if (*pHolder >= 0) {
            Release(lockPath);
            return IndicatorHold::InUse;
        }
    }
    Release(lockPath);
    return IndicatorHold::NoLock;
}

}  // namespace platform::prf
