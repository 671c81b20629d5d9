/*
 * test_startup.cpp - the whole program from start to end on the headless
 * backend: XmelMain runs in a forked child, so that every run meets fresh
 * process-wide values as a new process does, and plays a short session
 * from the loop's idle hook: it answers the first-start dialog, waits for
 * the frame and the first report, and chooses Close from the context
 * menu.  The parent then looks at the exit code, at what the child says
 * about its sound module and profile path, and at the profile file left
 * behind.
 *
 * The child never reaches a keyring (the session bus is out of its
 * sight), runs in a folder of its own, and finds the sound module only in
 * the folder the test names.
 */
/* ctest: unit */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/xmel.h"
#include "indicator/indicator.h"
#include "mailcheck/check.h"
#include "platform/backend/core.h"
#include "platform/backend/headless.h"
#include "platform/clock.h"
#include "platform/pmshapi.h"
#include "platform/pmwin.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "support/app_harness.h"
#include "support/profile_image.h"
#include "support/startup_child.h"

using namespace xmeltest;
namespace fs = std::filesystem;

namespace {

enum class Answer { Escape, Enter, EndingSignal };

struct Session {
    std::vector<std::string> args; /* after the program name */
    std::string cwd;
    std::string moduleDir;          /* XMEL_MODULE_PATH */
    std::string errFile;            /* standard error goes here when set */
    Answer answer = Answer::Escape; /* to the first-start dialog */
    bool move = false;              /* the window manager moves the frame before Close */
    LONG moveX = 0, moveY = 0;
    int lossAtQuery = 0; /* the display goes at this screen query after Close (0: never) */
    /* When set: after the first report the window says 'w' on fdUp and
     * stays until a byte arrives on fdGo, then closes. */
    int fdUp = -1, fdGo = -1;
};

/* What the child reports after XmelMain returned. */
struct Report {
    int rc = -1;
    BOOL fMciAvailable = 2;
    int hasModule = -1;
    int hasEntry = -1;
    int dialogs = 0;
    int shown = 0;
    LONG shownX = -1, shownY = -1;
    char szProfilePath[260];
};

int ChildSession(const Session& s, int fd) {
    alarm(20); /* a session that hangs ends by SIGALRM, which the parent reports */
    setenv("XMEL_BACKEND", "headless", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XMEL_MODULE_PATH", s.moduleDir.c_str(), 1);
    if (chdir(s.cwd.c_str()) != 0) return 90;
    if (!s.errFile.empty() && !std::freopen(s.errFile.c_str(), "w", stderr)) return 91;

    static platform::VirtualClock clock;
    platform::SetClock(&clock);
    platform::headless::SetScreenSize(1024, 768);

    Report rep;
    std::memset(rep.szProfilePath, 0x7F, sizeof rep.szProfilePath);
    HWND lastDialog = NULLHANDLE;
    bool signalled = false, menuAsked = false, closing = false, toldUp = false, letGo = false;
    int waits = 0;
    platform::headless::SetIdleHook([&] {
        if (HWND dlg = platform::core::ActiveDialog()) {
            if (dlg != lastDialog) {
                lastDialog = dlg;
                rep.dialogs++;
            }
            switch (s.answer) {
            case Answer::Escape:
                platform::core::DlgEscape(dlg);
                return true;
            case Answer::Enter:
                platform::core::DlgEnter(dlg);
                return true;
            case Answer::EndingSignal:
                /* Sent to the process, as `kill` would: the program's own
                 * signal thread takes it and asks the window to close. */
                if (!signalled) kill(getpid(), SIGTERM);
                signalled = true;
                return false;
            }
        }
        if (closing) return false;
        platform::core::FrameState fst;
        if (!platform::core::QueryFrameState(hwndFrame, &fst) || !fst.visible) return false;
        if (!rep.shown) {
            rep.shown = 1;
            rep.shownX = fst.x;
            rep.shownY = fst.y;
        }
        if (ulStatus == 0 && ++waits < 100) return false; /* the first poll's report */
        if (s.fdGo >= 0 && !letGo) {
            if (!toldUp) toldUp = write(s.fdUp, "w", 1) == 1;
            pollfd pfd{s.fdGo, POLLIN, 0};
            if (poll(&pfd, 1, 0) != 1) return false;
            letGo = true;
        }
        if (!menuAsked) {
            if (s.move) platform::core::FrameMoved(hwndFrame, s.moveX, s.moveY);
            platform::core::ContextMenu(hwndClient, 10, 10, false);
            menuAsked = true;
            return true;
        }
        if (platform::headless::LastMenu().open) {
            platform::headless::ChooseMenuItem(IDM_CLOSE);
            closing = true;
            if (s.lossAtQuery > 0)
                platform::headless::SetScreenQueryHook([&s, queries = 0]() mutable {
                    if (++queries == s.lossAtQuery) platform::core::DisplayLost();
                });
            return true;
        }
        return false;
    });

    std::vector<std::string> storage{"xmel"};
    storage.insert(storage.end(), s.args.begin(), s.args.end());
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = XmelMain(static_cast<int>(storage.size()), argv.data());

    rep.rc = rc;
    rep.fMciAvailable = fMciAvailable;
    rep.hasModule = hmodMci != NULLHANDLE;
    rep.hasEntry = pfnMciPlayFile != nullptr;
    std::memcpy(rep.szProfilePath, szProfilePath, sizeof rep.szProfilePath);
    WriteAll(fd, &rep, sizeof rep);
    return rc;
}

/* Runs the session; fails the test unless the child ended by itself and
 * reported. */
bool RunSession(const Session& s, Report* rep, int* exitCode) {
    ChildOutcome o = RunInChild([&](int fd) { return ChildSession(s, fd); });
    if (!o.exited) {
        ADD_FAILURE() << Describe(o);
        return false;
    }
    if (o.data.size() != sizeof *rep) {
        ADD_FAILURE() << "the child reported nothing; " << Describe(o);
        return false;
    }
    std::memcpy(rep, o.data.data(), sizeof *rep);
    *exitCode = o.code;
    return true;
}

/* The 808 bytes a first start leaves behind when its dialog was left
 * without changes: the defaults, this screen, the lower-left corner. */
ByteVec FirstStartValue() {
    ByteVec b(808, 0);
    PutU32(b, 8, 1024);
    PutU32(b, 12, 768);
    PutU32(b, 16, 10);
    PutU32(b, 20, 1);
    PutU32(b, 24, 1);
    PutText(b, 156, "110");
    return b;
}

/* The profile holds this one value and nothing else. */
void ExpectOnlyTheRecord(const std::string& path, const ByteVec& value) {
    bool exists = false;
    ByteVec file = ReadBytes(path, &exists);
    ASSERT_TRUE(exists) << path << " was not written";
    EXPECT_EQ(file, CompactProfile({{"XMELS", {{"XMELS", value}}}}));
}

ByteVec RecordBytes(const SETTINGS& s) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&s);
    return ByteVec(p, p + sizeof s);
}

/* A start that is refused before it shows anything: exit code 2, no
 * dialog, no window; what it said on standard error. */
std::string RefusedStart(const Session& s) {
    Report rep;
    int code = -1;
    if (!RunSession(s, &rep, &code)) return "";
    EXPECT_EQ(code, 2);
    EXPECT_EQ(rep.dialogs, 0);
    EXPECT_EQ(rep.shown, 0);
    ByteVec bytes = ReadBytes(s.errFile);
    return std::string(bytes.begin(), bytes.end());
}

class Startup : public ::testing::Test {
protected:
    Session Plain() {
        Session s;
        s.cwd = dir_.path();
        s.moduleDir = noModule_.path();
        return s;
    }
    /* A session on this profile whose frame the window manager moves to
     * (300, 400) before Close. */
    Session MovedTo300And400(const std::string& profile) {
        Session s = Plain();
        s.args = {profile};
        s.move = true;
        s.moveX = 300;
        s.moveY = 400;
        return s;
    }
    TempDir dir_;
    TempDir noModule_; /* stays empty */
};

TEST_F(Startup, NoArgumentUsesXmelIniInTheCurrentFolderAndEndsWithOne) {
    Report rep;
    int code = -1;
    ASSERT_TRUE(RunSession(Plain(), &rep, &code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(rep.rc, 1);
    EXPECT_STREQ(rep.szProfilePath, "XMEL.INI");
    EXPECT_EQ(rep.dialogs, 1) << "a first start shows the settings dialog";
    EXPECT_EQ(rep.shown, 1);
    EXPECT_EQ(rep.shownX, 0);
    EXPECT_EQ(rep.shownY, 0);
    ExpectOnlyTheRecord(dir_.File("XMEL.INI"), FirstStartValue());
}

TEST_F(Startup, FirstArgumentNamesTheProfileOfAtMost259Characters) {
    /* Nested folders make the long names real paths. */
    std::string folder = dir_.path() + "/" + std::string(100, 'd') + "/" + std::string(100, 'e');
    fs::create_directories(folder);
    std::string p259 = folder + "/" + std::string(259 - folder.size() - 1, 'f');
    ASSERT_EQ(p259.size(), 259u);
    std::string p300 = p259 + std::string(41, 'x');
    std::string other = dir_.File("other.ini"), third = dir_.File("third.ini");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string written; /* "" for a path refused with exit code 2 */
        std::vector<std::string> untouched;
    } cases[] = {
        {"259 characters, used whole", {p259}, p259, {}},
        {"300 characters, refused rather than cut", {p300}, "", {p300, p259}},
        {"further arguments are ignored", {p259, other, third}, p259, {other, third, dir_.File("XMEL.INI")}},
        {"a name that begins with - after --", {"--", "-name"}, "-name", {dir_.File("XMEL.INI")}},
        {"a name that begins with - as ./-name", {"./-name"}, "./-name", {dir_.File("XMEL.INI")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(p259);
        Session s = Plain();
        s.args = c.args;
        Report rep;
        int code = -1;
        ASSERT_TRUE(RunSession(s, &rep, &code));
        if (c.written.empty()) {
            EXPECT_EQ(code, 2);
            for (const std::string& u : c.untouched) EXPECT_FALSE(fs::exists(u)) << u << " was created";
            continue;
        }
        EXPECT_EQ(code, 1);
        EXPECT_EQ(std::string(rep.szProfilePath, strnlen(rep.szProfilePath, sizeof rep.szProfilePath)), c.written);
        EXPECT_EQ(rep.szProfilePath[259], '\0') << "the path is not terminated in its last byte";
        ExpectOnlyTheRecord(c.written[0] == '/' ? c.written : dir_.File(c.written), FirstStartValue());
        for (const std::string& u : c.untouched) EXPECT_FALSE(fs::exists(u)) << u << " was created";
    }
}

TEST_F(Startup, UnknownOptionIsRefusedWithTheUsageAndNoProfile) {
    const std::vector<std::string> cases[] = {
        {"--chek"}, {"-x", "XMEL.INI"}, {"-"}, {"--check", "--verbos"}, {"--check", "-v", "XMEL.INI"},
    };
    TempDir errDir;
    for (const std::vector<std::string>& args : cases) {
        const std::string& bad = args[0] == "--check" ? args[1] : args[0];
        SCOPED_TRACE(bad);
        Session s = Plain();
        s.args = args;
        s.errFile = errDir.File("stderr");
        Report rep;
        int code = -1;
        ASSERT_TRUE(RunSession(s, &rep, &code));
        EXPECT_EQ(code, 2);
        EXPECT_EQ(rep.shown, 0);
        ByteVec bytes = ReadBytes(s.errFile);
        std::string err(bytes.begin(), bytes.end());
        EXPECT_EQ(err.rfind("xmel: unknown option " + bad + "\nUsage: xmel [PROFILE]\n", 0), 0u) << err;
        EXPECT_TRUE(fs::is_empty(dir_.path())) << "a profile was created";
    }
}

/* An empty profile name (an unset variable in a launcher line) is
 * refused by the window and by the check alike, with one line and no
 * file. */
TEST_F(Startup, EmptyProfileNameIsRefusedWithOneLineAndNoFile) {
    const std::vector<std::string> cases[] = {
        {""}, {"--", ""}, {"--check", ""}, {"--check", "--verbose", ""}, {"--check", "--", ""},
    };
    TempDir errDir;
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Session s = Plain();
        s.args = args;
        s.errFile = errDir.File("stderr");
        EXPECT_EQ(RefusedStart(s), "xmel: the profile name is empty; give a file name, or none for XMEL.INI\n");
        EXPECT_TRUE(fs::is_empty(dir_.path())) << "a profile was created";
    }
}

/* A system library that certainly has no "mciPlayFile", found where the
 * dynamic loader finds it. */
std::string SomeSystemLibrary() {
    for (const char* name : {"libz.so.1", "libm.so.6"}) {
        void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!h) continue;
        struct link_map* lm = nullptr;
        std::string path;
        if (dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name && lm->l_name[0] == '/') path = lm->l_name;
        dlclose(h);
        if (!path.empty()) return path;
    }
    return "";
}

TEST_F(Startup, SoundEntryIsBoundOnlyWhenTheModuleHasIt) {
    TempDir foreign;
    std::string lib = SomeSystemLibrary();
    ASSERT_FALSE(lib.empty()) << "no system library found to stand in for a module without the entry";
    fs::create_symlink(lib, foreign.File("libmciapi.so"));

    struct Case {
        const char* what;
        std::string dir;
        BOOL available;
        int module, entry;
    } cases[] = {
        {"the module built with xMEL", XMEL_BUILD_DIR, TRUE, 1, 1},
        {"no module", noModule_.path(), FALSE, 0, 0},
        {"a module without the entry (it stays loaded)", foreign.path(), FALSE, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_.File("XMEL.INI"));
        Session s = Plain();
        s.moduleDir = c.dir;
        Report rep;
        int code = -1;
        ASSERT_TRUE(RunSession(s, &rep, &code));
        EXPECT_EQ(rep.fMciAvailable, c.available);
        EXPECT_EQ(rep.hasModule, c.module);
        EXPECT_EQ(rep.hasEntry, c.entry);
        /* The program runs normally either way. */
        EXPECT_EQ(code, 1);
        EXPECT_EQ(rep.shown, 1);
        ExpectOnlyTheRecord(dir_.File("XMEL.INI"), FirstStartValue());
    }
}

TEST_F(Startup, SettingsAreSavedAtTheEndWithTheFramesLastPosition) {
    SETTINGS rec = RecordOnScreen(0);
    rec.ulPollMinutes = 25;
    rec.fFloatOnTop = 0;
    rec.fPlaySound = 1;
    std::strcpy(rec.szUser, "jörg");
    std::strcpy(rec.szMailProgram, "/usr/bin/mutt");
    std::string path = dir_.File("mine.ini");
    WriteRecord(path, rec);

    Session s = MovedTo300And400(path);
    Report rep;
    int code = -1;
    ASSERT_TRUE(RunSession(s, &rep, &code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(rep.dialogs, 0) << "a stored record needs no first-start dialog";
    EXPECT_EQ(rep.shownX, 100);
    EXPECT_EQ(rep.shownY, 200);
    SETTINGS want = rec;
    want.lXPos = 300;
    want.lYPos = 400;
    ExpectOnlyTheRecord(path, RecordBytes(want));
}

/* The session ends (the X server goes) while the window closes, at each
 * question the close asks the display, the save's own included: the
 * display-loss save must not wait for the settings lock the interrupted
 * save holds, and the program must end with the record saved. */
TEST_F(Startup, DisplayLostDuringTheCloseStillSavesAndEnds) {
    SETTINGS rec = RecordOnScreen(0);
    std::string path = dir_.File("loss.ini");
    SETTINGS want = rec;
    want.lXPos = 300;
    want.lYPos = 400;
    for (int at = 1; at <= 4; ++at) {
        SCOPED_TRACE("display lost at screen query " + std::to_string(at));
        WriteRecord(path, rec);
        Session s = MovedTo300And400(path);
        s.lossAtQuery = at;
        ChildOutcome o = RunInChild([&](int fd) { return ChildSession(s, fd); });
        ASSERT_TRUE(o.exited) << Describe(o);
        EXPECT_EQ(o.code, 1);
        ExpectOnlyTheRecord(path, RecordBytes(want));
    }
}

/* A window of its own process on a profile, that says 'w' once up and
 * stays until it is let go (then it closes as from its menu) or killed. */
int StayingWindow(Session s, int fdUp, int fdGo) {
    s.fdUp = fdUp;
    s.fdGo = fdGo;
    return ChildSession(s, open("/dev/null", O_WRONLY | O_CLOEXEC));
}

/* `xmel --check PROFILE` in a child: its exit code and standard output;
 * standard error goes to errFile. */
int RunCheck(const std::string& profile, const std::string& errFile, std::string* pOut) {
    ChildOutcome o = RunInChild([&](int fd) {
        int fdErr = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1), dup2(fdErr, 2);
        std::vector<std::string> storage{"xmel", "--check", profile};
        std::vector<char*> argv;
        for (std::string& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        return XmelMain(static_cast<int>(storage.size()), argv.data());
    });
    *pOut = o.data;
    return o.exited ? o.code : -1;
}

std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

/* One indicator per profile: a second window on it, by another path, is
 * refused with one line and changes nothing; the check still runs beside
 * it; the first window ends and saves as ever. */
TEST_F(Startup, SecondWindowOnAHeldProfileIsRefusedAndTheCheckStillRuns) {
    TempDir errDir;
    Session first = Plain();
    first.args = {dir_.File("XMEL.INI")};
    StayingChild window([&](int up, int go) { return StayingWindow(first, up, go); });
    ASSERT_EQ(window.Heard(), 'w');
    std::set<std::string> entries = Entries(dir_.path());
    ByteVec bytes = ReadBytes(dir_.File("XMEL.INI"));

    Session second = Plain();
    second.args = {"./XMEL.INI"};
    second.errFile = errDir.File("stderr");
    EXPECT_EQ(RefusedStart(second), "xmel: ./XMEL.INI is in use by process " + std::to_string(window.pid()) + "\n");
    EXPECT_EQ(Entries(dir_.path()), entries) << "the refused start created a file";
    EXPECT_EQ(ReadBytes(dir_.File("XMEL.INI")), bytes) << "the refused start changed the profile";

    std::string out;
    EXPECT_EQ(RunCheck(dir_.File("XMEL.INI"), errDir.File("check-stderr"), &out), 9);
    EXPECT_EQ(out, "E9 settings incomplete\n");

    EXPECT_EQ(window.Finish(), 1);
    ExpectOnlyTheRecord(dir_.File("XMEL.INI"), FirstStartValue());
}

/* The hold goes with its process: after a window killed outright, the
 * next one starts on the same profile. */
TEST_F(Startup, KilledWindowLeavesNoStaleHold) {
    Session s = Plain();
    s.args = {"XMEL.INI"};
    StayingChild window([&](int up, int go) { return StayingWindow(s, up, go); });
    ASSERT_EQ(window.Heard(), 'w');
    window.Kill();

    Report rep;
    int code = -1;
    ASSERT_TRUE(RunSession(s, &rep, &code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(rep.shown, 1);
    ExpectOnlyTheRecord(dir_.File("XMEL.INI"), FirstStartValue());
}

/* `xmel --check` on profiles it cannot use says what is wrong with them
 * (not "settings incomplete"), and never creates or changes a file. */
TEST_F(Startup, CheckSaysWhatIsWrongWithTheProfileAndChangesNoFile) {
    std::string errFile = dir_.File("stderr.txt");
    auto check = [&](const std::string& profile, int* code, std::string* out) {
        *code = RunCheck(profile, errFile, out);
        ByteVec err = ReadBytes(errFile);
        return std::string(err.begin(), err.end());
    };
    fs::create_directories(dir_.File("folder.ini"));
    ASSERT_EQ(mkfifo(dir_.File("fifo.ini").c_str(), 0600), 0);
    WriteBytes(dir_.File("damaged.ini"), {0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3});
    struct Case {
        const char* what;
        std::string profile;
        int code;
        std::string err; /* a part of the one stderr line */
        std::string out;
    } cases[] = {
        {"damaged", dir_.File("damaged.ini"), 2, "is damaged; kept aside as " + dir_.File("damaged.ini.damaged"), ""},
        {"a folder", dir_.File("folder.ini"), 2, "cannot be read (", ""},
        {"a FIFO", dir_.File("fifo.ini"), 2, "cannot be read (not a regular file)", ""},
        {"missing", dir_.File("missing.ini"), 9, "", "E9 settings incomplete\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> before = Entries(dir_.path());
        ByteVec bytesBefore = fs::is_regular_file(c.profile) ? ReadBytes(c.profile) : ByteVec{};
        int code = -1;
        std::string out, err = check(c.profile, &code, &out);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(out, c.out);
        if (!c.err.empty()) {
            EXPECT_NE(err.find("xmel: the profile " + c.profile + " "), std::string::npos) << err;
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        std::set<std::string> after = Entries(dir_.path());
        after.erase("stderr.txt"), before.erase("stderr.txt");
        EXPECT_EQ(after, before) << "a file was created or moved";
        if (fs::is_regular_file(c.profile)) {
            EXPECT_EQ(ReadBytes(c.profile), bytesBefore);
        }
    }
}

TEST_F(Startup, EndingSignalDuringTheFirstStartDialogStillSaves) {
    /* SIGTERM while the first-start dialog waits: the dialog ends as
     * cancelled, the program ends as after Close, with the defaults saved.
     * Under ThreadSanitizer this also checks that the signal thread reads
     * hwndClient only after the main thread stored it. */
    Session s = Plain();
    s.answer = Answer::EndingSignal;
    Report rep;
    int code = -1;
    ASSERT_TRUE(RunSession(s, &rep, &code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(rep.dialogs, 1);
    ExpectOnlyTheRecord(dir_.File("XMEL.INI"), FirstStartValue());
}

TEST_F(Startup, CheckLoadsNeitherTheSoundModuleNorTheDisplayModule) {
    /* `xmel --check --verbose` with both modules in reach and nothing in
     * the environment that picks a backend: the check plays nothing and
     * opens no window, so it maps neither. */
    std::string profile = dir_.File("XMEL.INI");
    ChildOutcome o = RunInChild([&](int fd) {
        unsetenv("XMEL_BACKEND");
        unsetenv("DISPLAY");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("XMEL_MODULE_PATH", XMEL_BUILD_DIR, 1);
        std::vector<std::string> storage{"xmel", "--check", "--verbose", profile};
        std::vector<char*> argv;
        for (std::string& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = XmelMain(static_cast<int>(storage.size()), argv.data());
        int mapped = 0;
        if (dlopen(XMEL_BUILD_DIR "/libmciapi.so", RTLD_NOW | RTLD_NOLOAD)) mapped |= 1;
        if (dlopen(XMEL_BUILD_DIR "/libxmelx11.so", RTLD_NOW | RTLD_NOLOAD)) mapped |= 2;
        WriteAll(fd, &mapped, sizeof mapped);
        return rc;
    });
    ASSERT_TRUE(o.exited) << Describe(o);
    EXPECT_EQ(o.code, ST_SETTINGS_INCOMPLETE) << "an empty profile names no server";
    ASSERT_EQ(o.data.size(), sizeof(int)) << Describe(o);
    int mapped = 0;
    std::memcpy(&mapped, o.data.data(), sizeof mapped);
    EXPECT_FALSE(mapped & 1) << "the check loaded the sound module";
    EXPECT_FALSE(mapped & 2) << "the check loaded the display module";
}

}  // namespace
