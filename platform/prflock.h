/*
 * prflock.h - the locks of a profile: one indicator per profile for the
 * window's life, and one writer at a time for each read-modify-write.
 *
 * Both live in one lock file beside the profile's final target (after its
 * links, in the folder's canonical path): ".NAME.lock", never replaced,
 * so that its locks survive every atomic replacement of the profile
 * itself (a lock on the profile's own inode would be lost at the first
 * rename over it).  Byte 0 is the indicator's, byte 1 the writer's, both
 * POSIX record locks: the kernel drops them when the process ends, so a
 * crash never leaves a stale lock, and the holder's process id can be
 * asked for.  One descriptor per lock file and process is kept open while
 * any lock on it is held, because closing any descriptor of a file drops
 * every record lock the process holds on it.
 *
 * Where the lock file cannot be made (a read-only folder, which no save
 * could write either), the profile is used without the lock.
 */
#ifndef XMEL_PRFLOCK_H
#define XMEL_PRFLOCK_H

#include <sys/types.h>

#include <string>

namespace platform::prf {

/* The lock file of the profile whose final target is `target`; "" when
 * its folder does not exist. */
std::string LockPathOf(const std::string& target);

/* The writer's lock on the profile at `target`, held while the object
 * lives; waits for another process's writer to finish.  Makes the
 * missing folders first (as the write would); holds nothing when the lock
 * file cannot be made. */
class WriterLock {
public:
    explicit WriterLock(const std::string& target);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    std::string lockPath_;
    bool held_ = false;
};

enum class IndicatorHold { Held, InUse, NoLock };

/* Takes the indicator's lock on the profile at `target` for the rest of
 * the process's life, without waiting.  InUse, with the holder's process
 * id in *pHolder (0 when it is out of this process's sight), when another
 * process holds it; NoLock when the lock file cannot be made or locked
 * (the profile is then used without it).  Makes the missing folders
 * first, as the window's first save would. */
IndicatorHold HoldIndicator(const std::string& target, pid_t* pHolder);

}  // namespace platform::prf

#endif
