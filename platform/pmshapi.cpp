/*
 * pmshapi.cpp - the profile store on a real file in PM's binary
 * profile layout.
 *
 * A handle holds the parsed profile: applications in file order, each with
 * its keys in file order.  Names and values read from a file are slices of
 * the file's bytes, shared rather than copied, so a hostile file that
 * points many records at the same long name costs no more memory than its
 * own size.  Every write builds the changed profile as a new list, writes
 * it out compactly and atomically, and only then makes it the handle's
 * contents; a failed write leaves both as they were.
 *
 * The layout itself is in prfimage.cpp, the files on disk in prffile.cpp.
 */
#include "platform/pmshapi.h"
#include "platform/prffile.h"
#include "platform/prfimage.h"
#include "platform/prflock.h"
#include "platform/trace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace platform::prf;

/* ---- Open profiles -------------------------------------------------------- */

struct Profile {
    std::string path; /* as the caller named it */
    Image image;
    ReadResult state = ReadResult::Sound;
    int readErr = 0;
    bool fMissing = false;  /* there was no file at the open */
    bool fRefused = false;  /* a link the kernel would not follow */
    bool fPrivate = false;  /* writes make the file the user's alone */
    bool fReported = false; /* one line on stderr per handle at most */
};

std::mutex g_lock;
bool g_fCreateOnOpen = true;
std::map<HINI, std::unique_ptr<Profile>> g_profiles;
HINI g_hiniNext = 1;

Profile* Find(HINI hini) {
    auto it = g_profiles.find(hini);
    return it == g_profiles.end() ? nullptr : it->second.get();
}

/* Paths go to the terminal as they are, except control characters, so
 * that the report stays one line. */
std::string Printable(const std::string& s) {
    std::string out = s;
    ReplaceControlChars(out.data());
    return out;
}

void Report(Profile& p, const std::string& line) {
    if (p.fReported) return;
    p.fReported = true;
    Warn("%s", line.c_str());
}

App* FindApp(Image& image, const Bytes& name) {
    for (App& app : image)
        if (app.name.Equals(name.data(), name.len)) return &app;
    return nullptr;
}

Key* FindKey(App& app, const Bytes& name) {
    for (Key& key : app.keys)
        if (key.name.Equals(name.data(), name.len)) return &key;
    return nullptr;
}

const Key* Lookup(Profile* p, PCSZ pszApp, PCSZ pszKey) {
    if (!p || !pszApp || !pszKey) return nullptr;
    App* app = FindApp(p->image, Bytes::Name(pszApp));
    return app ? FindKey(*app, Bytes::Name(pszKey)) : nullptr;
}

/* One write's change: a value stored, a key deleted (no value), or a
 * whole application deleted (no key). */
struct Change {
    Bytes app;
    bool fKey = false;
    Bytes key;
    bool fValue = false;
    Bytes value;
    /* Set: the value comes from what the file holds now. */
    std::function<platform::ValueUpdate(const std::vector<uint8_t>*, std::vector<uint8_t>*)> update;
};

/* Asks the change's update what to make of the value `key` holds now
 * (none when null): false to leave it, else *pfValue and *pValue say what
 * to store (no value: delete the key). */
bool AskUpdate(const Change& c, const Key* key, bool* pfValue, Bytes* pValue) {
    std::vector<uint8_t> old, next;
    if (key) old.assign(key->value.data(), key->value.data() + key->value.len);
    platform::ValueUpdate what = c.update(key ? &old : nullptr, &next);
    bool fStore = what == platform::ValueUpdate::Store && next.size() <= PRF_MAXVALUE;
    if (fStore) *pValue = Bytes::Copy(next.data(), next.size());
    *pfValue = fStore;
    /* An empty vector's data() may be null, which explicit_bzero must
     * not be given. */
    if (!old.empty()) explicit_bzero(old.data(), old.size());
    if (!next.empty()) explicit_bzero(next.data(), next.size());
    return what == platform::ValueUpdate::Delete || fStore;
}

/* Applies the change to `image`; false when there was nothing to change
 * (a delete of what is not there). */
bool Apply(Image& image, const Change& c) {
    App* app = FindApp(image, c.app);
    if (!c.fKey) {
        if (!app) return false;
        image.erase(image.begin() + (app - image.data()));
        return true;
    }
    Key* key = app ? FindKey(*app, c.key) : nullptr;
    bool fValue = c.fValue;
    Bytes value = c.value;
    if (c.update && !AskUpdate(c, key, &fValue, &value)) return false;
    if (!fValue) {
        if (!key) return false;
        app->keys.erase(app->keys.begin() + (key - app->keys.data()));
        if (app->keys.empty()) image.erase(image.begin() + (app - image.data()));
        return true;
    }
    if (key) {
        key->value = std::move(value);
    } else {
        if (!app) {
            image.push_back(App{c.app, {}});
            app = &image.back();
        }
        app->keys.push_back(Key{c.key, std::move(value)});
    }
    return true;
}

/* Writes the file with the change made to what it holds now: under the
 * writer's lock, the file is read again and only this change is made to
 * it, so that a change another process wrote since the open stays.  A
 * damaged file gives the handle's contents instead (nothing of the file
 * can be kept); it is moved aside first.  The handle then holds what the
 * file holds. */
bool Commit(Profile& p, const Change& c) {
    std::string path = Printable(p.path);
    if (p.state == ReadResult::Unreadable) {
        Report(p, "cannot save the profile " + path + ": it could not be read (" + std::strerror(p.readErr) +
                      "), so it is left as it is");
        return false;
    }
    std::string target;
    bool fRefused;
    if (!ResolveLinks(p.path, &target, &fRefused)) {
        Report(p, "cannot save the profile " + path + ": " + std::strerror(errno));
        return false;
    }
    WriterLock lock(target);
    Image next;
    int err = 0;
    ReadResult now = ReadProfileFile(target, &next, &err);
    if (now == ReadResult::Unreadable) {
        Report(p, "cannot save the profile " + path + ": it could not be read (" + std::strerror(err) +
                      "), so it is left as it is");
        return false;
    }
    bool fDamaged = now == ReadResult::Damaged;
    if (fDamaged) next = p.image;
    if (!Apply(next, c)) {
        if (!fDamaged) p.image = std::move(next);
        return true;
    }
    WriteResult r = WriteProfileFile(target, next, fDamaged, false, p.fPrivate);
    std::string aside = Printable(r.aside);
    if (r.droppedDamaged)
        Report(p, "the profile " + path + " was damaged; " + std::to_string(kMaxDamagedCopies) +
                      " damaged copies are kept already, so this one was replaced");
    if (!r.ok) {
        std::string line = "cannot save the profile " + path + ": " + r.step + " (" + std::strerror(r.err) + ")";
        if (r.movedDamaged) line += "; its damaged contents are kept in " + aside;
        Report(p, line);
        if (r.movedDamaged) p.state = ReadResult::Sound;
        return false;
    }
    if (r.movedDamaged)
        Report(p, "the profile " + path + " was damaged; its old contents are kept in " + aside +
                      " and a new profile was written");
    p.state = ReadResult::Sound;
    p.image = std::move(next);
    return true;
}

}  // namespace

HINI PrfOpenProfile(HAB, PCSZ pszFileName) {
    if (!pszFileName || !*pszFileName) return NULLHANDLE;
    std::lock_guard<std::mutex> guard(g_lock);
    auto p = std::make_unique<Profile>();
    p->path = pszFileName;

    std::string target;
    if (!ResolveLinks(p->path, &target, &p->fRefused)) {
        p->state = ReadResult::Unreadable;
        p->readErr = errno;
    } else {
        p->state = ReadProfileFile(target, &p->image, &p->readErr);
        /* A missing file in an existing folder is created at once; in a
         * missing folder nothing is created before the first write. */
        if (p->state == ReadResult::Missing) {
            p->state = ReadResult::Sound;
            p->fMissing = true;
            if (g_fCreateOnOpen && IsFolder(FolderOf(target))) {
                WriteResult r = WriteProfileFile(target, Image{}, false, true, false);
                if (!r.ok && r.exists) /* someone else created it meanwhile */
                    p->state = ReadProfileFile(target, &p->image, &p->readErr);
                if (p->state == ReadResult::Missing) p->state = ReadResult::Sound;
            }
        }
    }

    HINI hini = g_hiniNext++;
    g_profiles.emplace(hini, std::move(p));
    return hini;
}

BOOL PrfCloseProfile(HINI hini) {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_profiles.erase(hini) ? TRUE : FALSE;
}

BOOL PrfQueryProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, PVOID pBuffer, PULONG pulBufferLength) {
    if (!pulBufferLength) return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    const Key* key = Lookup(Find(hini), pszApp, pszKey);
    if (!key) {
        *pulBufferLength = 0;
        return FALSE;
    }
    size_t cb = pBuffer ? std::min<size_t>(key->value.len, *pulBufferLength) : 0;
    if (cb > 0) std::memcpy(pBuffer, key->value.data(), cb);
    *pulBufferLength = ULONG(cb);
    return TRUE;
}

BOOL PrfQueryProfileSize(HINI hini, PCSZ pszApp, PCSZ pszKey, PULONG pulReqLen) {
    if (!pulReqLen) return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    const Key* key = Lookup(Find(hini), pszApp, pszKey);
    *pulReqLen = key ? ULONG(key->value.len) : 0;
    return key ? TRUE : FALSE;
}

BOOL PrfWriteProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, const void* pData, ULONG cbDataLen) {
    if (!pszApp || std::strlen(pszApp) >= kMaxName || (pszKey && std::strlen(pszKey) >= kMaxName)) return FALSE;
    if (pData && cbDataLen > PRF_MAXVALUE) return FALSE;
    if (!pszKey && pData) return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    Profile* p = Find(hini);
    if (!p) return FALSE;

    Change c;
    c.app = Bytes::Name(pszApp);
    c.fKey = pszKey != nullptr;
    if (pszKey) c.key = Bytes::Name(pszKey);
    c.fValue = pData != nullptr;
    if (pData) c.value = Bytes::Copy(pData, cbDataLen);
    return Commit(*p, c) ? TRUE : FALSE;
}

namespace platform {

ProfileState QueryProfileState(HINI hini, int* pErr) {
    std::lock_guard<std::mutex> guard(g_lock);
    Profile* p = Find(hini);
    if (pErr) *pErr = p ? p->readErr : EBADF;
    if (!p) return ProfileState::Unreadable;
    if (p->fRefused) return ProfileState::RefusedLink;
    switch (p->state) {
    case ReadResult::Damaged:
        return ProfileState::Damaged;
    case ReadResult::Unreadable:
        return ProfileState::Unreadable;
    default:
        return p->fMissing ? ProfileState::Missing : ProfileState::Sound;
    }
}

void SetProfileCreation(bool fCreateOnOpen) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_fCreateOnOpen = fCreateOnOpen;
}

void MarkProfilePrivate(HINI hini) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Profile* p = Find(hini)) p->fPrivate = true;
}

std::string DescribeProfileState(PCSZ pszPath, ProfileState state, int err) {
    std::string path = Printable(pszPath ? pszPath : "");
    switch (state) {
    case ProfileState::Damaged: {
        std::string aside = std::string(pszPath) + ".damaged";
        struct stat st;
        for (int i = 1; i < kMaxDamagedCopies && lstat(aside.c_str(), &st) == 0; ++i)
            aside = std::string(pszPath) + ".damaged." + std::to_string(i);
        return "the profile " + path + " is damaged; kept aside as " + Printable(aside) + " at the next save";
    }
    case ProfileState::Unreadable:
        return "the profile " + path + " cannot be read (" +
               (err == EINVAL ? std::string("not a regular file") : std::strerror(err)) + ")";
    case ProfileState::RefusedLink:
        return "the profile " + path +
               " is a symbolic link of another user in a shared folder; it is not followed (use the file's own path)";
    default:
        return "";
    }
}

bool ProfileImageIsSound(const uint8_t* pb, size_t cb) {
    auto bytes = std::make_shared<const ByteBuffer>(pb, pb + cb);
    Image image;
    return ParseImage(std::move(bytes), &image);
}

bool CompactProfileImage(const uint8_t* pb, size_t cb, std::vector<uint8_t>* pOut) {
    pOut->clear();
    if (cb > kMaxFile) return false;
    auto bytes = std::make_shared<const ByteBuffer>(pb, pb + cb);
    Image image;
    if (!ParseImage(std::move(bytes), &image)) return false;
    MemorySink sink(pOut);
    return WriteCompact(image, sink);
}

BOOL UpdateProfileValue(HINI hini, PCSZ pszApp, PCSZ pszKey,
                        const std::function<ValueUpdate(const std::vector<uint8_t>*, std::vector<uint8_t>*)>& update) {
    if (!pszApp || !pszKey || !update || std::strlen(pszApp) >= kMaxName || std::strlen(pszKey) >= kMaxName)
        return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    Profile* p = Find(hini);
    if (!p) return FALSE;
    Change c;
    c.app = Bytes::Name(pszApp);
    c.fKey = true;
    c.key = Bytes::Name(pszKey);
    c.update = update;
    return Commit(*p, c) ? TRUE : FALSE;
}

bool HoldProfile(PCSZ pszPath, std::string* pRefusal) {
    pRefusal->clear();
    std::string target;
    bool fRefused;
    if (!pszPath || !ResolveLinks(pszPath, &target, &fRefused)) return true;
    pid_t holder;
    if (HoldIndicator(target, &holder) != IndicatorHold::InUse) return true;
    *pRefusal = Printable(pszPath) + " is in use by " +
                (holder > 0 ? "process " + std::to_string(holder) : std::string("another process"));
    return false;
}

void SetProfileRenameHook(std::function<void()> hook) { SetBeforeRenameHook(std::move(hook)); }

}  // namespace platform
