/*
 * test_settings.cpp - the settings record as the profile file and the
 * keystore keep it: the stored bytes at their offsets, the
 * defaults, the screen-size rule, short, long and unterminated stored
 * values, the password that never reaches the profile file, and which
 * save may remove the stored password.
 *
 * The records are built byte by byte at their documented offsets, not
 * through the SETTINGS struct, so that a layout mistake in the struct
 * shows up here instead of being repeated.  Tests that need the real
 * Secret Service run under scripts/with-keyring.sh; every other test
 * keeps the session bus out of reach, so it never meets a keyring.
 * Passwords are placeholders and no assertion prints one.
 */
/* ctest: unit keyring */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "common/xmel.h"
#include "platform/backend/core.h"
#include "platform/backend/headless.h"
#include "platform/keystore.h"
#include "platform/pmshapi.h"
#include "platform/pmwin.h"
#include "settings/settings.h"
#include "settings/settingsdlg.h"
#include "shell/shell.h"
#include "support/app_harness.h"
#include "support/profile_image.h"
#include "support/startup_child.h"

using namespace xmeltest;

namespace {

/* Offsets and sizes of the stored value. */
constexpr size_t kRecord = 808;
constexpr size_t kXPos = 0, kYPos = 4, kScreenCx = 8, kScreenCy = 12, kMinutes = 16, kFloat = 20, kSound = 24;
constexpr size_t kServer = 28, kPort = 156, kUser = 189, kPassword = 222, kProgram = 255, kParams = 515, kWav = 548;

struct TextField {
    const char* name;
    size_t off;
    size_t cb;
    char* (*in)(); /* the field in the live record */
};

const TextField kTextFields[] = {
    {"szServer", kServer, 128, [] { return settings.szServer; }},
    {"szPort", kPort, 33, [] { return settings.szPort; }},
    {"szUser", kUser, 33, [] { return settings.szUser; }},
    {"szPassword", kPassword, 33, [] { return settings.szPassword; }},
    {"szMailProgram", kProgram, 260, [] { return settings.szMailProgram; }},
    {"szParameters", kParams, 33, [] { return settings.szParameters; }},
    {"szWavFile", kWav, 260, [] { return settings.szWavFile; }},
};

/* An 808-byte stored value, written field by field. */
struct Raw {
    ByteVec b = ByteVec(kRecord, 0);
    Raw& Long(size_t off, int32_t v) {
        PutU32(b, off, static_cast<uint32_t>(v));
        return *this;
    }
    Raw& Text(size_t off, size_t cb, const std::string& s) {
        std::fill(b.begin() + off, b.begin() + off + cb, 0);
        PutText(b, off, s, s.size() < cb);
        return *this;
    }
};

/* A record as a user's profile holds it, on this screen, without a
 * password in it. */
Raw UserRecord() {
    Raw r;
    r.Long(kXPos, 100).Long(kYPos, 200).Long(kScreenCx, 1024).Long(kScreenCy, 768);
    r.Long(kMinutes, 37).Long(kFloat, 0).Long(kSound, 1);
    r.Text(kServer, 128, "mäil.example.org").Text(kPort, 33, "995").Text(kUser, 33, "jörg");
    r.Text(kProgram, 260, "/usr/bin/thunderbird").Text(kParams, 33, "-mail");
    r.Text(kWav, 260, "/home/jörg/sounds/ding ✓.wav");
    return r;
}

void StoreValue(const std::string& path, const void* pv, ULONG cb) {
    HINI h = PrfOpenProfile(0, path.c_str());
    ASSERT_TRUE(PrfWriteProfileData(h, SETTINGS_APP, SETTINGS_KEY, pv, cb));
    PrfCloseProfile(h);
}

/* The stored value as it is in the file; empty when there is none. */
ByteVec StoredValue(const std::string& path) {
    ByteVec b(4096, 0);
    ULONG cb = static_cast<ULONG>(b.size());
    HINI h = PrfOpenProfile(0, path.c_str());
    BOOL found = PrfQueryProfileData(h, SETTINGS_APP, SETTINGS_KEY, b.data(), &cb);
    PrfCloseProfile(h);
    b.resize(found ? cb : 0);
    return b;
}

bool AllZero(const ByteVec& b, size_t off, size_t cb) {
    for (size_t i = off; i < off + cb; ++i)
        if (b[i] != 0) return false;
    return true;
}

bool Contains(const ByteVec& hay, const std::string& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

/* The longest start of s of at most cb bytes that ends on a character. */
std::string Utf8Prefix(const std::string& s, size_t cb) {
    if (s.size() <= cb) return s;
    size_t n = cb;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

bool ValidUtf8(const char* p) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    while (*s) {
        int n = *s < 0x80 ? 0 : (*s >> 5) == 6 ? 1 : (*s >> 4) == 14 ? 2 : (*s >> 3) == 30 ? 3 : -1;
        if (n < 0) return false;
        ++s;
        for (int i = 0; i < n; ++i, ++s)
            if ((*s & 0xC0) != 0x80) return false;
    }
    return true;
}

MRESULT PlainFrameProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) { return WinDefWindowProc(hwnd, msg, mp1, mp2); }

const char kTyped[] = "placeholder-typed";
const char kOld[] = "placeholder-old";
const char kStored[] = "placeholder-stored";

bool SameText(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

/* Stores a record of the time before the password store, which carries
 * kOld as its password, as the profile's; returns it. */
Raw StoreOldRecord(const std::string& profile) {
    Raw stored = UserRecord();
    stored.Text(kPassword, 33, kOld);
    StoreValue(profile, stored.b.data(), kRecord);
    return stored;
}

/* The record's load and save with a frame to take the position from, on
 * a 1024 x 768 screen. */
class SettingsRecord : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XMEL_BACKEND", "headless", 1);
        if (HideStore()) bus_.emplace();
        platform::headless::SetScreenSize(1024, 768);
        platform::headless::SetIdleHook(nullptr);
        ResetProcessState();
        hab = WinInitialize(0);
        ASSERT_NE(hab, NULLHANDLE);
        profile_ = dir_.File("XMEL.INI");
        std::strncpy(szProfilePath, profile_.c_str(), sizeof szProfilePath - 1);
        WinRegisterClass(hab, "xMELTestClient", PlainFrameProc, 0, 0);
        ULONG fl = FCF_ICON | FCF_NOBYTEALIGN | FCF_TASKLIST | FCF_SHELLPOSITION;
        hwndFrame =
            WinCreateStdWindow(HWND_DESKTOP, 0, &fl, "xMELTestClient", XMEL_TITLE, 0, NULLHANDLE, 1, &hwndClient);
        MoveFrame(100, 200);
    }
    void TearDown() override {
        platform::headless::SetIdleHook(nullptr);
        if (hwndFrame) WinDestroyWindow(hwndFrame);
        hwndFrame = hwndClient = NULLHANDLE;
        platform::headless::SetScreenSize(1024, 768);
        std::memset(&settings, 0, sizeof settings);
    }
    virtual bool HideStore() const { return true; }

    void MoveFrame(LONG x, LONG y) {
        WinSetWindowPos(hwndFrame, HWND_TOP, x, y, 60, 25, SWP_MOVE | SWP_SIZE | SWP_SHOW);
    }

    /* The settings dialog, answered by `user` (who must close it). */
    ULONG RunDialog(const std::function<void(HWND)>& user) {
        int calls = 0;
        platform::headless::SetIdleHook([&] {
            HWND dlg = platform::core::ActiveDialog();
            if (!dlg) return false;
            if (++calls == 1)
                user(dlg);
            else
                platform::core::DlgEscape(dlg); /* the script forgot to close it */
            return true;
        });
        ULONG rc = WinDlgBox(HWND_DESKTOP, hwndClient, SettingsDlgProc, NULLHANDLE, IDD_SETTINGS, NULL);
        platform::headless::SetIdleHook(nullptr);
        EXPECT_EQ(calls, 1) << "the dialog was left open by the test's user";
        return rc;
    }

    TempDir dir_;
    std::string profile_;
    std::optional<SessionBusHidden> bus_;
};

TEST_F(SettingsRecord, StoredBytesAreTheRecordAtItsOffsets) {
    Raw stored = UserRecord();
    StoreValue(profile_, stored.b.data(), kRecord);

    ASSERT_TRUE(LoadSettings());
    EXPECT_EQ(settings.lXPos, 100);
    EXPECT_EQ(settings.lYPos, 200);
    EXPECT_EQ(settings.lScreenCx, 1024);
    EXPECT_EQ(settings.lScreenCy, 768);
    EXPECT_EQ(settings.ulPollMinutes, 37u);
    EXPECT_EQ(settings.fFloatOnTop, 0u);
    EXPECT_EQ(settings.fPlaySound, 1u);
    EXPECT_STREQ(settings.szServer, "mäil.example.org");
    EXPECT_STREQ(settings.szPort, "995");
    EXPECT_STREQ(settings.szUser, "jörg");
    EXPECT_TRUE(settings.szPassword[0] == '\0');
    EXPECT_STREQ(settings.szMailProgram, "/usr/bin/thunderbird");
    EXPECT_STREQ(settings.szParameters, "-mail");
    EXPECT_STREQ(settings.szWavFile, "/home/jörg/sounds/ding ✓.wav");

    /* The save takes the frame's place now, negative coordinates included,
     * and writes every other byte as it was read. */
    MoveFrame(-5, 17);
    SaveSettings();
    Raw expected = stored;
    expected.Long(kXPos, -5).Long(kYPos, 17);
    EXPECT_EQ(StoredValue(profile_), expected.b);
}

TEST_F(SettingsRecord, DefaultsWhenTheProfileHoldsNoRecord) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"no file", [] {}},
        {"an empty profile", [&] { PrfCloseProfile(PrfOpenProfile(0, profile_.c_str())); }},
        {"other values only",
         [&] {
             HINI h = PrfOpenProfile(0, profile_.c_str());
             PrfWriteProfileData(h, "OTHER", SETTINGS_KEY, "x", 1);
             PrfWriteProfileData(h, SETTINGS_APP, "OTHER", "y", 1);
             PrfCloseProfile(h);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(profile_);
        c.prepare();
        std::memset(&settings, 0xA5, sizeof settings);
        ulPasswordFetch = 77; /* only a fetch sets it */

        EXPECT_FALSE(LoadSettings());
        EXPECT_EQ(settings.lXPos, 0);
        EXPECT_EQ(settings.lYPos, 0);
        EXPECT_EQ(settings.fFloatOnTop, 1u);
        EXPECT_EQ(settings.fPlaySound, 1u);
        EXPECT_EQ(settings.ulPollMinutes, 10u);
        EXPECT_STREQ(settings.szPort, "110");
        for (const TextField& f : kTextFields) {
            if (f.off == kPort) continue;
            EXPECT_EQ(f.in()[0], '\0') << f.name;
        }
        /* The saved screen size is not touched, and the store not asked. */
        EXPECT_EQ(static_cast<uint32_t>(settings.lScreenCx), 0xA5A5A5A5u);
        EXPECT_EQ(static_cast<uint32_t>(settings.lScreenCy), 0xA5A5A5A5u);
        EXPECT_EQ(ulPasswordFetch, 77u);
    }
}

TEST_F(SettingsRecord, PositionIsKeptOnlyOnAScreenOfTheSavedSize) {
    struct Case {
        LONG savedCx, savedCy, screenCx, screenCy, x, y, wantX, wantY;
    } cases[] = {
        {1024, 768, 800, 600, 300, 200, 0, 0},
        {1024, 768, 1024, 768, -30, 5000, -30, 5000}, /* off the screen, used all the same */
        {1024, 768, 1024, 600, 10, 20, 0, 0},
        {800, 768, 1024, 768, 10, 20, 0, 0},
        {0, 0, 1024, 768, 10, 20, 0, 0}, /* a record that never saw a screen */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "saved on " << c.savedCx << "x" << c.savedCy << ", loaded on " << c.screenCx
                                        << "x" << c.screenCy);
        Raw stored = UserRecord();
        stored.Long(kScreenCx, c.savedCx).Long(kScreenCy, c.savedCy).Long(kXPos, c.x).Long(kYPos, c.y);
        StoreValue(profile_, stored.b.data(), kRecord);
        platform::headless::SetScreenSize(c.screenCx, c.screenCy);
        std::memset(&settings, 0, sizeof settings);

        ASSERT_TRUE(LoadSettings());
        EXPECT_EQ(settings.lXPos, c.wantX);
        EXPECT_EQ(settings.lYPos, c.wantY);
        /* Everything else, the saved screen size included, is as stored. */
        Raw expected = stored;
        expected.Long(kXPos, c.wantX).Long(kYPos, c.wantY);
        EXPECT_EQ(std::memcmp(&settings, expected.b.data(), kRecord), 0);
    }
}

TEST_F(SettingsRecord, ShortAndLongStoredValues) {
    Raw full = UserRecord();
    for (size_t n :
         {size_t{0}, size_t{6}, size_t{20}, size_t{158}, size_t{500}, size_t{807}, size_t{808}, size_t{1000}}) {
        SCOPED_TRACE(testing::Message() << "a stored value of " << n << " bytes");
        ByteVec value(full.b.begin(), full.b.begin() + static_cast<long>(std::min(n, kRecord)));
        ByteVec tail = Pattern(n > kRecord ? n - kRecord : 0, 7);
        value.insert(value.end(), tail.begin(), tail.end());
        /* (A NULL buffer would delete the value instead of storing 0 bytes.) */
        StoreValue(profile_, n ? value.data() : full.b.data(), static_cast<ULONG>(value.size()));
        std::memset(&settings, 0, sizeof settings);

        /* A short value fills the start of the record and the rest keeps
         * its zeros; a long one gives its first 808 bytes. */
        ASSERT_TRUE(LoadSettings());
        ByteVec expected(kRecord, 0);
        std::copy(value.begin(), value.begin() + static_cast<long>(std::min(n, kRecord)), expected.begin());
        if (n < kScreenCy + 4) { /* the saved screen size is incomplete, so it is another screen */
            PutU32(expected, kXPos, 0);
            PutU32(expected, kYPos, 0);
        }
        EXPECT_EQ(std::memcmp(&settings, expected.data(), kRecord), 0);

        /* Whatever was read, the save writes exactly 808 bytes. */
        SaveSettings();
        EXPECT_EQ(StoredValue(profile_).size(), kRecord);
    }
}

TEST_F(SettingsRecord, UnterminatedStoredTextEndsInsideItsFieldOnACharacter) {
    /* A damaged or foreign record can fill a text field to its last byte.
     * Each field must then end within its size, and never inside a
     * character: a half character would go to the server or the display. */
    /* Each field is filled to its last byte with characters of one
     * length, padded in front with ASCII so that the field's end cuts the
     * last character (or, for "whole", falls right behind one). */
    struct Fill {
        const char* what;
        std::string ch;
        bool whole;
    } fills[] = {
        {"one-byte characters", "a", false},
        {"two-byte characters, the last one cut", "é", false},
        {"three-byte characters, the last one cut", "✓", false},
        {"four-byte characters, the last one cut", "😀", false},
        {"three-byte characters, the last one whole", "✓", true},
    };
    auto textOf = [](const Fill& fill, size_t cb) {
        size_t k = fill.ch.size(), room = fill.whole ? cb - 1 : cb;
        std::string s(room % k, 'a');
        for (size_t i = 0; i < room / k; ++i) s += fill.ch;
        if (fill.whole) s += 'z';
        return s;
    };
    for (const Fill& fill : fills) {
        SCOPED_TRACE(fill.what);
        Raw stored = UserRecord();
        for (const TextField& f : kTextFields) stored.Text(f.off, f.cb, textOf(fill, f.cb));
        StoreValue(profile_, stored.b.data(), kRecord);
        std::memset(&settings, 0, sizeof settings);

        ASSERT_TRUE(LoadSettings());
        for (const TextField& f : kTextFields) {
            /* The password field is a stored password here: the old record's own. */
            const char* got = f.in();
            ASSERT_LT(strnlen(got, f.cb), f.cb) << f.name << " runs past its field";
            bool fits = std::string(got) == Utf8Prefix(textOf(fill, f.cb), f.cb - 1);
            if (f.off == kPassword)
                EXPECT_TRUE(fits && ValidUtf8(got)) << "the password is not its stored text cut on a character";
            else
                EXPECT_TRUE(fits && ValidUtf8(got)) << f.name << " ends after " << strlen(got) << " bytes, "
                                                    << (ValidUtf8(got) ? "on" : "inside") << " a character";
        }
    }
}

TEST_F(SettingsRecord, PasswordNeverReachesTheProfileFileWithoutTheStore) {
    /* A password typed in the dialog, with no store to take it: the file
     * gets zeros, the running program keeps the password. */
    StoreValue(profile_, UserRecord().b.data(), kRecord);
    ASSERT_TRUE(LoadSettings());
    std::strcpy(settings.szPassword, kTyped);
    SaveSettings();
    ByteVec saved = StoredValue(profile_);
    ASSERT_EQ(saved.size(), kRecord);
    EXPECT_TRUE(AllZero(saved, kPassword, 33));
    EXPECT_FALSE(Contains(ReadBytes(profile_), kTyped)) << "the password is somewhere in the file";
    EXPECT_TRUE(SameText(settings.szPassword, kTyped)) << "the record in memory lost the password";
}

TEST_F(SettingsRecord, OldRecordKeepsItsOwnPasswordWhileTheStoreCannotTakeIt) {
    /* A record of the time before the store carries its password.  With no
     * store to move it to, the save leaves it where it was rather than
     * losing it; the record in memory keeps it too. */
    Raw stored = StoreOldRecord(profile_);
    ASSERT_TRUE(LoadSettings());
    EXPECT_TRUE(SameText(settings.szPassword, kOld)) << "the old record's password was not taken";
    SaveSettings();
    EXPECT_TRUE(StoredValue(profile_) == stored.b) << "the old record changed";
    EXPECT_TRUE(SameText(settings.szPassword, kOld));
}

TEST_F(SettingsRecord, OnlyTheOldRecordsOwnPasswordStaysInTheFileAndTheFileIsPrivate) {
    /* An old record with its password, no store: a password typed anew is
     * never written in clear, the old one stays where it was, and a file
     * that holds a password is readable by the user alone. */
    struct Case {
        const char* what;
        const char* typed; /* nullptr: left as read */
        const char* filed; /* what the file holds afterwards */
    } cases[] = {
        {"unchanged", nullptr, kOld},
        {"a new password typed", kTyped, kOld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreOldRecord(profile_);
        ASSERT_EQ(chmod(profile_.c_str(), 0644), 0);
        ASSERT_TRUE(LoadSettings());
        if (c.typed) std::strcpy(settings.szPassword, c.typed);
        testing::internal::CaptureStderr();
        SaveSettings();
        std::string err = testing::internal::GetCapturedStderr();
        ByteVec saved = StoredValue(profile_);
        ASSERT_EQ(saved.size(), kRecord);
        EXPECT_TRUE(Contains(saved, c.filed)) << "the file lost the password it held";
        EXPECT_FALSE(Contains(ReadBytes(profile_), kTyped)) << "a new password reached the file";
        struct stat st;
        ASSERT_EQ(stat(profile_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(err.find("stays in the profile file") != std::string::npos, c.typed == nullptr) << err;
        if (c.typed) {
            EXPECT_TRUE(SameText(settings.szPassword, kTyped)) << "the run lost the typed password";
        }
    }
}

TEST_F(SettingsRecord, SaveBeforeAnyLoadLeavesTheProfileAlone) {
    /* A quit before the window initialised must not write the empty record
     * over the user's.  SetUp reset the process-wide values, so no load of
     * an earlier test in this process counts. */
    StoreValue(profile_, UserRecord().b.data(), kRecord);
    ByteVec before = ReadBytes(profile_);
    SaveSettings();
    EXPECT_EQ(ReadBytes(profile_), before) << "a save before any load wrote the profile";
}

/* ---- With the real keystore ------------------------------------ */

class SettingsKeyring : public SettingsRecord {
protected:
    void SetUp() override {
        XMEL_NEED_SERVICE(KeyringAvailable(),
                          "needs the private Secret Service of scripts/with-keyring.sh (XMEL_KEYRING=1)");
        turn_.emplace();
        ASSERT_TRUE(turn_->Held()) << "could not take the keyring lock";
        SettingsRecord::SetUp();
    }
    void TearDown() override {
        SettingsRecord::TearDown();
        if (turn_) KsRemovePassword(profile_.c_str());
        turn_.reset();
    }
    bool HideStore() const override { return false; }

    std::optional<KeyringTurn> turn_;

    /* The profile's password in the store, and whether there is one. */
    ULONG Fetch(char* buf) { return KsFetchPassword(profile_.c_str(), buf, 33); }
};

TEST_F(SettingsKeyring, OldRecordsPasswordMovesToTheStoreAtTheNextSave) {
    StoreOldRecord(profile_);
    ASSERT_TRUE(LoadSettings());
    EXPECT_TRUE(SameText(settings.szPassword, kOld)) << "the old record's password was not taken";

    SaveSettings();
    ByteVec saved = StoredValue(profile_);
    ASSERT_EQ(saved.size(), kRecord);
    EXPECT_TRUE(AllZero(saved, kPassword, 33)) << "the password stayed in the file";
    char buf[33];
    ASSERT_EQ(Fetch(buf), (ULONG)KS_OK);
    EXPECT_TRUE(SameText(buf, kOld)) << "the store does not hold the old record's password";

    /* The next start finds it there. */
    std::memset(&settings, 0, sizeof settings);
    ASSERT_TRUE(LoadSettings());
    EXPECT_TRUE(SameText(settings.szPassword, kOld)) << "the password did not come back from the store";
    EXPECT_EQ(ulPasswordFetch, (ULONG)KS_OK);
}

TEST_F(SettingsKeyring, RecordWithoutPasswordTakesTheStoredOneAndNoRecordDoesNot) {
    ASSERT_EQ(KsStorePassword(profile_.c_str(), kStored), (ULONG)KS_OK);
    StoreValue(profile_, UserRecord().b.data(), kRecord);
    ASSERT_TRUE(LoadSettings());
    EXPECT_TRUE(SameText(settings.szPassword, kStored)) << "the stored password was not fetched";

    /* Without a record the store is not asked: a first start shows the
     * defaults, an empty password among them. */
    std::filesystem::remove(profile_);
    std::memset(&settings, 0, sizeof settings);
    ASSERT_FALSE(LoadSettings());
    EXPECT_TRUE(settings.szPassword[0] == '\0');
}

TEST_F(SettingsKeyring, PasswordClearedInTheDialogRemovesTheEntry) {
    ASSERT_EQ(KsStorePassword(profile_.c_str(), kStored), (ULONG)KS_OK);
    StoreValue(profile_, UserRecord().b.data(), kRecord);
    ASSERT_TRUE(LoadSettings());
    ASSERT_TRUE(settings.szPassword[0] != '\0');

    EXPECT_EQ(RunDialog([](HWND dlg) {
                  platform::core::DlgSetText(dlg, IDC_PASSWORD, "");
                  platform::core::DlgPushButton(dlg, DID_OK);
              }),
              1u);
    SaveSettings();
    char buf[33];
    EXPECT_EQ(Fetch(buf), (ULONG)KS_NOT_FOUND);
    ByteVec saved = StoredValue(profile_);
    ASSERT_EQ(saved.size(), kRecord);
    EXPECT_TRUE(AllZero(saved, kPassword, 33));
}

TEST_F(SettingsKeyring, StoreUnreachableAtStartLeavesTheEntryAlone) {
    /* xMEL started before the keyring: the password is empty only because
     * it could not be fetched.  Neither a save nor a dialog closed with OK
     * around the empty field may take that for the user's wish. */
    struct Case {
        const char* what;
        bool dialog;
    } cases[] = {{"save only", false}, {"dialog OK, then save", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(KsStorePassword(profile_.c_str(), kStored), (ULONG)KS_OK);
        StoreValue(profile_, UserRecord().b.data(), kRecord);
        std::memset(&settings, 0, sizeof settings);
        fPasswordCleared = FALSE;
        {
            SessionBusHidden bus;
            ASSERT_TRUE(LoadSettings());
        }
        EXPECT_EQ(ulPasswordFetch, (ULONG)KS_UNAVAILABLE);
        EXPECT_TRUE(settings.szPassword[0] == '\0');
        if (c.dialog) {
            EXPECT_EQ(RunDialog([](HWND dlg) { platform::core::DlgPushButton(dlg, DID_OK); }), 1u);
        }
        SaveSettings();
        char buf[33];
        ASSERT_EQ(Fetch(buf), (ULONG)KS_OK) << "the stored password was removed";
        EXPECT_TRUE(SameText(buf, kStored)) << "the stored password was changed";
        EXPECT_TRUE(AllZero(StoredValue(profile_), kPassword, 33));
    }
}

/* ---- A store that comes back while the window runs ---------------------
 * The window fetches the password again before a poll when the store
 * could not be reached at start.  What the user does in the settings
 * dialog meanwhile must win over what the late fetch brings, and a fetch
 * that lands while the dialog is open must not be undone by its OK. */
class LateFetch : public AppFixture {
protected:
    void SetUp() override {
        XMEL_NEED_SERVICE(KeyringAvailable(),
                          "needs the private Secret Service of scripts/with-keyring.sh (XMEL_KEYRING=1)");
        turn_.emplace();
        ASSERT_TRUE(turn_->Held()) << "could not take the keyring lock";
        AppFixture::SetUp();
    }
    void TearDown() override {
        AppFixture::TearDown();
        if (turn_ && !path_.empty()) KsRemovePassword(path_.c_str());
        turn_.reset();
    }

    /* Start with the password in the store and the store out of reach;
     * the first poll's fetch fails too, and the poll reports 9. */
    void StartWithoutStore() {
        path_ = dir_.File("XMEL.INI");
        ASSERT_EQ(KsStorePassword(path_.c_str(), kStored), (ULONG)KS_OK);
        SETTINGS rec = DefaultRecord();
        std::memset(rec.szPassword, 0, sizeof rec.szPassword);
        {
            SessionBusHidden bus;
            Start(&rec);
            ASSERT_TRUE(WaitReports(1));
        }
        ASSERT_EQ(ulPasswordFetch, (ULONG)KS_UNAVAILABLE);
        ASSERT_TRUE(settings.szPassword[0] == '\0');
    }

    /* The settings dialog from the menu; `step` plays the user and returns
     * true once it has closed the dialog.  Gives up after a few seconds. */
    void Settings(const std::function<bool(HWND)>& step) {
        int rounds = 0;
        platform::headless::SetIdleHook([&] {
            HWND dlg = platform::core::ActiveDialog();
            if (!dlg) return false;
            if (++rounds > 400) {
                platform::core::DlgEscape(dlg);
                ADD_FAILURE() << "the dialog script did not finish";
                return true;
            }
            return step(dlg);
        });
        WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), 0);
        Idle();
        platform::headless::SetIdleHook(nullptr);
    }

    ULONG StoredNow(char* buf) { return KsFetchPassword(path_.c_str(), buf, 33); }

    std::optional<KeyringTurn> turn_;
    std::string path_;
};

TEST_F(LateFetch, FetchLandingWhileTheDialogIsOpenSurvivesItsOk) {
    /* The dialog showed the field empty; the late fetch fills the record
     * while it is open.  An OK that left the field alone is no clearing:
     * the fetched password stays, in memory and in the store. */
    StartWithoutStore();
    int minutes = 0;
    Settings([&](HWND dlg) {
        if (minutes < 10) { /* the next timed poll comes due while the dialog is open */
            ++minutes;
            clock_.Advance(60000);
            return true;
        }
        if (CountMessages(UM_PASSWORD) < 2) return false; /* the fetch task is still on its way */
        platform::core::DlgPushButton(dlg, DID_OK);
        return true;
    });
    EXPECT_TRUE(SameText(settings.szPassword, kStored)) << "OK threw away the password the late fetch brought";
    Destroy();
    char buf[33];
    ASSERT_EQ(StoredNow(buf), (ULONG)KS_OK) << "the stored password was removed, though the user never cleared it";
    EXPECT_TRUE(SameText(buf, kStored));
}

TEST_F(LateFetch, PasswordTheUserClearedDoesNotComeBack) {
    /* The user typed a password and then cleared it: the next poll must
     * not fetch the old one again, nor the save store it back. */
    StartWithoutStore();
    Settings([](HWND dlg) {
        platform::core::DlgSetText(dlg, IDC_PASSWORD, kTyped);
        platform::core::DlgPushButton(dlg, DID_OK);
        return true;
    });
    Settings([](HWND dlg) {
        platform::core::DlgSetText(dlg, IDC_PASSWORD, "");
        platform::core::DlgPushButton(dlg, DID_OK);
        return true;
    });
    WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_POLLNOW), 0);
    ASSERT_TRUE(WaitReports(2));
    EXPECT_TRUE(settings.szPassword[0] == '\0') << "the cleared password came back from the store";
    Destroy();
    char buf[33];
    EXPECT_EQ(StoredNow(buf), (ULONG)KS_NOT_FOUND) << "the password the user cleared is still stored";
}

TEST_F(LateFetch, FieldLeftEmptyIsFilledByTheLateFetch) {
    /* The user opened the dialog while the store was away and left the
     * empty field alone: the store's password still counts. */
    StartWithoutStore();
    Settings([](HWND dlg) {
        platform::core::DlgPushButton(dlg, DID_OK);
        return true;
    });
    WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_POLLNOW), 0);
    ASSERT_TRUE(WaitReports(2));
    EXPECT_TRUE(SameText(settings.szPassword, kStored)) << "the late fetch did not bring the stored password";
    Destroy();
    char buf[33];
    ASSERT_EQ(StoredNow(buf), (ULONG)KS_OK);
    EXPECT_TRUE(SameText(buf, kStored));
}

}  // namespace
