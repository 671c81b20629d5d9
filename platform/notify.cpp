/*
 * notify.cpp - the module xmelnotify: notifications through libnotify,
 * encoded words through GMime where it is installed (notify.h).
 */
#include <dlfcn.h>
#include <libnotify/notify.h>
#include <string.h>

#include <mutex>
#include <string>

#include "platform/modules.h"

namespace {

std::once_flag onceInit;
/* GMime, where it is installed: it is opened here rather than linked,
 * as its package brings GnuPG and its user services along. */
char* (*pfnDecodeText)(void* options, const char* text) = nullptr;
std::mutex mtxNotify;
BOOL fLoopRunning = FALSE;
void (*pfnClicked)(void) = nullptr;

void Quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void InitOnce() {
    /* The library's own warnings would repeat what NotifyShow says once. */
    g_log_set_handler("libnotify", (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION), Quiet,
                      nullptr);
    if (void* hmod = dlopen("libgmime-3.0.so.0", RTLD_NOW | RTLD_LOCAL)) {
        auto pfnInit = reinterpret_cast<void (*)(void)>(dlsym(hmod, "g_mime_init"));
        pfnDecodeText = reinterpret_cast<char* (*)(void*, const char*)>(dlsym(hmod, "g_mime_utils_header_decode_text"));
        if (pfnInit && pfnDecodeText)
            pfnInit();
        else
            pfnDecodeText = nullptr;
    }
    notify_init("xMEL");
}

gpointer RunLoop(gpointer) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return nullptr;
}

void OnDefault(NotifyNotification*, char*, gpointer) {
    void (*pfn)(void);
    {
        std::lock_guard<std::mutex> lock(mtxNotify);
        pfn = pfnClicked;
    }
    if (pfn) pfn();
}

void OnClosed(NotifyNotification* n, gpointer) { g_object_unref(n); }

BOOL ServerReadsMarkup() {
    BOOL fMarkup = FALSE;
    GList* caps = notify_get_server_caps();
    for (GList* p = caps; p; p = p->next)
        if (strcmp(static_cast<const char*>(p->data), "body-markup") == 0) fMarkup = TRUE;
    g_list_free_full(caps, g_free);
    return fMarkup;
}

/* 0 shown, 1 no service (the reason in pszWhy), 2 other failure. */
int Show(PCSZ pszSummary, PCSZ pszBody, void (*pfnDefault)(void), PSZ pszWhy, ULONG cbWhy) {
    GError* err = nullptr;
    std::call_once(onceInit, InitOnce);
    std::string body = pszBody;
    if (ServerReadsMarkup()) {
        gchar* esc = g_markup_escape_text(pszBody, -1);
        body = esc;
        g_free(esc);
    }
    NotifyNotification* n = notify_notification_new(pszSummary, body.c_str(), "xmel");
    notify_notification_set_app_name(n, "xMEL");
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("xmel"));
    if (pfnDefault) {
        std::lock_guard<std::mutex> lock(mtxNotify);
        pfnClicked = pfnDefault;
        notify_notification_add_action(n, "default", "Open the mail program", OnDefault, nullptr, nullptr);
    }
    g_signal_connect(n, "closed", G_CALLBACK(OnClosed), nullptr);
    if (!notify_notification_show(n, &err)) {
        snprintf(pszWhy, cbWhy, "%s", err ? err->message : "no answer");
        if (err) g_error_free(err);
        g_object_unref(n);
        return 1;
    }
    /* The clicks come through the main loop. */
    std::lock_guard<std::mutex> lock(mtxNotify);
    if (!fLoopRunning) {
        g_thread_unref(g_thread_new("xmel-notify", RunLoop, nullptr));
        fLoopRunning = TRUE;
    }
    return 0;
}

char* Decode(PCSZ pszRaw) {
    std::call_once(onceInit, InitOnce);
    char* psz = pfnDecodeText ? pfnDecodeText(nullptr, pszRaw) : nullptr;
    char* pszCopy = strdup(psz ? psz : pszRaw);
    g_free(psz);
    return pszCopy;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const XMELNOTIFYAPI* xmelNotifyApi(void) {
    static const XMELNOTIFYAPI api = {Show, Decode};
    return &api;
}
