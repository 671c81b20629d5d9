/*
 * doscalls.cpp - module loading, thread start and the time of day.
 *
 * A module name such as "mciapi" is found as libmciapi.so next to the
 * executable (the build tree), then in <libdir>/xmel below the prefix the
 * executable was installed to, then in the configured <libdir>/xmel.
 * XMEL_MODULE_PATH, when set, names the one folder to look in instead (for
 * tests and for running from unusual places).
 *
 * Background tasks are detached POSIX threads with the stack size they
 * ask for.  Sanitizer builds give every thread more room, because the
 * sanitizers keep their own records on the stack.
 */
#include "platform/doscalls.h"

#include "platform/clock.h"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string ExecutableDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string{} : p.substr(0, slash);
}

std::vector<std::string> ModuleCandidates(const std::string& file) {
    std::vector<std::string> out;
    const char* dir = std::getenv("XMEL_MODULE_PATH");
    if (dir && *dir) {
        out.push_back(std::string(dir) + "/" + file);
        return out;
    }
    std::string exe = ExecutableDir();
    if (!exe.empty()) {
        out.push_back(exe + "/" + file);
        size_t slash = exe.rfind('/');
        if (slash != std::string::npos) out.push_back(exe.substr(0, slash) + "/" XMEL_LIBDIR_REL "/xmel/" + file);
    }
    out.push_back(std::string(XMEL_LIBDIR "/xmel/") + file);
    return out;
}

struct ThreadStart {
    void (*pfn)(void*);
    void* arg;
};

void* ThreadMain(void* p) {
    ThreadStart ts = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    ts.pfn(ts.arg);
    return nullptr;
}

}  // namespace

APIRET DosLoadModule(PSZ pszName, ULONG cbName, PCSZ pszModname, PHMODULE phmod) {
    if (!pszModname || !phmod) return ERROR_INVALID_PARAMETER;
    *phmod = NULLHANDLE;
    std::string file = std::string("lib") + pszModname + ".so";
    for (const std::string& path : ModuleCandidates(file)) {
        if (access(path.c_str(), R_OK) != 0) continue;
        /* Functions are bound when first called: the display module
         * brings FLTK and the X libraries, whose thousands of entries
         * would otherwise all be looked up before the window can open.
         * The modules are built and installed with the program, and the
         * install tests load each with every symbol bound at once. */
        void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (h) {
            *phmod = reinterpret_cast<HMODULE>(h);
            return NO_ERROR;
        }
    }
    /* The caller's buffer names what failed to load. */
    if (pszName && cbName > 0) {
        std::strncpy(pszName, pszModname, cbName - 1);
        pszName[cbName - 1] = '\0';
    }
    return ERROR_MOD_NOT_FOUND;
}

APIRET DosSearchModule(PCSZ pszModname, PSZ pszPath, ULONG cbPath) {
    if (!pszModname || !pszPath || cbPath == 0) return ERROR_INVALID_PARAMETER;
    for (const std::string& path : ModuleCandidates(std::string("lib") + pszModname + ".so")) {
        if (access(path.c_str(), R_OK) != 0) continue;
        if (path.size() >= cbPath) break;
        std::memcpy(pszPath, path.c_str(), path.size() + 1);
        return NO_ERROR;
    }
    pszPath[0] = '\0';
    return ERROR_MOD_NOT_FOUND;
}

APIRET DosQueryProcAddr(HMODULE hmod, ULONG, PCSZ pszName, void** ppfn) {
    if (!hmod || !pszName || !ppfn) return ERROR_INVALID_PARAMETER;
    *ppfn = dlsym(reinterpret_cast<void*>(hmod), pszName);
    return *ppfn ? NO_ERROR : ERROR_PROC_NOT_FOUND;
}

APIRET DosGetDateTime(PDATETIME pdt) {
    if (pdt == nullptr) return ERROR_INVALID_PARAMETER;
    int64_t ms = platform::GetClock().WallMs();
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return ERROR_INVALID_PARAMETER;
    pdt->hours = static_cast<UCHAR>(tm.tm_hour);
    pdt->minutes = static_cast<UCHAR>(tm.tm_min);
    pdt->seconds = static_cast<UCHAR>(tm.tm_sec);
    pdt->hundredths = static_cast<UCHAR>(ms % 1000 / 10);
    pdt->day = static_cast<UCHAR>(tm.tm_mday);
    pdt->month = static_cast<UCHAR>(tm.tm_mon + 1);
    pdt->year = static_cast<USHORT>(tm.tm_year + 1900);
    pdt->timezone = static_cast<SHORT>(-tm.tm_gmtoff / 60);
    pdt->weekday = static_cast<UCHAR>(tm.tm_wday);
    return NO_ERROR;
}

void* DosStartWaitedThread(void (*pfn)(void*), unsigned cbStack, void* arg) {
    if (!pfn) return nullptr;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return nullptr;
    pthread_attr_setstacksize(&attr, DosEffectiveStackSize(cbStack));
    auto* ts = new ThreadStart{pfn, arg};
    auto* pt = new pthread_t;
    int rc = pthread_create(pt, &attr, ThreadMain, ts);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete ts;
        delete pt;
        return nullptr;
    }
    return pt;
}

void DosWaitThreadEnd(void* pThread) {
    auto* pt = static_cast<pthread_t*>(pThread);
    if (!pt) return;
    pthread_join(*pt, nullptr);
    delete pt;
}

unsigned DosEffectiveStackSize(unsigned cbRequested) {
    size_t cb = cbRequested;
#ifdef XMEL_SANITIZER_BUILD
    /* AddressSanitizer's redzones multiply what a frame needs, and
     * ThreadSanitizer keeps about 800 KB of its own per-thread state on
     * the thread's stack (measured); give both a generous fixed room. */
    cb = std::max<size_t>(cb * 32, 2u << 20);
#endif
    size_t min = static_cast<size_t>(PTHREAD_STACK_MIN);
    if (cb < min) cb = min;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) cb = (cb + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    return static_cast<unsigned>(cb);
}

TID _beginthread(void (*pfn)(void*), void*, unsigned cbStack, void* arg) {
    if (!pfn) return static_cast<TID>(-1);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return static_cast<TID>(-1);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, DosEffectiveStackSize(cbStack));
    auto* ts = new ThreadStart{pfn, arg};
    pthread_t t;
    int rc = pthread_create(&t, &attr, ThreadMain, ts);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete ts;
        return static_cast<TID>(-1);
    }
    static unsigned long counter = 1;
    return static_cast<TID>(__atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
}
