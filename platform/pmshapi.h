/*
 * pmshapi.h - the profile calls: named byte values kept under an
 * application name and a key name in one binary profile (INI) file, in
 * PM's own layout, so that files move between it and us as
 * they are.
 *
 * Threads: meant for the main thread; the registry of open profiles is
 * locked all the same, so a stray call from elsewhere cannot corrupt it.
 * Ownership: PrfOpenProfile reads the whole file into the handle; the
 * handle owns that copy until PrfCloseProfile.
 * When data reaches the disk: every successful PrfWriteProfileData writes
 * the whole profile through at once (temporary file in the same folder,
 * fsync, rename over the old file, fsync of the folder), so a crash never
 * loses an acknowledged write.  A
 * write that could not reach the disk returns FALSE and changes nothing,
 * neither in the handle nor in the file.  PrfCloseProfile has nothing left
 * to flush; after it, everything written is on disk.
 * Several writers, in this process and others: each write reads the file
 * again under an exclusive lock (the lock file ".NAME.lock" beside it),
 * makes its one change to what it finds, replaces the file and releases
 * the lock, so that no writer puts back values another has changed since
 * its open.  The handle then holds what the file holds.
 * Damaged files are never read from and never overwritten: the first
 * write moves them aside to NAME.damaged, or NAME.damaged.1 to .9 when
 * earlier copies are there (never over one; the oldest are kept).  Failures to save are reported
 * once per handle, as one line on standard error.  No display involved:
 * the headless backend changes nothing here.
 */
#ifndef XMEL_PMSHAPI_H
#define XMEL_PMSHAPI_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "os2def.h"

/* The longest value the format can hold (16-bit lengths). */
#define PRF_MAXVALUE 65535

/* Opens the profile file, creating it as an empty profile (a 20-byte
 * header) when it does not exist and its folder does.  When the folder is
 * missing too, nothing is created yet: the profile is empty and the first
 * write creates the folders (mode 0700) and the file.  A symbolic link is
 * followed where the kernel would follow it (not one of another user in a
 * sticky, world-writable folder such as /tmp: such a profile is neither
 * read nor written); writes replace its target and the link stays a link.
 * A file over 16 MiB, or one whose parts overlap, is damaged.  Returns
 * NULLHANDLE only for a NULL or empty name. */
HINI PrfOpenProfile(HAB hab, PCSZ pszFileName);

/* Releases the handle.  FALSE for an unknown handle. */
BOOL PrfCloseProfile(HINI hini);

/* Copies min(value length, *pulBufferLength) bytes of the value to
 * pBuffer (a NULL pBuffer counts as a buffer of 0 bytes), sets
 * *pulBufferLength to the number copied, and returns TRUE when the value
 * exists, also when it is 0 bytes long.  Otherwise the count is 0 and the
 * result FALSE.  Both names are required; name listings are not offered. */
BOOL PrfQueryProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, PVOID pBuffer, PULONG pulBufferLength);

/* Sets *pulReqLen to the value's length; TRUE when the value exists. */
BOOL PrfQueryProfileSize(HINI hini, PCSZ pszApp, PCSZ pszKey, PULONG pulReqLen);

/* Stores cbDataLen bytes under pszApp/pszKey, creating the application and
 * the key at the end of their lists or replacing the value in place.
 * NULL pData deletes the key (and the application with its last key); a
 * NULL pszKey with NULL pData deletes the whole application (data for no
 * key is refused rather than guessed at).  Deleting what is not there
 * succeeds without touching the file.  A value over PRF_MAXVALUE bytes, or
 * a name of 65535 bytes or more, is refused.  TRUE once the file on disk
 * holds the change. */
BOOL PrfWriteProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, const void* pData, ULONG cbDataLen);

namespace platform {

/* What the open found, for callers that must tell the user. */
enum class ProfileState { Sound, Missing, Damaged, Unreadable, RefusedLink };
ProfileState QueryProfileState(HINI hini, int* pErr);
/* One line (without "xmel: ") saying what is wrong with the profile at
 * pszPath in that state; "" for Sound and Missing. */
std::string DescribeProfileState(PCSZ pszPath, ProfileState state, int err);

/* Whether opening a missing profile creates it (the default); a check
 * that must leave the files as they are turns it off. */
void SetProfileCreation(bool fCreateOnOpen);

/* Later writes through the handle leave the file readable and writable by
 * the user alone: it holds a secret. */
void MarkProfilePrivate(HINI hini);

/* What UpdateProfileValue makes of a value. */
enum class ValueUpdate { Leave, Store, Delete };

/* One value changed from what the file holds now, for values that more
 * than one process changes (a set kept under one key): under the writer's
 * lock, `update` is given the value as the file holds it (null when there
 * is none) and says whether to leave it, to
 * store *pNew (at most PRF_MAXVALUE bytes) or to delete the key.  TRUE
 * once the file holds the change, or when it was left. */
BOOL UpdateProfileValue(
    HINI hini, PCSZ pszApp, PCSZ pszKey,
    const std::function<ValueUpdate(const std::vector<uint8_t>* pOld, std::vector<uint8_t>* pNew)>& update);

/* One indicator per profile: the window takes the profile at `pszPath`
 * (its final target, by the canonical path of its folder) for the rest of
 * the process's life.  false, with the line to show (without "xmel: ") in
 * *pRefusal, when another process holds it; nothing is created or changed
 * then.  The hold ends with the process, however it ends.  A profile
 * whose lock cannot be made (its folder cannot be written) is used
 * without it: true. */
bool HoldProfile(PCSZ pszPath, std::string* pRefusal);

/* true when the bytes form a profile this store reads (an empty or
 * header-only image included); false for every kind of damage.  For
 * fuzzing and for checking files written elsewhere. */
bool ProfileImageIsSound(const uint8_t* pb, size_t cb);

/* The compact file a save would write for the profile in these bytes;
 * false (and nothing) when they are damaged.  For fuzzing. */
bool CompactProfileImage(const uint8_t* pb, size_t cb, std::vector<uint8_t>* pOut);

/* ---- For tests only ---------------------------------------------------- */
/* Called by every save once the new file is on disk, just before it is
 * renamed over the old one, with the writer's lock held: a test makes a
 * writer slow there.  Null removes it. */
void SetProfileRenameHook(std::function<void()> hook);

}  // namespace platform

#endif
