/*
 * modules.h - the heavy parts of the platform layer that live in modules
 * of their own beside the program, loaded on first use: the X11 display
 * backend (FLTK and the X libraries) as "xmelx11", the TLS client
 * (OpenSSL) as "xmeltls", the keystore (libsecret with GLib)
 * as "xmelkeystore" and the notifications as "xmelnotify" (libdbus) or
 * "xmelnotifygio" (GIO, for a process whose keystore speaks to the bus
 * through GIO already).  A check from the command line maps no display
 * library, a user who polls plain POP3 with the password in a profile
 * never maps OpenSSL or GLib; everybody else maps each only when it is
 * first needed.  Each module exports one table of entry points.
 */
#ifndef XMEL_MODULES_H
#define XMEL_MODULES_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "os2def.h"

struct XMELTLSAPI {
    void* (*Connect)(int s, PCSZ pszHostName, const sockaddr* psaPeer, uint64_t msDeadline);
    int (*Send)(void* session, const void* pv, size_t cb, uint64_t msDeadline);
    long (*Recv)(void* session, void* pv, size_t cb, uint64_t msDeadline);
    void (*Close)(void* session);
    void (*SetTestClock)(uint64_t (*pfnMs)(void));
    bool (*Pending)(void* session);
    void* (*ConnectPinned)(int s, PCSZ pszHostName, const sockaddr* psaPeer, uint64_t msDeadline, PCSZ pszPin);
    bool (*Describe)(void* session, char* pszText, size_t cb);
};

struct XMELKSAPI {
    ULONG (*Fetch)(PCSZ pszProfilePath, PSZ pszBuffer, ULONG cbBuffer);
    ULONG (*Store)(PCSZ pszProfilePath, PCSZ pszPassword);
    ULONG (*Remove)(PCSZ pszProfilePath);
    void (*SetTimeout)(ULONG ulMs);
};

struct XMELNOTIFYAPI {
    /* 0 shown, 1 no notification service (why in pszWhy), 2 failed. */
    int (*Show)(PCSZ pszSummary, PCSZ pszBody, void (*pfnDefault)(void), PSZ pszWhy, ULONG cbWhy);
};

#define XMEL_TLS_MODULE "xmeltls"
#define XMEL_TLS_ENTRY "xmelTlsApi"
#define XMEL_KS_MODULE "xmelkeystore"
#define XMEL_KS_ENTRY "xmelKsApi"
#define XMEL_NOTIFY_MODULE "xmelnotify"        /* through libdbus */
#define XMEL_NOTIFY_GIO_MODULE "xmelnotifygio" /* through GIO, where the keystore speaks through it */
#define XMEL_NOTIFY_ENTRY "xmelNotifyApi"
#define XMEL_X11_MODULE "xmelx11"
#define XMEL_X11_ENTRY "xmelX11Backend" /* const platform::Backend* (void) */

/* The module's table, loaded on the first call; NULL when the module or
 * its entry is missing (said once on standard error). */
const XMELTLSAPI* TlsModule(void);
const XMELKSAPI* KsModule(void);
const XMELNOTIFYAPI* NotifyModule(void);

namespace platform {
struct Backend;
/* The X11 backend's table from its module; NULL when the module is
 * missing (said once on standard error). */
const Backend* X11Module(void);
}  // namespace platform

#endif
