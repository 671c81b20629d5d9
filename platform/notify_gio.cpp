/*
 * notify_gio.cpp - the module xmelnotifygio: notifications spoken to
 * org.freedesktop.Notifications through GIO's D-Bus (notify.h), for a
 * process whose keystore (libsecret) speaks to the session bus through
 * GIO already: it shares that connection and adds no more than itself and
 * one thread.
 *
 * The thread runs a main loop of the module's own, on which the server's
 * signals (a click, a notification closed) come; it sleeps until one
 * does.  The calls go from the caller's thread.
 */
#include <gio/gio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/modules.h"
#include "platform/notifytext.h"

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

/* The signals come on GIO's thread until the process ends: what they
 * touch is never destroyed, so that the exit's destructors cannot pull
 * it away from under that thread. */
std::mutex& mtxShow = *new std::mutex; /* one notification at a time */
std::mutex& mtx = *new std::mutex;     /* what the signals read */
std::condition_variable& cvSubscribed = *new std::condition_variable;
bool fSubscribed = false;
GDBusConnection* conn = nullptr;
std::vector<guint32>& ids = *new std::vector<guint32>; /* shown with a default action, still open */
void (*pfnClicked)(void) = nullptr;

void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* params,
              gpointer) {
    guint32 id = 0, reason = 0;
    const gchar* key = nullptr;
    void (*pfn)(void) = nullptr;
    if (strcmp(member, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        g_variant_get(params, "(u&s)", &id, &key);
        std::lock_guard<std::mutex> lock(mtx);
        if (strcmp(key, "default") == 0 && std::find(ids.begin(), ids.end(), id) != ids.end()) pfn = pfnClicked;
    } else if (strcmp(member, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        g_variant_get(params, "(uu)", &id, &reason);
        std::lock_guard<std::mutex> lock(mtx);
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    }
    if (pfn) pfn();
}

/* The signals come to this thread's own main context. */
void SignalThread(GDBusConnection* c) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    g_dbus_connection_signal_subscribe(c, nullptr, kService, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       OnSignal, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    {
        std::lock_guard<std::mutex> lock(mtx);
        fSubscribed = true;
        cvSubscribed.notify_all();
    }
    g_main_loop_run(loop);
}

bool Connect(std::string* pWhy) {
    GError* err = nullptr;
    /* No bus is started on the spot where there is none. */
    if (BusAddress().empty()) {
        *pWhy = "no session bus";
        return false;
    }
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!c) {
        *pWhy = err ? err->message : "no session bus";
        if (err) g_error_free(err);
        return false;
    }
    /* The indicator outlives its session bus rather than end with it. */
    g_dbus_connection_set_exit_on_close(c, FALSE);
    conn = c;
    std::thread(SignalThread, c).detach();
    std::unique_lock<std::mutex> lock(mtx);
    cvSubscribed.wait(lock, [] { return fSubscribed; });
    return true;
}

/* The method's reply, or NULL with the reason in pWhy. */
GVariant* Call(const char* method, GVariant* params, const char* replyType, std::string* pWhy) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, kService, kPath, kService, method, params,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) {
        *pWhy = err ? err->message : "no answer";
        if (err) g_error_free(err);
    }
    return reply;
}

int Show(PCSZ pszSummary, PCSZ pszBody, void (*pfnDefault)(void), PSZ pszWhy, ULONG cbWhy) {
    std::lock_guard<std::mutex> lockShow(mtxShow);
    std::string why;
    bool fMarkup = false;
    if ((!conn && !Connect(&why))) {
        snprintf(pszWhy, cbWhy, "%s", why.c_str());
        return 1;
    }
    GVariant* caps = Call("GetCapabilities", nullptr, "(as)", &why);
    if (!caps) {
        snprintf(pszWhy, cbWhy, "%s", why.c_str());
        return 1;
    }
    const gchar** apsz = nullptr;
    g_variant_get(caps, "(^a&s)", &apsz);
    for (int i = 0; apsz && apsz[i]; i++)
        if (strcmp(apsz[i], "body-markup") == 0) fMarkup = true;
    g_free(apsz);
    g_variant_unref(caps);

    std::string summary = BusText(pszSummary, false), body = BusText(pszBody, fMarkup);
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (pfnDefault) {
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open the mail program");
    }
    /* The hints: the desktop entry, and the process (by which a desktop
     * finds the program's windows), as libnotify sends them. */
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("xmel"));
    g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(getpid()));
    GVariant* reply =
        Call("Notify",
             g_variant_new("(susssasa{sv}i)", "xMEL", 0u, "xmel", summary.c_str(), body.c_str(), &actions, &hints, -1),
             "(u)", &why);
    if (!reply) {
        snprintf(pszWhy, cbWhy, "%s", why.c_str());
        return 1;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (pfnDefault) {
        std::lock_guard<std::mutex> lock(mtx);
        pfnClicked = pfnDefault;
        /* A server that never says "closed" leaves no more than a few. */
        if (ids.size() >= 16) ids.erase(ids.begin());
        ids.push_back(id);
    }
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const XMELNOTIFYAPI* xmelNotifyApi(void) {
    static const XMELNOTIFYAPI api = {Show};
    return &api;
}
