/*
 * test_keystore.cpp - the keystore against a real Secret Service,
 * and its behaviour when there is none.
 *
 * The keyring tests need the private gnome-keyring that
 * scripts/with-keyring.sh starts (XMEL_KEYRING=1); they plant entries of
 * the time before profiles with secret-tool, as a user's older setup
 * would have them, and look at what was stored with libsecret itself.
 * The tests without a Secret Service need none: each runs in a fresh
 * child process (a death test re-executing this program), because the
 * session bus address is read when the process first reaches the bus.
 * Passwords here are placeholders, and assertions never print them.
 */
/* ctest: services keyring */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/doscalls.h"
#include "platform/keystore.h"
#include "support/need_service.h"
#include "support/read_all.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char kPwA[] = "placeholder-A";
const char kPwB[] = "placeholder-B";
const char kPwOld[] = "placeholder-old";

bool EnvIs(const char* pszName, const char* pszValue) {
    const char* p = getenv(pszName);
    return p != nullptr && std::strcmp(p, pszValue) == 0;
}

bool SameText(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

class TempDir {
public:
    TempDir() {
        char szTemplate[] = "/tmp/xmel-ks.XXXXXX";
        const char* p = mkdtemp(szTemplate);
        if (p != nullptr) path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* Runs a program (no shell) with the text on its standard input; its
 * standard output is collected.  Returns the exit status, -1 when it could
 * not run. */
int RunTool(const std::vector<std::string>& args, const std::string& input, std::string* pOutput) {
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(inPipe[0]);
    close(outPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        return -1;
    }
    if (!input.empty() && write(inPipe[1], input.data(), input.size()) < 0) { /* the status tells */
    }
    close(inPipe[1]);
    std::string out = xmeltest::ReadAllAndClose(outPipe[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (pOutput != nullptr) *pOutput = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* One item of the keyring as libsecret reports it. */
struct Entry {
    std::string label;
    std::map<std::string, std::string> attrs;
    std::string secret;
    bool HasProfile() const { return attrs.count("profile") != 0; }
};

/* Every item with application = key = "XMELS", whatever else it has. */
std::vector<Entry> XmelEntries() {
    std::vector<Entry> entries;
    GHashTable* pAttrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(pAttrs, const_cast<char*>("application"), const_cast<char*>("XMELS"));
    g_hash_table_insert(pAttrs, const_cast<char*>("key"), const_cast<char*>("XMELS"));
    GError* pErr = nullptr;
    GList* pItems = secret_service_search_sync(
        nullptr, nullptr, pAttrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &pErr);
    g_hash_table_unref(pAttrs);
    if (pErr != nullptr) {
        ADD_FAILURE() << "keyring search failed: " << pErr->message;
        g_error_free(pErr);
        return entries;
    }
    for (GList* p = pItems; p != nullptr; p = p->next) {
        auto* pItem = static_cast<SecretItem*>(p->data);
        Entry e;
        gchar* pszLabel = secret_item_get_label(pItem);
        e.label = pszLabel != nullptr ? pszLabel : "";
        g_free(pszLabel);
        GHashTable* pItemAttrs = secret_item_get_attributes(pItem);
        GHashTableIter it;
        gpointer k, v;
        g_hash_table_iter_init(&it, pItemAttrs);
        while (g_hash_table_iter_next(&it, &k, &v)) e.attrs[static_cast<char*>(k)] = static_cast<char*>(v);
        g_hash_table_unref(pItemAttrs);
        SecretValue* pValue = secret_item_get_secret(pItem);
        if (pValue != nullptr) {
            const gchar* pszText = secret_value_get_text(pValue);
            e.secret = pszText != nullptr ? pszText : "";
            secret_value_unref(pValue);
        }
        entries.push_back(e);
    }
    g_list_free_full(pItems, g_object_unref);
    secret_service_disconnect();
    return entries;
}

/* Whose entries a test may look at and remove: those of profiles in its
 * folder, and the old entries it planted (marked with its folder).  The
 * keyring is shared with every other test of the run. */
std::string g_testFolder;  // as created
std::string g_testReal;    // with links resolved

bool IsMine(const Entry& e) {
    auto it = e.attrs.find("profile");
    if (it != e.attrs.end()) return it->second.rfind(g_testReal + "/", 0) == 0;
    it = e.attrs.find("xmel-test");
    return it != e.attrs.end() && it->second == g_testFolder;
}

std::vector<Entry> MyEntries() {
    std::vector<Entry> out;
    for (const auto& e : XmelEntries())
        if (IsMine(e)) out.push_back(e);
    return out;
}

std::vector<Entry> EntriesOf(const std::string& profile) {
    std::vector<Entry> out;
    for (const auto& e : MyEntries()) {
        auto it = e.attrs.find("profile");
        if (it != e.attrs.end() && it->second == profile) out.push_back(e);
    }
    return out;
}

std::vector<Entry> OldEntries() {
    std::vector<Entry> out;
    for (const auto& e : MyEntries())
        if (!e.HasProfile()) out.push_back(e);
    return out;
}

/* An entry as a user's older setup left it: no profile attribute.  The
 * extra attribute only tells the tests whose it is. */
bool PlantOldEntry(const char* pszPassword, const char* pszLabel = "xMEL") {
    return RunTool({"secret-tool", "store", std::string("--label=") + pszLabel, "application", "XMELS", "key", "XMELS",
                    "xmel-test", g_testFolder},
                   pszPassword, nullptr) == 0;
}

/* A profile file as the user's own, private one. */
void MakeProfileFile(const std::string& path, mode_t mode = 0600) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    chmod(path.c_str(), mode);
}

std::string RealFolder(const std::string& path) {
    char szReal[PATH_MAX];
    return realpath(path.c_str(), szReal) != nullptr ? szReal : "";
}

/* Each test works in a folder of its own, which is also the current
 * folder, and removes its entries at both ends.  Old entries are seen by
 * every profile, so the keyring tests take turns: they hold a lock in the
 * private runtime folder that scripts/with-keyring.sh made, which other
 * tests that touch the keyring can share. */
class KeystoreKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        XMEL_NEED_SERVICE(EnvIs("XMEL_KEYRING", "1"), "no private Secret Service: run through scripts/with-keyring.sh");
        const char* pszRun = getenv("XDG_RUNTIME_DIR");
        std::string lock = std::string(pszRun != nullptr ? pszRun : "/tmp") + "/xmel-keyring.lock";
        lockFd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lockFd_, 0) << lock;
        ASSERT_EQ(flock(lockFd_, LOCK_EX), 0) << lock;

        ASSERT_FALSE(dir_.Path().empty());
        real_ = RealFolder(dir_.Path());
        ASSERT_FALSE(real_.empty());
        g_testFolder = dir_.Path();
        g_testReal = real_;
        ASSERT_NE(getcwd(szOldCwd_, sizeof szOldCwd_), nullptr);
        ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
        for (const auto& e : XmelEntries())
            ASSERT_TRUE(e.HasProfile()) << "an entry without profile (\"" << e.label
                                        << "\") is in the test keyring; the tests below need none but their own";
    }
    void TearDown() override {
        if (szOldCwd_[0] != '\0') {
            ClearMine();
            EXPECT_EQ(chdir(szOldCwd_), 0);
        }
        if (lockFd_ >= 0) close(lockFd_);
    }
    static void ClearMine() {
        for (const auto& e : MyEntries()) {
            auto it = e.attrs.find("profile");
            bool fProfile = it != e.attrs.end();
            RunTool({"secret-tool", "clear", "application", "XMELS", "key", "XMELS", fProfile ? "profile" : "xmel-test",
                     fProfile ? it->second : g_testFolder},
                    "", nullptr);
        }
        EXPECT_TRUE(MyEntries().empty());
    }
    /* The fetch, with the buffer filled with junk first. */
    static ULONG Fetch(const std::string& path, char* pszBuffer, ULONG cb) {
        std::memset(pszBuffer, 'x', cb);
        return KsFetchPassword(path.c_str(), pszBuffer, cb);
    }

    TempDir dir_;
    std::string real_;
    char szOldCwd_[PATH_MAX] = "";
    int lockFd_ = -1;
};

TEST_F(KeystoreKeyring, StoreFetchRemoveRoundTrip) {
    std::string path = dir_ / "XMEL.INI";
    char sz[33];

    EXPECT_EQ(Fetch(path, sz, sizeof sz), static_cast<ULONG>(KS_NOT_FOUND));
    EXPECT_TRUE(sz[0] == '\0') << "buffer not left empty";

    ASSERT_EQ(KsStorePassword(path.c_str(), kPwA), static_cast<ULONG>(KS_OK));
    ASSERT_EQ(Fetch(path, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwA)) << "fetched text differs from the stored one";

    /* What a user sees in the keyring: the three attributes, a label that
     * names xMEL and the profile, the password as the secret. */
    std::vector<Entry> all = MyEntries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].attrs["profile"], real_ + "/XMEL.INI");
    EXPECT_NE(all[0].label.find("xMEL"), std::string::npos) << all[0].label;
    EXPECT_NE(all[0].label.find(real_ + "/XMEL.INI"), std::string::npos) << all[0].label;
    EXPECT_TRUE(all[0].secret == kPwA) << "stored secret is not the password text";

    /* The user's own tool finds it by its attributes. */
    std::string out;
    EXPECT_EQ(RunTool({"secret-tool", "lookup", "application", "XMELS", "key", "XMELS", "profile", real_ + "/XMEL.INI"},
                      "", &out),
              0);
    EXPECT_TRUE(out == kPwA) << "secret-tool lookup gives another text";

    EXPECT_EQ(KsRemovePassword(path.c_str()), static_cast<ULONG>(KS_OK));
    EXPECT_EQ(Fetch(path, sz, sizeof sz), static_cast<ULONG>(KS_NOT_FOUND));
    EXPECT_TRUE(sz[0] == '\0') << "buffer not left empty";
    EXPECT_TRUE(MyEntries().empty());
    EXPECT_EQ(KsRemovePassword(path.c_str()), static_cast<ULONG>(KS_NOT_FOUND));
}

TEST_F(KeystoreKeyring, StoreReplacesTheEarlierPassword) {
    std::string path = dir_ / "XMEL.INI";
    ASSERT_EQ(KsStorePassword(path.c_str(), kPwA), static_cast<ULONG>(KS_OK));
    ASSERT_EQ(KsStorePassword(path.c_str(), kPwB), static_cast<ULONG>(KS_OK));
    char sz[33];
    ASSERT_EQ(Fetch(path, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwB)) << "the first password is still fetched";
    EXPECT_EQ(EntriesOf(real_ + "/XMEL.INI").size(), 1u);
}

/* Passwords longer than the buffer are cut before the character that no
 * longer fits whole; the buffer is always terminated. */
TEST_F(KeystoreKeyring, LongPasswordIsCutAtACharacterBoundary) {
    struct Case {
        const char* pszStored;
        ULONG cb;
        const char* pszExpected;
    };
    const Case cases[] = {
        {"abcdefghijklmnopqrstuvwxyz012345", 33, "abcdefghijklmnopqrstuvwxyz012345"},  // 32 bytes fit exactly
        {"abcdefghijklmnopqrstuvwxyz0123456", 33, "abcdefghijklmnopqrstuvwxyz012345"},
        {"ab\xC3\xA4"
         "cd",
         4, "ab"},  // ä would need bytes 3 and 4
        {"ab\xC3\xA4"
         "cd",
         5, "ab\xC3\xA4"},  // ä just fits
        {"a\xE2\x82\xAC"
         "b",
         4, "a"},  // € needs three
        {"a\xE2\x82\xAC"
         "b",
         5, "a\xE2\x82\xAC"},
        {"\xF0\x9D\x84\x9E"
         "x",
         4, ""},  // the clef needs four
        {"\xF0\x9D\x84\x9E"
         "x",
         5, "\xF0\x9D\x84\x9E"},
        {"\xC3\xA4\xC3\xA4\xC3\xA4", 1, ""},
    };
    std::string path = dir_ / "XMEL.INI";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer of " << c.cb << " for a text of " << std::strlen(c.pszStored)
                                        << " bytes");
        ASSERT_EQ(KsStorePassword(path.c_str(), c.pszStored), static_cast<ULONG>(KS_OK));
        char sz[40];
        std::memset(sz, 'x', sizeof sz);
        ASSERT_EQ(KsFetchPassword(path.c_str(), sz, c.cb), static_cast<ULONG>(KS_OK));
        EXPECT_TRUE(SameText(sz, c.pszExpected)) << "cut in the wrong place (" << std::strlen(sz) << " bytes)";
        EXPECT_TRUE(sz[c.cb] == 'x') << "wrote beyond the buffer";
    }
}

TEST_F(KeystoreKeyring, TwoProfilesKeepTheirOwnPasswords) {
    std::string one = dir_ / "one.ini";
    std::string two = dir_ / "two.ini";
    char sz[33];

    ASSERT_EQ(KsStorePassword(one.c_str(), kPwA), static_cast<ULONG>(KS_OK));
    /* A look-up by application and key alone would hand the first
     * profile's entry to the second. */
    EXPECT_EQ(Fetch(two, sz, sizeof sz), static_cast<ULONG>(KS_NOT_FOUND));
    EXPECT_TRUE(sz[0] == '\0') << "buffer not left empty";

    ASSERT_EQ(KsStorePassword(two.c_str(), kPwB), static_cast<ULONG>(KS_OK));
    ASSERT_EQ(Fetch(one, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwA)) << "first profile fetched another password";
    ASSERT_EQ(Fetch(two, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwB)) << "second profile fetched another password";

    EXPECT_EQ(EntriesOf(real_ + "/one.ini").size(), 1u);
    EXPECT_EQ(EntriesOf(real_ + "/two.ini").size(), 1u);
    std::vector<Entry> all = MyEntries();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(all[0].label, all[1].label) << "labels do not tell the profiles apart";
}

TEST_F(KeystoreKeyring, OldEntryServesEveryProfileUntilItSavesItsOwn) {
    std::string one = dir_ / "one.ini";
    std::string two = dir_ / "two.ini";
    char sz[33];
    ASSERT_TRUE(PlantOldEntry(kPwOld));
    MakeProfileFile(one), MakeProfileFile(two);

    for (const std::string& path : {one, two}) {
        ASSERT_EQ(Fetch(path, sz, sizeof sz), static_cast<ULONG>(KS_OK)) << path;
        EXPECT_TRUE(SameText(sz, kPwOld)) << path << " did not get the old entry";
    }

    /* The first profile saves (the fetched password, then a changed one):
     * its entry is its own, the old one stays for the second. */
    ASSERT_EQ(KsStorePassword(one.c_str(), kPwOld), static_cast<ULONG>(KS_OK));
    ASSERT_EQ(KsStorePassword(one.c_str(), kPwA), static_cast<ULONG>(KS_OK));
    ASSERT_EQ(Fetch(one, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwA)) << "first profile did not get its own entry";
    ASSERT_EQ(Fetch(two, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwOld)) << "second profile did not get the old entry";
    std::vector<Entry> old = OldEntries();
    ASSERT_EQ(old.size(), 1u);
    EXPECT_TRUE(old[0].secret == kPwOld) << "the old entry was changed";

    ASSERT_EQ(KsStorePassword(two.c_str(), kPwB), static_cast<ULONG>(KS_OK));
    ASSERT_EQ(Fetch(two, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwB)) << "second profile did not get its own entry";
    EXPECT_EQ(OldEntries().size(), 1u);
    EXPECT_EQ(MyEntries().size(), 3u);
}

/* The entry without a profile is the user's password for any profile
 * that asks: only a profile file of the user's own, that nobody else may
 * change, in a folder nobody else may change, gets it, and then keeps it
 * as its own entry. */
TEST_F(KeystoreKeyring, OldEntryGoesOnlyToTheUsersOwnPrivateProfiles) {
    ASSERT_TRUE(PlantOldEntry(kPwOld));
    ASSERT_EQ(mkdir((dir_ / "shared").c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir_ / "shared").c_str(), 01777), 0);
    ASSERT_EQ(mkdir((dir_ / "group").c_str(), 0770), 0);
    ASSERT_EQ(chmod((dir_ / "group").c_str(), 0770), 0);
    struct Case {
        const char* what;
        std::string path;
        std::function<void(const std::string&)> make;
        bool fGets;
    } cases[] = {
        {"own private file", dir_ / "mine.ini", [](const std::string& p) { MakeProfileFile(p); }, true},
        {"own file others may read", dir_ / "read.ini", [](const std::string& p) { MakeProfileFile(p, 0644); }, true},
        {"file others may write", dir_ / "open.ini", [](const std::string& p) { MakeProfileFile(p, 0666); }, false},
        {"file in a shared sticky folder", dir_ / "shared/XMEL.INI", [](const std::string& p) { MakeProfileFile(p); },
         false},
        {"file in a folder the group may write", dir_ / "group/XMEL.INI",
         [](const std::string& p) { MakeProfileFile(p); }, false},
        {"file not there", dir_ / "missing.ini", [](const std::string&) {}, false},
        {"file of another user", dir_ / "theirs.ini",
         [](const std::string& p) {
             MakeProfileFile(p);
             if (chown(p.c_str(), 65534, 65534) != 0) std::fprintf(stderr, "chown failed\n");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.path == dir_ / "theirs.ini" && geteuid() != 0) continue;
        c.make(c.path);
        char sz[33];
        ULONG rc = Fetch(c.path, sz, sizeof sz);
        EXPECT_EQ(rc, static_cast<ULONG>(c.fGets ? KS_OK : KS_NOT_FOUND));
        EXPECT_EQ(SameText(sz, kPwOld), c.fGets);
        std::vector<Entry> own = EntriesOf(RealFolder(dir_.Path()) + c.path.substr(dir_.Path().size()));
        EXPECT_EQ(own.size(), c.fGets ? 1u : 0u) << "the old entry did not become the profile's own";
        if (c.fGets) {
            EXPECT_TRUE(own[0].secret == kPwOld);
        }
    }
    ASSERT_EQ(OldEntries().size(), 1u) << "the old entry itself stays for other profiles";
}

TEST_F(KeystoreKeyring, ClearedPasswordRemovesOnlyThatProfilesEntry) {
    std::string one = dir_ / "one.ini";
    std::string two = dir_ / "two.ini";
    char sz[33];
    ASSERT_EQ(KsStorePassword(one.c_str(), kPwA), static_cast<ULONG>(KS_OK));
    ASSERT_EQ(KsStorePassword(two.c_str(), kPwB), static_cast<ULONG>(KS_OK));

    EXPECT_EQ(KsRemovePassword(one.c_str()), static_cast<ULONG>(KS_OK));
    EXPECT_EQ(Fetch(one, sz, sizeof sz), static_cast<ULONG>(KS_NOT_FOUND));
    ASSERT_EQ(Fetch(two, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwB)) << "second profile lost its password";
    EXPECT_TRUE(EntriesOf(real_ + "/one.ini").empty());
    EXPECT_EQ(EntriesOf(real_ + "/two.ini").size(), 1u);
}

/* A profile that lived on the old entry and then cleared its password must
 * not get the old password back, while the old entry stays for the rest. */
TEST_F(KeystoreKeyring, ClearedPasswordStaysClearedBesideAnOldEntry) {
    std::string one = dir_ / "one.ini";
    std::string two = dir_ / "two.ini";
    char sz[33];
    ASSERT_TRUE(PlantOldEntry(kPwOld));
    MakeProfileFile(one), MakeProfileFile(two);
    ASSERT_EQ(KsStorePassword(one.c_str(), kPwA), static_cast<ULONG>(KS_OK));

    EXPECT_EQ(KsRemovePassword(one.c_str()), static_cast<ULONG>(KS_OK));
    EXPECT_EQ(Fetch(one, sz, sizeof sz), static_cast<ULONG>(KS_NOT_FOUND));
    EXPECT_TRUE(sz[0] == '\0') << "buffer not left empty";
    ASSERT_EQ(Fetch(two, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwOld)) << "second profile lost the old entry";
    std::vector<Entry> old = OldEntries();
    ASSERT_EQ(old.size(), 1u);
    EXPECT_TRUE(old[0].secret == kPwOld) << "the old entry was changed";

    /* The marker holds no password and says what it is; a later save
     * replaces it. */
    std::vector<Entry> mine = EntriesOf(real_ + "/one.ini");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_TRUE(mine[0].secret.empty()) << "the cleared entry still holds a password";
    EXPECT_NE(mine[0].label.find("cleared"), std::string::npos) << mine[0].label;
    ASSERT_EQ(KsStorePassword(one.c_str(), kPwB), static_cast<ULONG>(KS_OK));
    ASSERT_EQ(Fetch(one, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwB)) << "the new password was not taken after clearing";
    EXPECT_EQ(EntriesOf(real_ + "/one.ini").size(), 1u);
}

/* However the profile is named, it is the same file and the same entry:
 * relative, absolute, with "." and "..", through a linked folder, as a
 * link to the file; for a file that exists and for one not written yet. */
TEST_F(KeystoreKeyring, EveryNameOfTheSameFileFindsTheSameEntry) {
    ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ / "real/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", (dir_ / "linked").c_str()), 0);

    for (bool fExists : {false, true}) {
        SCOPED_TRACE(fExists ? "file exists" : "file not written yet");
        std::string file = dir_ / "real/XMEL.INI";
        if (fExists) {
            FILE* f = fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fclose(f);
        }
        const std::string names[] = {
            "real/XMEL.INI",          "./real/XMEL.INI", "real/sub/../XMEL.INI",          "real//XMEL.INI", file,
            dir_ / "linked/XMEL.INI", "linked/XMEL.INI", dir_ / "linked/sub/../XMEL.INI",
        };
        for (const std::string& name : names) {
            ASSERT_EQ(KsStorePassword(name.c_str(), kPwA), static_cast<ULONG>(KS_OK)) << name;
            std::vector<Entry> all = MyEntries();
            ASSERT_EQ(all.size(), 1u) << name;
            EXPECT_EQ(all[0].attrs["profile"], real_ + "/real/XMEL.INI") << "stored as " << name;
            ASSERT_EQ(KsRemovePassword(name.c_str()), static_cast<ULONG>(KS_OK)) << name;
        }
        ASSERT_EQ(KsStorePassword(names[0].c_str(), kPwA), static_cast<ULONG>(KS_OK));
        for (const std::string& name : names) {
            char sz[33];
            ASSERT_EQ(Fetch(name, sz, sizeof sz), static_cast<ULONG>(KS_OK)) << "fetched as " << name;
            EXPECT_TRUE(SameText(sz, kPwA)) << "fetched as " << name;
        }
        ASSERT_EQ(KsRemovePassword(file.c_str()), static_cast<ULONG>(KS_OK));
    }

    /* A link to the profile file itself writes the same file. */
    ASSERT_EQ(symlink("real/XMEL.INI", (dir_ / "file-link.ini").c_str()), 0);
    ASSERT_EQ(KsStorePassword("file-link.ini", kPwB), static_cast<ULONG>(KS_OK));
    char sz[33];
    ASSERT_EQ(Fetch("real/XMEL.INI", sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwB)) << "a link to the file reached another entry";
}

/* A profile in a folder that does not exist yet is named lexically from
 * the current folder. */
TEST_F(KeystoreKeyring, FolderNotCreatedYet) {
    ASSERT_EQ(KsStorePassword("new/./deeper/../XMEL.INI", kPwA), static_cast<ULONG>(KS_OK));
    std::vector<Entry> all = MyEntries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].attrs["profile"], real_ + "/new/XMEL.INI");
    char sz[33];
    ASSERT_EQ(Fetch(dir_ / "new/XMEL.INI", sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwA)) << "another entry for the same name";
}

TEST_F(KeystoreKeyring, UnusableArgumentsAreRefused) {
    char sz[8] = "xxxxxxx";
    EXPECT_EQ(KsFetchPassword("", sz, sizeof sz), static_cast<ULONG>(KS_UNAVAILABLE));
    EXPECT_TRUE(sz[0] == '\0') << "buffer not left empty";
    EXPECT_EQ(KsFetchPassword(nullptr, sz, sizeof sz), static_cast<ULONG>(KS_UNAVAILABLE));
    EXPECT_EQ(KsFetchPassword("XMEL.INI", sz, 0), static_cast<ULONG>(KS_UNAVAILABLE));
    EXPECT_EQ(KsStorePassword("", kPwA), static_cast<ULONG>(KS_UNAVAILABLE));
    EXPECT_EQ(KsStorePassword("XMEL.INI", nullptr), static_cast<ULONG>(KS_UNAVAILABLE));
    EXPECT_EQ(KsRemovePassword(""), static_cast<ULONG>(KS_UNAVAILABLE));
    EXPECT_TRUE(MyEntries().empty());
}

/* The password is fetched again by a background task when the store was
 * not reachable at start, so the calls must fit a task's stack (measured:
 * about 10 KB of it).  Too little would end the program with SIGSEGV. */
struct TaskCalls {
    std::string own, other;
    ULONG aulRc[4] = {99, 99, 99, 99};
    bool fSame = false;
};

void* RunTaskCalls(void* pv) {
    auto* p = static_cast<TaskCalls*>(pv);
    char sz[33];
    p->aulRc[0] = KsStorePassword(p->own.c_str(), kPwA);
    p->aulRc[1] = KsFetchPassword(p->own.c_str(), sz, sizeof sz);
    p->fSame = SameText(sz, kPwA);
    p->aulRc[2] = KsFetchPassword(p->other.c_str(), sz, sizeof sz);
    p->aulRc[3] = KsRemovePassword(p->other.c_str());
    return nullptr;
}

TEST_F(KeystoreKeyring, CallsFitABackgroundTaskStack) {
    ASSERT_TRUE(PlantOldEntry(kPwOld));
    TaskCalls calls;
    calls.own = dir_ / "XMEL.INI";
    calls.other = dir_ / "other.ini";
    MakeProfileFile(calls.other);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, DosEffectiveStackSize(TASK_STACK_SIZE)), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, RunTaskCalls, &calls), 0);
    pthread_attr_destroy(&attr);
    pthread_join(t, nullptr);
    EXPECT_EQ(calls.aulRc[0], static_cast<ULONG>(KS_OK));
    EXPECT_EQ(calls.aulRc[1], static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(calls.fSame) << "fetched text differs from the stored one";
    EXPECT_EQ(calls.aulRc[2], static_cast<ULONG>(KS_OK));
    EXPECT_EQ(calls.aulRc[3], static_cast<ULONG>(KS_OK));
}

/* A second keyring whose password the test knows, made through
 * gnome-keyring's own interface for that (which takes the password without
 * a prompt), so that it can be locked and unlocked again.  While it lives
 * it is the default keyring; at the end the login keyring is the default
 * again and this one is deleted. */
class ScratchKeyring {
public:
    ScratchKeyring() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ == nullptr) return;
        GVariant* pReply = Call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (pReply == nullptr) return;
        const gchar* pszSession = nullptr;
        GVariant* pOutput = nullptr;
        g_variant_get(pReply, "(v&o)", &pOutput, &pszSession);
        session_ = pszSession;
        g_variant_unref(pOutput);
        g_variant_unref(pReply);

        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("xmel-scratch"));
        pReply = Call("/org/freedesktop/secrets", kInternal, "CreateWithMasterPassword",
                      g_variant_new("(a{sv}@(oayays))", &props, Master()));
        if (pReply == nullptr) return;
        const gchar* pszPath = nullptr;
        g_variant_get(pReply, "(&o)", &pszPath);
        path_ = pszPath;
        g_variant_unref(pReply);
        SetDefault(path_.c_str());
    }
    ~ScratchKeyring() {
        if (!path_.empty()) {
            SetDefault("/org/freedesktop/secrets/collection/login");
            Unlock();
            GVariant* pReply = Call(path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr);
            if (pReply != nullptr) g_variant_unref(pReply);
        }
        if (bus_ != nullptr) g_object_unref(bus_);
    }
    bool Ready() const { return !path_.empty(); }

    bool Lock() {
        const gchar* apsz[] = {path_.c_str(), nullptr};
        GVariant* pReply =
            Call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", apsz));
        if (pReply != nullptr) g_variant_unref(pReply);
        return pReply != nullptr;
    }
    bool Unlock() {
        GVariant* pReply = Call("/org/freedesktop/secrets", kInternal, "UnlockWithMasterPassword",
                                g_variant_new("(o@(oayays))", path_.c_str(), Master()));
        if (pReply != nullptr) g_variant_unref(pReply);
        return pReply != nullptr;
    }

private:
    static constexpr const char* kInternal = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

    GVariant* Call(const char* pszPath, const char* pszIface, const char* pszMethod, GVariant* pArgs) {
        GError* pErr = nullptr;
        GVariant* pReply = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", pszPath, pszIface, pszMethod,
                                                       pArgs, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &pErr);
        if (pErr != nullptr) {
            ADD_FAILURE() << pszMethod << ": " << pErr->message;
            g_error_free(pErr);
        }
        return pReply;
    }
    void SetDefault(const char* pszPath) {
        GVariant* pReply = Call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SetAlias",
                                g_variant_new("(so)", "default", pszPath));
        if (pReply != nullptr) g_variant_unref(pReply);
    }
    /* The keyring's own password, a placeholder, in a plain session. */
    GVariant* Master() const {
        static const char kMaster[] = "placeholder-keyring";
        return g_variant_new("(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kMaster, sizeof kMaster - 1, 1),
                             "text/plain");
    }

    GDBusConnection* bus_ = nullptr;
    std::string session_;
    std::string path_;
};

/* A locked keyring that is not unlocked (here: no prompt can be shown)
 * is unreachable for all three calls.  In particular its locked entry is
 * neither passed over for an old one nor reported as missing, and the
 * failed store and removal leave it as it was. */
TEST_F(KeystoreKeyring, LockedKeyringIsUnavailable) {
    std::string path = dir_ / "XMEL.INI";
    ASSERT_TRUE(PlantOldEntry(kPwOld));
    ScratchKeyring scratch;
    ASSERT_TRUE(scratch.Ready());
    ASSERT_EQ(KsStorePassword(path.c_str(), kPwA), static_cast<ULONG>(KS_OK));
    ASSERT_TRUE(scratch.Lock());

    char sz[33];
    EXPECT_EQ(Fetch(path, sz, sizeof sz), static_cast<ULONG>(KS_UNAVAILABLE));
    EXPECT_TRUE(sz[0] == '\0') << "buffer not left empty";
    EXPECT_EQ(KsStorePassword(path.c_str(), kPwB), static_cast<ULONG>(KS_UNAVAILABLE));
    EXPECT_EQ(KsRemovePassword(path.c_str()), static_cast<ULONG>(KS_UNAVAILABLE));

    ASSERT_TRUE(scratch.Unlock());
    ASSERT_EQ(Fetch(path, sz, sizeof sz), static_cast<ULONG>(KS_OK));
    EXPECT_TRUE(SameText(sz, kPwA)) << "the locked entry was changed";
}

/* ---- Without a Secret Service ---------------------------------------- */

/* The checks below run in a child process started afresh, so that the bus
 * address they set is the first this process ever sees.  They report on
 * stderr (shown by the parent when the child fails) and exit 0 when all
 * went as expected. */
class KeystoreNoService : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int g_childFailures = 0;

void ChildExpect(bool fOk, const char* pszWhat) {
    if (!fOk) {
        std::fprintf(stderr, "failed: %s\n", pszWhat);
        g_childFailures++;
    }
}

/* Fetch, store and remove all fail as unavailable, and the fetch leaves
 * its buffer empty. */
void ChildExpectAllUnavailable(const char* pszWhen) {
    char sz[33];
    std::memset(sz, 'x', sizeof sz);
    std::string what = std::string(pszWhen) + ": ";
    ChildExpect(KsFetchPassword("XMEL.INI", sz, sizeof sz) == KS_UNAVAILABLE, (what + "fetch").c_str());
    ChildExpect(sz[0] == '\0', (what + "fetch left text in the buffer").c_str());
    ChildExpect(KsStorePassword("XMEL.INI", kPwA) == KS_UNAVAILABLE, (what + "store").c_str());
    ChildExpect(KsRemovePassword("XMEL.INI") == KS_UNAVAILABLE, (what + "remove").c_str());
}

[[noreturn]] void ChildExit() {
    std::fflush(stderr);
    _exit(g_childFailures == 0 ? 0 : 1);
}

void ChildBusAddressPointingAtNothing() {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/xmel-bus", 1);
    ChildExpectAllUnavailable("no socket");
}

TEST_F(KeystoreNoService, BusAddressPointingAtNothing) {
    EXPECT_EXIT(
        {
            ChildBusAddressPointingAtNothing();
            ChildExit();
        },
        ::testing::ExitedWithCode(0), "");
}

/* With no address and no bus in the runtime folder, nothing may start a
 * bus: GLib would otherwise run dbus-launch, here a stand-in that leaves
 * a mark. */
void ChildNoBusIsNeverAutolaunched() {
    TempDir dir;
    std::string launcher = dir / "dbus-launch";
    FILE* f = std::fopen(launcher.c_str(), "w");
    ChildExpect(f != nullptr, "stand-in written");
    if (f == nullptr) return;
    std::fprintf(f, "#!/bin/sh\ntouch '%s'\nexit 1\n", (dir / "launched").c_str());
    std::fclose(f);
    chmod(launcher.c_str(), 0755);
    mkdir((dir / "run").c_str(), 0700);
    std::string path = dir.Path() + ":/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    /* GLib autolaunches only on an X11 desktop; no server has to exist. */
    setenv("DISPLAY", ":97", 1);
    ChildExpectAllUnavailable("no bus");
    ChildExpect(access((dir / "launched").c_str(), F_OK) != 0, "dbus-launch was run");
    setenv("DBUS_SESSION_BUS_ADDRESS", "autolaunch:", 1);
    ChildExpectAllUnavailable("autolaunch address");
    ChildExpect(access((dir / "launched").c_str(), F_OK) != 0, "dbus-launch was run for autolaunch:");
}

TEST_F(KeystoreNoService, NoBusIsNeverAutolaunched) {
    EXPECT_EXIT(
        {
            ChildNoBusIsNeverAutolaunched();
            ChildExit();
        },
        ::testing::ExitedWithCode(0), "");
}

bool FindProgram(const char* pszName) {
    return RunTool({"sh", "-c", std::string("command -v ") + pszName + " >/dev/null"}, "", nullptr) == 0;
}

/* A session bus of its own with no Secret Service on it and nothing to
 * activate: the store answers unavailable.  Then the bus goes away under
 * the process, which must neither die with it nor wait. */
void ChildBusWithoutSecretServiceAndBusGoingAway() {
    TempDir dir;
    std::string conf = dir / "bus.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    ChildExpect(f != nullptr, "bus configuration written");
    if (f == nullptr) return;
    std::fprintf(f,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:path=%s</listen>"
                 "<auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n",
                 (dir / "bus").c_str());
    std::fclose(f);
    /* The bus must not outlive this child, nor hold the descriptors the
     * parent test waits on: it gets only its output pipe, and dies with
     * the child however the child ends. */
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return;
    std::string confArg = "--config-file=" + conf;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(outPipe[1], 1);
        dup2(devnull, 2);
        close_range(3, ~0U, 0);
        execlp("dbus-daemon", "dbus-daemon", confArg.c_str(), "--nofork", "--print-address=1", (char*)nullptr);
        _exit(127);
    }
    close(outPipe[1]);
    ChildExpect(pid > 0, "dbus-daemon started");
    if (pid <= 0) return;
    /* The address is printed once the bus listens. */
    std::string addr;
    char c;
    while (read(outPipe[0], &c, 1) == 1 && c != '\n') addr += c;
    ChildExpect(!addr.empty(), "dbus-daemon printed its address");
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    ChildExpectAllUnavailable("bus without a Secret Service");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(outPipe[0]);
    ChildExpectAllUnavailable("bus gone");
    ChildExpectAllUnavailable("bus still gone");
}

TEST_F(KeystoreNoService, BusWithoutSecretServiceAndBusGoingAway) {
    XMEL_NEED_SERVICE(FindProgram("dbus-daemon"), "dbus-daemon is not installed");
    EXPECT_EXIT(
        {
            ChildBusWithoutSecretServiceAndBusGoingAway();
            ChildExit();
        },
        ::testing::ExitedWithCode(0), "");
}

/* A peer that takes the connection and never says a word: every call is
 * cut off by the bound (shortened here) instead of waiting for ever. */
void ChildSilentPeerIsCutOffByTheBound() {
    TempDir dir;
    std::string sock = dir / "silent";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    bool fListening = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 8) == 0;
    ChildExpect(fListening, "silent peer listening");
    if (!fListening) return;
    static int s_accepted = 0;
    std::thread([fd] {
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            __atomic_add_fetch(&s_accepted, 1, __ATOMIC_SEQ_CST);  // kept open, never answered
        }
    }).detach();
    std::string addr = "unix:path=" + sock;
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    KsSetTimeout(300);
    ChildExpectAllUnavailable("silent peer");
    ChildExpect(__atomic_load_n(&s_accepted, __ATOMIC_SEQ_CST) >= 3, "each call reached the peer");
}

TEST_F(KeystoreNoService, SilentPeerIsCutOffByTheBound) {
    EXPECT_EXIT(
        {
            ChildSilentPeerIsCutOffByTheBound();
            ChildExit();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
