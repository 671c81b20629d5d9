/*
 * headertext.cpp - the encoded words of a header (notify.h): decoded by
 * GMime, opened at the first header that needs it (an encoded word, or
 * bytes that are not UTF-8), so that GMime and GLib under it are mapped
 * only then.
 */
#include <dlfcn.h>
#include <string.h>

#include <mutex>
#include <string>

#include "platform/notify.h"
#include "platform/notifytext.h"

namespace {

std::once_flag onceGmime;
char* (*pfnDecodeText)(void* options, const char* text) = nullptr;
void (*pfnGFree)(void* pv) = nullptr;

void OpenGmime() {
    /* Opened rather than linked, as its package brings GnuPG and its user
     * services along. */
    void* hmod = dlopen("libgmime-3.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!hmod) return;
    auto pfnInit = reinterpret_cast<void (*)(void)>(dlsym(hmod, "g_mime_init"));
    auto pfnDecode = reinterpret_cast<char* (*)(void*, const char*)>(dlsym(hmod, "g_mime_utils_header_decode_text"));
    auto pfnFree = reinterpret_cast<void (*)(void*)>(dlsym(hmod, "g_free"));
    if (!pfnInit || !pfnDecode || !pfnFree) return;
    pfnInit();
    pfnGFree = pfnFree;
    pfnDecodeText = pfnDecode;
}

}  // namespace

std::string DecodeHeaderText(const std::string& raw) {
    /* GMime also reads raw 8-bit bytes that are not UTF-8 (as Latin-1,
     * as mail programs do); UTF-8 without encoded words stays as it is. */
    if (raw.find("=?") == std::string::npos && IsUtf8(raw.c_str())) return raw;
    std::call_once(onceGmime, OpenGmime);
    char* psz = pfnDecodeText ? pfnDecodeText(nullptr, raw.c_str()) : nullptr;
    std::string text = psz ? psz : raw;
    if (psz) pfnGFree(psz);
    return text;
}
