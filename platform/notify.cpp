/*
 * notify.cpp - the module xmelnotify: notifications spoken to
 * org.freedesktop.Notifications through libdbus (notify.h), unless the
 * keystore speaks through GIO already (then notify_gio.cpp does).
 *
 * One thread of the module's own holds the bus connection: it sends what
 * NotifyShow hands it and sleeps in poll() on the connection and a pipe
 * until the server says something (a click) or the next notification
 * comes.
 */
#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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

/* ---- The bus thread ---- */

struct REQUEST {
    PCSZ pszSummary, pszBody;
    void (*pfnDefault)(void);
    int iResult;
    std::string why;
    bool fDone;
};

/* The thread runs until the process ends: what it touches is never
 * destroyed, so that the exit's destructors cannot pull it away from
 * under the thread. */
std::mutex& mtx = *new std::mutex;
std::condition_variable& cvRequest = *new std::condition_variable;
REQUEST* pRequest = nullptr; /* handed to the thread */
bool fThread = false;
int afdWake[2] = {-1, -1};
void (*pfnClicked)(void) = nullptr;

/* The thread's own. */
DBusConnection* conn = nullptr;
std::vector<dbus_uint32_t>& ids = *new std::vector<dbus_uint32_t>; /* shown with a default action, still open */

void Drop() {
    if (!conn) return;
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    conn = nullptr;
    ids.clear();
}

DBusHandlerResult OnSignal(DBusConnection*, DBusMessage* msg, void*) {
    dbus_uint32_t id = 0, reason = 0;
    const char* key = nullptr;
    if (dbus_message_is_signal(msg, kService, "ActionInvoked") &&
        dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID) &&
        strcmp(key, "default") == 0 && std::find(ids.begin(), ids.end(), id) != ids.end()) {
        void (*pfn)(void);
        {
            std::lock_guard<std::mutex> lock(mtx);
            pfn = pfnClicked;
        }
        if (pfn) pfn();
    } else if (dbus_message_is_signal(msg, kService, "NotificationClosed") &&
               dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason,
                                     DBUS_TYPE_INVALID)) {
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

bool Connect(std::string* pWhy) {
    DBusError err;
    std::string address = BusAddress();
    if (address.empty()) {
        *pWhy = "no session bus";
        return false;
    }
    dbus_error_init(&err);
    conn = dbus_connection_open_private(address.c_str(), &err);
    if (conn && !dbus_bus_register(conn, &err)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
    }
    if (!conn) {
        *pWhy = err.message ? err.message : "no session bus";
        dbus_error_free(&err);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    dbus_connection_add_filter(conn, OnSignal, nullptr, nullptr);
    for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
        std::string rule =
            std::string("type='signal',interface='") + kService + "',path='" + kPath + "',member='" + member + "'";
        dbus_bus_add_match(conn, rule.c_str(), nullptr);
    }
    return true;
}

/* The method's reply, or NULL with the reason in pWhy. */
DBusMessage* Call(DBusMessage* msg, std::string* pWhy) {
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, DBUS_TIMEOUT_USE_DEFAULT, &err);
    dbus_message_unref(msg);
    if (!reply) {
        *pWhy = err.message ? err.message : "no answer";
        dbus_error_free(&err);
    }
    return reply;
}

bool ServerReadsMarkup(std::string* pWhy, bool* pfMarkup) {
    DBusMessage* reply = Call(dbus_message_new_method_call(kService, kPath, kService, "GetCapabilities"), pWhy);
    char** caps = nullptr;
    int cCaps = 0;
    if (!reply) return false;
    *pfMarkup = false;
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &caps, &cCaps, DBUS_TYPE_INVALID)) {
        for (int i = 0; i < cCaps; i++)
            if (strcmp(caps[i], "body-markup") == 0) *pfMarkup = true;
        dbus_free_string_array(caps);
    }
    dbus_message_unref(reply);
    return true;
}

/* Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
 * expire_timeout). */
DBusMessage* NotifyMessage(const std::string& summary, const std::string& body, bool fAction) {
    DBusMessage* msg = dbus_message_new_method_call(kService, kPath, kService, "Notify");
    DBusMessageIter it, sub, entry, var;
    const char *pszApp = "xMEL", *pszIcon = "xmel", *pszSummary = summary.c_str(), *pszBody = body.c_str();
    const char *pszKey = "desktop-entry", *pszEntry = "xmel", *pszPidKey = "sender-pid";
    dbus_int64_t llPid = getpid();
    const char* apszAction[] = {"default", "Open the mail program"};
    dbus_uint32_t idReplaces = 0;
    dbus_int32_t msTimeout = -1;
    dbus_message_iter_init_append(msg, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &pszApp);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &idReplaces);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &pszIcon);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &pszSummary);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &pszBody);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &sub);
    for (int i = 0; fAction && i < 2; i++) dbus_message_iter_append_basic(&sub, DBUS_TYPE_STRING, &apszAction[i]);
    dbus_message_iter_close_container(&it, &sub);
    /* The hints: the desktop entry, and the process (by which a desktop
     * finds the program's windows), as libnotify sends them. */
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &sub);
    dbus_message_iter_open_container(&sub, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &pszKey);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &var);
    dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &pszEntry);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(&sub, &entry);
    dbus_message_iter_open_container(&sub, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &pszPidKey);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "x", &var);
    dbus_message_iter_append_basic(&var, DBUS_TYPE_INT64, &llPid);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(&sub, &entry);
    dbus_message_iter_close_container(&it, &sub);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &msTimeout);
    return msg;
}

/* 0 shown, 1 no service (or no bus; the reason in r->why). */
int Handle(REQUEST* r) {
    bool fMarkup = false;
    if (!conn && !Connect(&r->why)) return 1;
    if (!ServerReadsMarkup(&r->why, &fMarkup)) return 1;
    DBusMessage* reply = Call(
        NotifyMessage(BusText(r->pszSummary, false), BusText(r->pszBody, fMarkup), r->pfnDefault != nullptr), &r->why);
    dbus_uint32_t id = 0;
    if (!reply) return 1;
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID) && r->pfnDefault) {
        std::lock_guard<std::mutex> lock(mtx);
        pfnClicked = r->pfnDefault;
        /* A server that never says "closed" leaves no more than a few. */
        if (ids.size() >= 16) ids.erase(ids.begin());
        ids.push_back(id);
    }
    dbus_message_unref(reply);
    return 0;
}

void BusThread() {
    for (;;) {
        if (conn)
            while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
            }
        pollfd afd[2] = {{afdWake[0], POLLIN, 0}, {-1, POLLIN, 0}};
        if (conn) dbus_connection_get_unix_fd(conn, &afd[1].fd);
        if (poll(afd, afd[1].fd >= 0 ? 2 : 1, -1) < 0) continue;
        if (afd[1].revents && (!dbus_connection_read_write(conn, 0) || !dbus_connection_get_is_connected(conn))) Drop();
        if (afd[0].revents) {
            char ch;
            if (read(afdWake[0], &ch, 1) != 1) continue;
            REQUEST* r;
            {
                std::lock_guard<std::mutex> lock(mtx);
                r = pRequest;
            }
            if (!r) continue;
            int iResult = Handle(r);
            std::lock_guard<std::mutex> lock(mtx);
            r->iResult = iResult;
            r->fDone = true;
            pRequest = nullptr;
            cvRequest.notify_all();
        }
    }
}

int Show(PCSZ pszSummary, PCSZ pszBody, void (*pfnDefault)(void), PSZ pszWhy, ULONG cbWhy) {
    REQUEST r = {pszSummary, pszBody, pfnDefault, 2, "", false};
    std::unique_lock<std::mutex> lock(mtx);
    if (!fThread) {
        if (pipe2(afdWake, O_CLOEXEC) != 0) return 2;
        dbus_threads_init_default();
        std::thread(BusThread).detach();
        fThread = true;
    }
    cvRequest.wait(lock, [] { return pRequest == nullptr; });
    pRequest = &r;
    if (write(afdWake[1], "", 1) != 1) {
        pRequest = nullptr;
        return 2;
    }
    cvRequest.wait(lock, [&r] { return r.fDone; });
    if (r.iResult == 1) snprintf(pszWhy, cbWhy, "%s", r.why.c_str());
    return r.iResult;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const XMELNOTIFYAPI* xmelNotifyApi(void) {
    static const XMELNOTIFYAPI api = {Show};
    return &api;
}
