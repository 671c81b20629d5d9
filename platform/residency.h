/*
 * residency.h - giving back the resident pages of library code that a
 * long-running process has stopped running: the code of OpenSSL between
 * checks, and of what SDL left loaded after a sound.
 *
 * The pages of a library's read-only segments (its code and constants)
 * are never written, so the process can let go of them at any time: they
 * stay in the page cache, shared with every other program, and come back
 * without a read from the disk when the process runs that code again
 * (the kernel does the same under memory pressure).  Writable segments,
 * which hold the library's relocated data, are left alone.  Header-only,
 * because the TLS module and the program each need it.
 *
 * Any thread; harmless while another thread runs the same code.
 */
#ifndef XMEL_RESIDENCY_H
#define XMEL_RESIDENCY_H

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace platform {

/* The base name of a loaded object, as dl_iterate_phdr names it. */
inline const char* ObjectName(const dl_phdr_info* info) {
    const char* slash = std::strrchr(info->dlpi_name, '/');
    return slash ? slash + 1 : info->dlpi_name;
}

/* Drops the whole pages of the read-only segments of every loaded object
 * for which pick(base name) is true from the resident set. */
template <class Pick>
void DropCodePages(Pick pick) {
    auto step = [](dl_phdr_info* info, size_t, void* data) -> int {
        if (!info->dlpi_name[0] || !(*static_cast<Pick*>(data))(ObjectName(info))) return 0;
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; i++) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
            uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) / page * page;
            uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) / page * page;
            if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
        }
        return 0;
    };
    dl_iterate_phdr(step, &pick);
}

}  // namespace platform

#endif
