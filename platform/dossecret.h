/*
 * dossecret.h - keeping the mailbox password out of places it does not
 * belong: core dumps and freed memory.
 *
 * Threads: any.  DosProtectSecrets belongs at the very start of the
 * process, before any password is read.
 */
#ifndef XMEL_DOSSECRET_H
#define XMEL_DOSSECRET_H

#include <cstddef>

#include "os2def.h"

/* No core dump of this process, whatever the shell's limit: the process
 * is not dumpable (which also keeps other processes of the user from
 * attaching to it) and its core size limit is 0.  Builds with a
 * sanitizer keep the process dumpable, since the leak checker attaches to
 * its own process; the core limit is 0 there too. */
void DosProtectSecrets(void);

/* The pages that hold these bytes are left out of any dump that is made
 * all the same (MADV_DONTDUMP).  Whole pages: neighbours go with them. */
void DosExcludeFromDump(const void* pv, size_t cb);

#endif
