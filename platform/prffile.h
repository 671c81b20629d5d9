/*
 * prffile.h - profile files on disk: following a profile's links, reading
 * a file whole, and replacing it atomically (temporary file in the same
 * folder, fsync, rename), with a damaged file moved aside first.  Used by
 * the profile store (pmshapi.cpp).  Not for use outside platform/.
 */
#ifndef XMEL_PRFFILE_H
#define XMEL_PRFFILE_H

#include <functional>
#include <string>

#include "platform/prfimage.h"

namespace platform::prf {

/* Damaged files kept aside: NAME.damaged, then NAME.damaged.1 to .9.  The
 * oldest copies are kept; once all are taken, a newer damaged file is
 * replaced without a copy. */
constexpr int kMaxDamagedCopies = 10;

std::string FolderOf(const std::string& path);
std::string BaseOf(const std::string& path);
bool IsFolder(const std::string& path);

/* Creates the missing folders of `folder`, each private to the user, as
 * for a configuration folder on a new account.  false (errno set) when
 * one cannot be made. */
bool MakeFolders(const std::string& folder);

/* Follows symbolic links on the last component, so that a write replaces
 * the link's final target and leaves the link itself alone.  Folders on
 * the way are left to the kernel: the temporary file and the rename go
 * through the same path and so land in the same folder.  Returns false
 * (errno set) for a loop or an unreadable link; *pfRefused (with EACCES)
 * for a link the kernel would not follow either. */
bool ResolveLinks(const std::string& path, std::string* pTarget, bool* pfRefused);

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

/* Writes the compact image to a new file beside `target` and renames it
 * into place.  fDamaged first moves the old file aside (MoveDamagedAside);
 * fNoReplace never replaces an existing file (the first create on open);
 * fPrivate makes the file readable by the user alone. */
WriteResult WriteProfileFile(const std::string& target, const Image& image, bool fDamaged, bool fNoReplace,
                             bool fPrivate);

enum class ReadResult { Sound, Missing, Damaged, Unreadable };

ReadResult ReadProfileFile(const std::string& target, Image* pImage, int* pErr);

/* For tests: called by every write once the new file is on disk, just
 * before it is renamed into place (null: nothing). */
void SetBeforeRenameHook(std::function<void()> hook);

}  // namespace platform::prf

#endif
