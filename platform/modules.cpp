/*
 * modules.cpp - loading the TLS and keystore modules on first use,
 * and the calls of tls.h and keystore.h that forward to them.
 *
 * A missing module is a failed TLS handshake (the check reports code 2)
 * or an unreachable store, never a crash.
 */
#include "platform/modules.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/doscalls.h"
#include "platform/keystore.h"
#include "platform/notify.h"
#include "platform/tls.h"
#include "platform/trace.h"

namespace {

const void* Load(PCSZ pszModule, PCSZ pszEntry) {
    CHAR szFailure[256];
    HMODULE hmod = NULLHANDLE;
    void* pfn = nullptr;
    dlerror();
    if (DosLoadModule(szFailure, sizeof szFailure, pszModule, &hmod) != NO_ERROR ||
        DosQueryProcAddr(hmod, 0, pszEntry, &pfn) != NO_ERROR) {
        /* A module that was found but failed to load says why. */
        const char* why = dlerror();
        Warn("the module lib%s.so cannot be loaded%s%s%s; is xMEL installed whole?", pszModule, why ? " (" : "",
             why ? why : "", why ? ")" : "");
        return nullptr;
    }
    using Entry = const void* (*)();
    return reinterpret_cast<Entry>(pfn)();
}

}  // namespace

const XMELTLSAPI* TlsModule(void) {
    static const XMELTLSAPI* api = static_cast<const XMELTLSAPI*>(Load(XMEL_TLS_MODULE, XMEL_TLS_ENTRY));
    return api;
}

/* Where the process speaks to the session bus through GIO already (the
 * keystore's libsecret does), the notifications share that connection
 * and add little; else they go through libdbus, which costs less than
 * GIO's D-Bus (also where GMime has mapped GIO without using it). */
const XMELNOTIFYAPI* NotifyModule(void) {
    static const XMELNOTIFYAPI* api = [] {
        void* h = dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (h) dlclose(h);
        return static_cast<const XMELNOTIFYAPI*>(
            Load(h ? XMEL_NOTIFY_GIO_MODULE : XMEL_NOTIFY_MODULE, XMEL_NOTIFY_ENTRY));
    }();
    return api;
}

const XMELKSAPI* KsModule(void) {
    static const XMELKSAPI* api = static_cast<const XMELKSAPI*>(Load(XMEL_KS_MODULE, XMEL_KS_ENTRY));
    return api;
}

namespace platform {

const Backend* X11Module(void) {
    static const Backend* backend = static_cast<const Backend*>(Load(XMEL_X11_MODULE, XMEL_X11_ENTRY));
    return backend;
}

}  // namespace platform

namespace tls {

void* Connect(int s, PCSZ pszHostName, const sockaddr* psaPeer, uint64_t msDeadline) {
    const XMELTLSAPI* api = TlsModule();
    return api ? api->Connect(s, pszHostName, psaPeer, msDeadline) : nullptr;
}
int Send(void* session, const void* pv, size_t cb, uint64_t msDeadline) {
    return TlsModule()->Send(session, pv, cb, msDeadline);
}
long Recv(void* session, void* pv, size_t cb, uint64_t msDeadline) {
    return TlsModule()->Recv(session, pv, cb, msDeadline);
}
void Close(void* session) { TlsModule()->Close(session); }
bool Pending(void* session) { return TlsModule()->Pending(session); }
void* ConnectPinned(int s, PCSZ pszHostName, const sockaddr* psaPeer, uint64_t msDeadline, PCSZ pszPin) {
    const XMELTLSAPI* api = TlsModule();
    return api ? api->ConnectPinned(s, pszHostName, psaPeer, msDeadline, pszPin) : nullptr;
}
bool Describe(void* session, char* pszText, size_t cb) { return TlsModule()->Describe(session, pszText, cb); }
void SetTestClock(uint64_t (*pfnMs)(void)) {
    if (const XMELTLSAPI* api = TlsModule()) api->SetTestClock(pfnMs);
}

}  // namespace tls

ULONG KsFetchPassword(PCSZ pszProfilePath, PSZ pszBuffer, ULONG cbBuffer) {
    if (pszBuffer && cbBuffer) pszBuffer[0] = '\0';
    const XMELKSAPI* api = KsModule();
    return api ? api->Fetch(pszProfilePath, pszBuffer, cbBuffer) : KS_UNAVAILABLE;
}
ULONG KsStorePassword(PCSZ pszProfilePath, PCSZ pszPassword) {
    const XMELKSAPI* api = KsModule();
    return api ? api->Store(pszProfilePath, pszPassword) : KS_UNAVAILABLE;
}
ULONG KsRemovePassword(PCSZ pszProfilePath) {
    const XMELKSAPI* api = KsModule();
    return api ? api->Remove(pszProfilePath) : KS_UNAVAILABLE;
}
void KsSetTimeout(ULONG ulMs) {
    if (const XMELKSAPI* api = KsModule()) api->SetTimeout(ulMs);
}

/* No notification service at the first try: said once, then no more
 * tries. */
static std::atomic<bool> fNoNotifyService{false};

BOOL NotifyShow(PCSZ pszSummary, PCSZ pszBody, void (*pfnDefault)(void)) {
    CHAR szWhy[256] = "";
    if (fNoNotifyService.load()) return FALSE;
    const XMELNOTIFYAPI* api = NotifyModule();
    if (!api) return FALSE;
    int iShown = api->Show(pszSummary, pszBody, pfnDefault, szWhy, sizeof szWhy);
    if (iShown == 1 && !fNoNotifyService.exchange(true))
        Warn("no notification service answers on the session bus (%s); new mail shows without notifications", szWhy);
    return iShown == 0;
}

void NotifyForgetFailure(void) { fNoNotifyService.store(false); }
