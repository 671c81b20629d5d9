/*
 * notifytext.h - the text of a notification as the session bus takes it
 * (UTF-8 only, markup escaped where the server reads it) and where the
 * session bus is, for the notification modules, and the UTF-8 test of
 * the header decoding.
 *
 * Header only, so that the modules (libdbus, GIO) and the program use the
 * same rule without a call back into the program.  Any thread.
 */
#ifndef XMEL_NOTIFYTEXT_H
#define XMEL_NOTIFYTEXT_H

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

/* The length of the UTF-8 character at p (n bytes left), 0 when it is
 * none (overlong, a surrogate, beyond U+10FFFF, cut short). */
inline size_t Utf8CharLength(const unsigned char* p, size_t n) {
    if (p[0] < 0x80) return 1;
    size_t len = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 ? 2 : 0;
    if (len == 0 || p[0] > 0xF4 || len > n) return 0;
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (len == 3 && ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] >= 0xA0))) return 0;
    if (len == 4 && ((p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] >= 0x90))) return 0;
    return len;
}

inline bool IsUtf8(const char* psz) {
    const auto* p = reinterpret_cast<const unsigned char*>(psz);
    for (size_t n = strlen(psz), len; n > 0; p += len, n -= len)
        if ((len = Utf8CharLength(p, n)) == 0) return false;
    return true;
}

/* The text with what is not UTF-8 as '?' (the bus takes nothing else),
 * and with markup escaped where the server reads it in bodies. */
inline std::string BusText(const char* psz, bool fEscape) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(psz);
    for (size_t n = strlen(psz); n > 0;) {
        size_t len = Utf8CharLength(p, n);
        if (len == 0) {
            out += '?';
            len = 1;
        } else if (fEscape && len == 1 && strchr("<>&'\"", *p)) {
            out += *p == '<' ? "&lt;" : *p == '>' ? "&gt;" : *p == '&' ? "&amp;" : *p == '\'' ? "&#39;" : "&quot;";
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
        }
        p += len;
        n -= len;
    }
    return out;
}

/* The session bus's address: the environment's, else the user's bus in
 * XDG_RUNTIME_DIR, as GLib and libdbus look for it; never one started on
 * the spot. */
inline std::string BusAddress() {
    const char* psz = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (psz && *psz) return psz;
    const char* pszRun = getenv("XDG_RUNTIME_DIR");
    struct stat st;
    if (pszRun && *pszRun && stat((std::string(pszRun) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        return "unix:path=" + std::string(pszRun) + "/bus";
    return "";
}

#endif
