/*
 * dossecret.cpp - the calls of dossecret.h on Linux: prctl, setrlimit,
 * madvise.
 */
#include "platform/dossecret.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XMEL_SANITIZED 1
#endif

void DosProtectSecrets(void) {
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_CORE, &rl);
#ifndef XMEL_SANITIZED
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void DosExcludeFromDump(const void* pv, size_t cb) {
    if (!pv || cb == 0) return;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t start = reinterpret_cast<uintptr_t>(pv) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(pv) + cb + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTDUMP);
}
