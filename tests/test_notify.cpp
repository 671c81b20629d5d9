/*
 * test_notify.cpp - desktop notifications through the notification
 * module, read by a notification server of the tests' own
 * (support/notify_server.py) on a private session bus (dbus-daemon
 * --session), and the decoding of encoded words in headers.
 *
 * Each case runs in a child process: the notification library keeps its
 * bus connection for the life of a process.
 */
/* ctest: unit */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/actions.h"
#include "mailcheck/newmail.h"
#include "platform/notify.h"
#include "support/app_harness.h"
#include "support/notify_bus.h"
#include "support/startup_child.h"

using namespace xmeltest;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Notify : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus_.StartBus(dir_.path())) << "no dbus-daemon"; }
    void StartServer(const char* mode) {
        ASSERT_TRUE(bus_.StartServer(mode)) << "the notification server did not start";
        log_ = bus_.log();
    }

    TempDir dir_;
    NotifyBus bus_;
    std::string log_;
};

std::atomic<int> clicks{0};
void Clicked(void) { clicks++; }

bool Mapped(const char* name) { return ReadFile("/proc/self/maps").find(name) != std::string::npos; }

/* The two ways to the bus: through libdbus, and through GIO where the
 * keystore's libsecret speaks through it already.  In the child, before
 * the first notification. */
const char* const kBackends[] = {"libdbus", "gio"};
void UseBackend(const std::string& backend) {
    if (backend == "gio") dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
}
/* After it: the one wanted spoke, and the other is not mapped. */
bool SpokeThrough(const std::string& backend) {
    return backend == "gio" ? Mapped("libxmelnotifygio") && !Mapped("libdbus-1")
                            : Mapped("libdbus-1") && !Mapped("libgio-2.0");
}

TEST_F(Notify, TheServerGetsOneNotificationWithTheNameTheTextAndTheDefaultActionThatComesBack) {
    struct Case {
        const char* mode;
        const char* body; /* as the server gets it */
    } cases[] = {
        {"markup", "Ann &lt;ann@example.org&gt;: Tea &amp; cake"},
        {"plain", "Ann <ann@example.org>: Tea & cake"},
    };
    for (const Case& c : cases) {
        StartServer(c.mode);
        for (const std::string backend : kBackends) {
            SCOPED_TRACE(backend + " " + c.mode);
            truncate(log_.c_str(), 0); /* this child's notification only */
            ChildOutcome o = RunInChild([&](int) {
                UseBackend(backend);
                if (!NotifyShow("2 new messages", "Ann <ann@example.org>: Tea & cake", Clicked)) return 1;
                for (int i = 0; i < 1000 && clicks.load() == 0; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (clicks.load() != 1) return 2;
                return SpokeThrough(backend) ? 0 : 3;
            });
            EXPECT_TRUE(o.exited);
            EXPECT_EQ(o.code, 0) << "1: not shown, 2: the click did not come back, 3: another way to the bus";
            std::string log = ReadFile(log_);
            EXPECT_NE(log.find("\"app\": \"xMEL\""), std::string::npos) << log;
            EXPECT_NE(log.find("\"summary\": \"2 new messages\""), std::string::npos) << log;
            EXPECT_NE(log.find(std::string("\"body\": \"") + c.body + "\""), std::string::npos) << log;
            EXPECT_NE(log.find("\"actions\": [\"default\""), std::string::npos) << log;
        }
    }
}

/* A server that takes the call and never answers holds up the
 * notification's own thread, not the caller: the window goes on. */
TEST_F(Notify, AServerThatNeverAnswersDoesNotHoldUpTheWindow) {
    StartServer("silent");
    ChildOutcome o = RunInChild([&](int) {
        MAILMARK pm;
        pm.fresh = {{"Ann", "Tea"}};
        pm.cFresh = 1;
        auto start = std::chrono::steady_clock::now();
        NotifyNewMail(&pm);
        /* The bus library waits 25 s for an answer. */
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return 1;
        return bus_.WaitLog("\"asked\": \"GetCapabilities\"") ? 0 : 2;
    });
    EXPECT_EQ(o.code, 0) << "1: the caller waited for the server, 2: the notification never went out";
}

TEST_F(Notify, NoServiceOnTheBusIsOneLineOnStandardErrorAtTheFirstTryThenNothing) {
    std::string err = dir_.File("stderr.txt");
    ChildOutcome o = RunInChild([&](int) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        for (int i = 0; i < 3; i++)
            if (NotifyShow("1 new message", "x", nullptr)) return 1;
        return 0;
    });
    EXPECT_EQ(o.code, 0);
    std::string text = ReadFile(err);
    EXPECT_NE(text.find("no notification service answers on the session bus"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(Notify, NoSessionBusIsTheSameOneLineSayingSo) {
    /* Neither an address nor the user's bus in XDG_RUNTIME_DIR: nothing to
     * speak to, and no bus of its own started on the spot. */
    std::string err = dir_.File("stderr.txt"), run = dir_.File("run");
    mkdir(run.c_str(), 0700);
    for (const std::string backend : kBackends) {
        SCOPED_TRACE(backend);
        ChildOutcome o = RunInChild([&](int) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
            UseBackend(backend);
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(fd, 2);
            for (int i = 0; i < 2; i++)
                if (NotifyShow("1 new message", "x", nullptr)) return 1;
            return 0;
        });
        EXPECT_EQ(o.code, 0);
        std::string text = ReadFile(err);
        EXPECT_NE(text.find("no notification service answers on the session bus (no session bus)"), std::string::npos)
            << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

TEST_F(Notify, TextThatIsNotUtf8ReachesTheServerWithQuestionMarksInItsPlace) {
    /* The bus takes nothing but UTF-8: a stray byte, a character cut short,
     * an overlong form and a surrogate each go as '?', the rest as it is. */
    StartServer("plain");
    for (const std::string backend : kBackends) {
        SCOPED_TRACE(backend);
        ChildOutcome o = RunInChild([&](int) {
            UseBackend(backend);
            std::string summary = "caf\xe9 " + backend;
            return NotifyShow(summary.c_str(), "a\xc3 b \xc0\xaf c \xed\xa0\x80 d \xc3\xa9", nullptr) ? 0 : 1;
        });
        EXPECT_TRUE(o.exited) << Describe(o);
        EXPECT_EQ(o.code, 0);
        ASSERT_TRUE(bus_.WaitLog("\"summary\": \"caf? " + backend + "\""));
        std::string log = ReadFile(log_);
        EXPECT_NE(log.find("\"body\": \"a? b ?? c ??? d \\u00e9\""), std::string::npos) << log;
    }
}

TEST_F(Notify, NewMailShowsTheNewestFiveDecodedAndHostileHeadersAsTheServersWords) {
    StartServer("plain");
    ChildOutcome o = RunInChild([&](int) {
        MAILMARK pm;
        pm.fresh = {
            {"=?UTF-8?B?R3LDvMOfZQ==?= <a@example.org>", "first"},
            {"evil\x1b[31m",
             "=?UTF-8?B?"
             "YWLigK5jZA=="
             "?="}, /* ab, U+202E, cd */
            {"", ""},
            {"bob", std::string(300, 'y')},
            {"=?UTF-8?Q?broken", "\xff\xfe"},
        };
        pm.cFresh = 7;
        ShowFreshMail(&pm, "not-in-any-header");
        NotifyNewMail(&pm);
        /* It goes out on a thread of its own. */
        return bus_.WaitLog("\"summary\": \"7 new messages\"") ? 0 : 1;
    });
    EXPECT_EQ(o.code, 0);
    ASSERT_TRUE(bus_.WaitLog("\"summary\": \"7 new messages\""));
    std::string log = ReadFile(log_);
    /* Raw 8-bit bytes are read as Latin-1, as mail programs do. */
    std::string body = "=?UTF-8?Q?broken: \\u00ff\\u00fe\\nbob: " + std::string(80, 'y') +
                       "\\n(no sender): (no subject)\\nevil?[31m: ab?cd\\nGr\\u00fc\\u00dfe <a@example.org>: first"
                       "\\nand 2 more";
    EXPECT_NE(log.find("\"body\": \"" + body + "\""), std::string::npos) << log << "\n" << body;
}

/* A server, or a sender, that echoes the password in a header: no form
 * of it reaches the notification, however the header spells it. */
TEST(NotifyDecode, NoFormOfThePasswordIsLeftInTheHeadersShown) {
    const char* password = "S3cret-Pw";
    MAILMARK pm;
    pm.fresh = {
        {"S3cret-Pw <a@example.org>", "your password is s3cret-pw"},
        {"=?UTF-8?Q?S3cret-Pw?= <b@example.org>", "=?ISO-8859-1?Q?S=33cret=2DPw?="},
        {"=?UTF-8?B?UzNjcmV0LVB3?=", "base64: UzNjcmV0LVB3"},
        {"=?KOI8-R?B?UzNjcmV0LVB3IPDSydfF1A==?=", "tab\tS3cret-Pw"},
    };
    ShowFreshMail(&pm, password);
    for (const auto& f : pm.fresh) {
        for (const std::string& shown : {f.first, f.second}) {
            std::string lower = shown;
            for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(lower.find("s3cret-pw"), std::string::npos) << shown;
            EXPECT_EQ(shown.find("UzNjcmV0LVB3"), std::string::npos) << shown;
        }
    }
    EXPECT_EQ(pm.fresh[0].first, "* <a@example.org>");
    EXPECT_EQ(pm.fresh[3].first, "* Привет");
    EXPECT_EQ(pm.fresh[3].second, "tab *");
}

TEST(NotifyDecode, EncodedWordsOfAnyCharsetInBothFormsAndBrokenOnesAsTheyCame) {
    struct Case {
        const char* raw;
        const char* text;
    } cases[] = {
        {"=?UTF-8?B?R3LDvMOfZQ==?=", "Grüße"}, {"=?ISO-8859-1?Q?Caf=E9_cr=E8me?=", "Café crème"},
        {"=?KOI8-R?B?8NLJ18XU?=", "Привет"},   {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},
        {"plain words", "plain words"},        {"=?UTF-8?B?not base64", "=?UTF-8?B?not base64"},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeHeaderText(c.raw), c.text) << c.raw;
}

TEST(NotifyDecode, GmimeIsOpenedOnlyAtTheFirstHeaderThatNeedsIt) {
    /* GMime and GLib under it cost megabytes: headers in plain UTF-8 are
     * taken as they came without them. */
    ChildOutcome o = RunInChild([&](int) {
        if (Mapped("libgmime") || Mapped("libglib")) return 1;
        if (DecodeHeaderText("Tea at four") != "Tea at four" || DecodeHeaderText("Gr\xc3\xbc\xc3\x9f"
                                                                                 "e") != "Grüße")
            return 2;
        if (Mapped("libgmime") || Mapped("libglib")) return 3;
        if (DecodeHeaderText("=?UTF-8?Q?Caf=C3=A9?=") != "Café") return 4;
        return Mapped("libgmime") ? 0 : 5;
    });
    EXPECT_EQ(o.code, 0) << "1: mapped before, 2: plain text changed, 3: opened for plain text, 4: not decoded, "
                            "5: decoded without GMime";
}

}  // namespace
