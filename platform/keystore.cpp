/*
 * keystore.cpp - the keystore of keystore.h on the Secret Service,
 * through libsecret's synchronous calls.
 *
 * The profile attribute is the profile file's canonical path, so that a
 * relative name, an absolute name and a name through a symbolic link reach
 * the same entry.  The Secret Service hands out every item that carries at
 * least the attributes asked for, so each look-up, store and removal names
 * all three attributes; only the fall-back to an entry of the time before
 * profiles asks with application and key alone, and then keeps just the
 * items without a profile attribute.
 *
 * The schema does not match its own name, so that entries made by other
 * tools (`secret-tool store application XMELS key XMELS`) are found too.
 *
 * Every call runs against a cancellable that a watchdog thread cancels when
 * the bound runs out; libsecret then gives up, dismissing any unlock prompt
 * it has opened.  Before any of that, the session bus must be one that
 * already exists: GLib would otherwise try to autolaunch one (dbus-launch
 * on X11), which can hang or leave a stray daemon.  Nothing is cached
 * between calls: the service proxy and the bus connection are let go at
 * the end of each call, so a call always meets the bus as it is now.
 */
#include "keystore.h"
#include "utf8.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr const char* kAppAttr = "application";
constexpr const char* kKeyAttr = "key";
constexpr const char* kProfileAttr = "profile";
constexpr const char* kAppValue = "XMELS";
constexpr const char* kKeyValue = "XMELS";

std::atomic<ULONG> g_ulTimeoutMs{KS_TIMEOUT_MS};

/* libsecret keeps process-wide singletons (the bus, the service proxy);
 * one call at a time keeps their set-up and tear-down from overlapping. */
std::mutex g_callLock;

const SecretSchema* Schema() {
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "org.xmel.Password";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {kAppAttr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {kKeyAttr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {kProfileAttr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

/* The file's real path: symbolic links resolved as far as the path
 * exists, the rest folded lexically ("." and ".." removed), relative names
 * taken from the current folder. */
bool CanonicalProfile(PCSZ pszPath, std::string& out) {
    if (pszPath == nullptr || *pszPath == '\0') return false;
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(pszPath, ec);
    if (ec) return false;
    std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
    if (ec || canon.empty()) return false;
    out = canon.string();
    return true;
}

/* Whether a session bus is there to be reached without starting one.  The
 * runtime-folder test is GLib's own, so that GLib never gets as far as its
 * autolaunch when this says yes. */
bool SessionBusExists() {
    const char* pszAddr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (pszAddr != nullptr && *pszAddr != '\0') return std::strstr(pszAddr, "autolaunch:") == nullptr;
    const char* pszRun = std::getenv("XDG_RUNTIME_DIR");
    if (pszRun == nullptr || *pszRun == '\0') return false;
    std::string bus = std::string(pszRun) + "/bus";
    struct stat st;
    if (stat(bus.c_str(), &st) != 0) return false;
    return st.st_uid == geteuid() && S_ISSOCK(st.st_mode);
}

/* At most cb - 1 bytes of the text, never ending inside a UTF-8 sequence. */
void CopyText(PSZ pszDest, ULONG cb, const char* pszSrc) {
    size_t n = Utf8CutLength(pszSrc, std::strlen(pszSrc), cb - 1);
    std::memcpy(pszDest, pszSrc, n);
    pszDest[n] = '\0';
}

/* One bounded conversation with the Secret Service: the bus is reached
 * (or not) at construction; the watchdog cancels everything still running
 * when the bound is over; destruction lets go of the proxy and the bus. */
class ServiceCall {
public:
    ServiceCall() : cancel_(g_cancellable_new()) {
        ULONG ulMs = g_ulTimeoutMs.load();
        watchdog_ = std::thread([this, ulMs] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, std::chrono::milliseconds(ulMs), [this] { return done_; }))
                g_cancellable_cancel(cancel_);
        });
        if (!SessionBusExists()) return;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel_, nullptr);
        if (bus_ == nullptr || g_dbus_connection_is_closed(bus_)) return;
        ready_ = true;
    }

    ~ServiceCall() {
        secret_service_disconnect();
        if (bus_ != nullptr) g_object_unref(bus_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        watchdog_.join();
        g_object_unref(cancel_);
    }

    ServiceCall(const ServiceCall&) = delete;
    ServiceCall& operator=(const ServiceCall&) = delete;

    bool Ready() const { return ready_; }
    GCancellable* Cancellable() const { return cancel_; }

private:
    GCancellable* cancel_;
    GDBusConnection* bus_ = nullptr;
    bool ready_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watchdog_;
};

GHashTable* ProfileAttributes(const std::string& profile) {
    return secret_attributes_build(Schema(), kAppAttr, kAppValue, kKeyAttr, kKeyValue, kProfileAttr, profile.c_str(),
                                   nullptr);
}

std::string Label(const std::string& profile, bool fCleared) {
    std::string label = "xMEL mail password for " + profile;
    if (fCleared) label += " (cleared)";
    return label;
}

/* The entry to use among those that match: this profile's own (pProfile
 * given), or those of the time before profiles (application and key, no
 * profile attribute).  The most recently changed one wins and comes back
 * as a reference the caller drops.  *pfLocked tells whether a matching
 * entry stayed locked: the keyring was asked to unlock it (its prompt, if
 * it has one) and it was not.  The result is KS_OK with an entry,
 * KS_UNAVAILABLE when the search failed or only locked entries match, and
 * KS_NOT_FOUND otherwise. */
ULONG FindEntry(ServiceCall& call, const std::string* pProfile, SecretRetrievable** ppItem, bool* pfLocked) {
    *ppItem = nullptr;
    *pfLocked = false;
    GHashTable* pAttrs = pProfile != nullptr
                             ? ProfileAttributes(*pProfile)
                             : secret_attributes_build(Schema(), kAppAttr, kAppValue, kKeyAttr, kKeyValue, nullptr);
    GError* pErr = nullptr;
    GList* pItems = secret_password_searchv_sync(
        Schema(), pAttrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), call.Cancellable(),
        &pErr);
    g_hash_table_unref(pAttrs);
    if (pErr != nullptr) {
        g_error_free(pErr);
        g_list_free_full(pItems, g_object_unref);
        return KS_UNAVAILABLE;
    }
    guint64 ulBest = 0;
    for (GList* p = pItems; p != nullptr; p = p->next) {
        auto* pItem = static_cast<SecretRetrievable*>(p->data);
        if (pProfile == nullptr) {
            GHashTable* pItemAttrs = secret_retrievable_get_attributes(pItem);
            bool fOld = pItemAttrs != nullptr && !g_hash_table_contains(pItemAttrs, kProfileAttr);
            if (pItemAttrs != nullptr) g_hash_table_unref(pItemAttrs);
            if (!fOld) continue;
        }
        if (SECRET_IS_ITEM(pItem) && secret_item_get_locked(SECRET_ITEM(pItem))) {
            *pfLocked = true;
            continue;
        }
        guint64 ulModified = secret_retrievable_get_modified(pItem);
        if (*ppItem == nullptr || ulModified > ulBest) {
            if (*ppItem != nullptr) g_object_unref(*ppItem);
            *ppItem = static_cast<SecretRetrievable*>(g_object_ref(pItem));
            ulBest = ulModified;
        }
    }
    g_list_free_full(pItems, g_object_unref);
    if (*ppItem != nullptr) return KS_OK;
    return *pfLocked ? KS_UNAVAILABLE : KS_NOT_FOUND;
}

/* Whether the profile file may take the entry without a profile: that
 * entry is the user's password for whatever profile asks, so only a file
 * the user owns, that nobody else may write, in a folder nobody else may
 * write (a planted profile in /tmp naming another server gets nothing). */
bool MayTakeOldEntry(const std::string& profile) {
    struct stat st, stFolder;
    if (lstat(profile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    std::string folder = std::filesystem::path(profile).parent_path().string();
    if (stat(folder.empty() ? "/" : folder.c_str(), &stFolder) != 0) return false;
    if (stFolder.st_mode & (S_IWGRP | S_IWOTH)) return false;
    return stFolder.st_uid == geteuid() || stFolder.st_uid == 0;
}

ULONG StoreEntry(ServiceCall& call, const std::string& profile, PCSZ pszPassword, bool fCleared);

/* The entry's password into the buffer.  An empty secret is no password
 * (see KsRemovePassword).  With pTakeAs, a password found is stored whole
 * as that profile's own entry too. */
ULONG ReadEntry(ServiceCall& call, SecretRetrievable* pItem, PSZ pszBuffer, ULONG cbBuffer,
                const std::string* pTakeAs = nullptr) {
    GError* pErr = nullptr;
    SecretValue* pValue = secret_retrievable_retrieve_secret_sync(pItem, call.Cancellable(), &pErr);
    if (pErr != nullptr) {
        g_error_free(pErr);
        if (pValue != nullptr) secret_value_unref(pValue);
        return KS_UNAVAILABLE;
    }
    if (pValue == nullptr) return KS_UNAVAILABLE;
    /* nullptr for a secret that is not text. */
    const gchar* pszText = secret_value_get_text(pValue);
    ULONG ulRc = KS_UNAVAILABLE;
    if (pszText != nullptr && *pszText != '\0') {
        CopyText(pszBuffer, cbBuffer, pszText);
        ulRc = KS_OK;
        if (pTakeAs != nullptr) StoreEntry(call, *pTakeAs, pszText, false);
    } else if (pszText != nullptr) {
        ulRc = KS_NOT_FOUND;
    }
    secret_value_unref(pValue);
    return ulRc;
}

ULONG StoreEntry(ServiceCall& call, const std::string& profile, PCSZ pszPassword, bool fCleared) {
    GHashTable* pAttrs = ProfileAttributes(profile);
    std::string label = Label(profile, fCleared);
    GError* pErr = nullptr;
    gboolean fDone = secret_password_storev_sync(Schema(), pAttrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 pszPassword, call.Cancellable(), &pErr);
    g_hash_table_unref(pAttrs);
    if (pErr != nullptr) g_error_free(pErr);
    return fDone ? KS_OK : KS_UNAVAILABLE;
}

/* Runs body(call, profile) for the profile's canonical name, under the
 * call lock and with a ready service call; KS_UNAVAILABLE when the name
 * or the service is missing. */
template <typename Body>
ULONG WithServiceCall(PCSZ pszProfilePath, Body&& body) {
    std::string profile;
    if (!CanonicalProfile(pszProfilePath, profile)) return KS_UNAVAILABLE;

    std::lock_guard<std::mutex> lock(g_callLock);
    ServiceCall call;
    if (!call.Ready()) return KS_UNAVAILABLE;
    return body(call, profile);
}

}  // namespace

ULONG KsFetchPassword(PCSZ pszProfilePath, PSZ pszBuffer, ULONG cbBuffer) {
    if (pszBuffer == nullptr || cbBuffer == 0) return KS_UNAVAILABLE;
    pszBuffer[0] = '\0';
    return WithServiceCall(pszProfilePath, [&](ServiceCall& call, std::string& profile) -> ULONG {
        /* A locked entry of its own is not passed over for an old one. */
        SecretRetrievable* pItem = nullptr;
        bool fLocked = false;
        ULONG ulRc = FindEntry(call, &profile, &pItem, &fLocked);
        bool fOld = false;
        if (ulRc == KS_NOT_FOUND) {
            if (!MayTakeOldEntry(profile)) return KS_NOT_FOUND;
            ulRc = FindEntry(call, nullptr, &pItem, &fLocked);
            fOld = true;
        }
        if (ulRc != KS_OK) return ulRc;
        /* An old entry, once taken, becomes the profile's own: the fall-back
         * is needed at most once per profile. */
        ulRc = ReadEntry(call, pItem, pszBuffer, cbBuffer, fOld ? &profile : nullptr);
        g_object_unref(pItem);
        return ulRc;
    });
}

ULONG KsStorePassword(PCSZ pszProfilePath, PCSZ pszPassword) {
    if (pszPassword == nullptr) return KS_UNAVAILABLE;
    return WithServiceCall(pszProfilePath, [&](ServiceCall& call, std::string& profile) -> ULONG {
        return StoreEntry(call, profile, pszPassword, false);
    });
}

ULONG KsRemovePassword(PCSZ pszProfilePath) {
    return WithServiceCall(pszProfilePath, [](ServiceCall& call, std::string& profile) -> ULONG {
        /* A locked entry cannot be removed; saying "none" would let its
         * password come back once the keyring is unlocked. */
        SecretRetrievable* pItem = nullptr;
        bool fLocked = false;
        ULONG ulRc = FindEntry(call, &profile, &pItem, &fLocked);
        if (pItem != nullptr) g_object_unref(pItem);
        if (ulRc == KS_UNAVAILABLE || fLocked) return KS_UNAVAILABLE;

        GHashTable* pAttrs = ProfileAttributes(profile);
        GError* pErr = nullptr;
        gboolean fRemoved = secret_password_clearv_sync(Schema(), pAttrs, call.Cancellable(), &pErr);
        g_hash_table_unref(pAttrs);
        if (pErr != nullptr) {
            g_error_free(pErr);
            return KS_UNAVAILABLE;
        }

        /* With an old entry about, removing ours alone would let the old
         * password come back at the next fetch; an empty entry of our own
         * keeps the password cleared while other profiles still find theirs. */
        ulRc = FindEntry(call, nullptr, &pItem, &fLocked);
        if (pItem != nullptr) g_object_unref(pItem);
        if (ulRc == KS_OK || fLocked) return StoreEntry(call, profile, "", true);
        if (ulRc == KS_UNAVAILABLE) return KS_UNAVAILABLE;
        return fRemoved ? KS_OK : KS_NOT_FOUND;
    });
}

void KsSetTimeout(ULONG ulMs) { g_ulTimeoutMs.store(ulMs != 0 ? ulMs : KS_TIMEOUT_MS); }
