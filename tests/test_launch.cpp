/*
 * test_launch.cpp - the mail button's launch: which paths are refused
 * and with which code, what counts as a program, and what a started
 * program really receives.
 *
 * The program that gets started is this test program itself, in the role
 * of a probe: started with XMEL_PROBE_READY and XMEL_PROBE_HOLD in its
 * environment, it writes what it was given (arguments, descriptors,
 * signal state, session) into the first FIFO and waits on the second
 * until the test lets it go.  For the test that xMEL may end while the
 * program runs, a second copy plays xMEL (XMEL_LAUNCHER_ROLE): it runs
 * the launch task and exits at once, as xMEL does when it is closed.
 */
/* ctest: unit */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/actions.h"
#include "common/xmel.h"
#include "indicator/indicator.h"
#include "mailcheck/check.h"
#include "platform/argsplit.h"
#include "platform/doscalls.h"
#include "settings/settings.h"
#include "support/actions_support.h"
#include "support/app_harness.h"

extern char** environ;

namespace {

using xmeltest::Report;
using xmeltest::TempDir;

/* ---- The probe: runs before anything else of the test program ---- */

std::string ReadWhole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void RunProbeIfAsked() {
    const char* ready = std::getenv("XMEL_PROBE_READY");
    const char* hold = std::getenv("XMEL_PROBE_HOLD");
    if (!ready || !hold || std::getenv("XMEL_LAUNCHER_ROLE")) return;

    /* Open the hold FIFO first, so that the test can release us as soon
     * as it has read the record. */
    int h = open(hold, O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    std::string rec;
    std::string cmdline = ReadWhole("/proc/self/cmdline");
    size_t pos = 0, n = 0;
    while (pos < cmdline.size()) {
        size_t end = cmdline.find('\0', pos);
        if (end == std::string::npos) end = cmdline.size();
        rec += (n++ == 0 ? "argv0=" : "arg=") + cmdline.substr(pos, end - pos) + "\n";
        pos = end + 1;
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd == dirfd(d) || fd == h) continue;
            char target[512];
            ssize_t len = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
            target[len > 0 ? len : 0] = '\0';
            rec += "fd" + std::to_string(fd) + "=" + target + "\n";
        }
        closedir(d);
    }
    std::istringstream status(ReadWhole("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
            std::string v = line.substr(7);
            v.erase(0, v.find_first_not_of(" \t"));
            rec += line.substr(0, 6) + "=" + v + "\n";
        }
    }
    rec += "pid=" + std::to_string(getpid()) + "\n";
    rec += "sid=" + std::to_string(getsid(0)) + "\n";

    int r = open(ready, O_WRONLY | O_CLOEXEC);
    if (r >= 0) {
        ssize_t ignored = write(r, rec.data(), rec.size());
        (void)ignored;
        close(r);
    }
    /* Wait until the test opens and closes the hold FIFO; give up after a
     * minute so that a test that died cannot leave us behind for good. */
    if (h >= 0) {
        pollfd p{h, POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, 60000) <= 0) break;
            char buf[16];
            ssize_t got = read(h, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
    }
    _exit(0);
}

/* Before the C++ objects of the program exist, so that nothing of the
 * test program itself touches the inherited state first. */
__attribute__((constructor(101))) void ProbeEntry() { RunProbeIfAsked(); }

/* ---- The xMEL role ---- */

/* Set up a thread the way xMEL's threads are (ending signals blocked, a
 * signal ignored) and leave a descriptor open without close-on-exec: a
 * started program must see none of it. */
struct InheritedJunk {
    InheritedJunk() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, &oldMask);
        oldUsr2 = signal(SIGUSR2, SIG_IGN);
        fd = open("/dev/zero", O_RDONLY);
    }
    ~InheritedJunk() {
        if (fd >= 0) close(fd);
        signal(SIGUSR2, oldUsr2);
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    sigset_t oldMask;
    sighandler_t oldUsr2;
    int fd;
};

void RunLaunchTaskWithJunk() {
    std::thread t([] {
        InheritedJunk junk;
        LaunchTask(nullptr);
    });
    t.join();
}

class LauncherRole : public ::testing::Environment {
public:
    void SetUp() override {
        const char* program = std::getenv("XMEL_LAUNCHER_ROLE");
        if (!program) return;
        std::string path = program;
        unsetenv("XMEL_LAUNCHER_ROLE");
        setenv("XMEL_BACKEND", "headless", 1);
        hab = WinInitialize(0);
        CopyField(settings.szMailProgram, sizeof settings.szMailProgram, path.c_str());
        const char* params = std::getenv("XMEL_LAUNCHER_PARAMS");
        CopyField(settings.szParameters, sizeof settings.szParameters, params ? params : "");
        RunLaunchTaskWithJunk();
        /* Gone, as xMEL is after Close: exit code 1. */
        std::exit(1);
    }
};

::testing::Environment* const kLauncherRole = ::testing::AddGlobalTestEnvironment(new LauncherRole);

std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

/* ---- The test's side of the probe ---- */

struct ProbeRecord {
    std::vector<std::string> args; /* argv[1...] */
    std::string argv0;
    std::map<int, std::string> fds;
    std::string sigBlk, sigIgn;
    pid_t pid = 0, sid = 0;
};

class Probe {
public:
    explicit Probe(const TempDir& dir) : ready_(dir.File("ready")), hold_(dir.File("hold")) {
        mkfifo(ready_.c_str(), 0600);
        mkfifo(hold_.c_str(), 0600);
        readFd_ = open(ready_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        setenv("XMEL_PROBE_READY", ready_.c_str(), 1);
        setenv("XMEL_PROBE_HOLD", hold_.c_str(), 1);
    }
    ~Probe() {
        unsetenv("XMEL_PROBE_READY");
        unsetenv("XMEL_PROBE_HOLD");
        if (rec_.pid > 0 && !released_) Release();
        if (readFd_ >= 0) close(readFd_);
    }

    /* Wait for the started probe's record; false if none came. */
    bool Read(ProbeRecord* out) {
        std::string text;
        pollfd p{readFd_, POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, 20000) <= 0) return false;
            char buf[4096];
            ssize_t n = read(readFd_, buf, sizeof buf);
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                break;
            else if (errno != EAGAIN && errno != EINTR)
                return false;
        }
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "argv0")
                rec_.argv0 = v;
            else if (k == "arg")
                rec_.args.push_back(v);
            else if (k == "SigBlk")
                rec_.sigBlk = v;
            else if (k == "SigIgn")
                rec_.sigIgn = v;
            else if (k == "pid")
                rec_.pid = std::atoi(v.c_str());
            else if (k == "sid")
                rec_.sid = std::atoi(v.c_str());
            else if (k.rfind("fd", 0) == 0)
                rec_.fds[std::atoi(k.c_str() + 2)] = v;
        }
        *out = rec_;
        return rec_.pid > 0;
    }

    /* Let the probe end. */
    void Release() {
        released_ = true;
        int w = open(hold_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0)
            close(w);
        else if (rec_.pid > 0)
            kill(rec_.pid, SIGTERM);
    }

private:
    std::string ready_, hold_;
    int readFd_ = -1;
    ProbeRecord rec_;
    bool released_ = false;
};

char ProcessState(pid_t pid, pid_t* ppid) {
    std::string stat = ReadWhole(("/proc/" + std::to_string(pid) + "/stat").c_str());
    size_t rparen = stat.rfind(')');
    if (rparen == std::string::npos) return '?';
    char state = '?';
    int parent = 0;
    std::sscanf(stat.c_str() + rparen + 1, " %c %d", &state, &parent);
    if (ppid) *ppid = parent;
    return state;
}

/* Nobody but the reaper may wait for the child; look for it to go. */
bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

/* Signals 32 and 33 belong to the C library's threads: its posix_spawn
 * leaves them ignored in every child, and no program can use them. */
constexpr unsigned long long kLibcSignals = (1ull << 31) | (1ull << 32);

/* A started program sees only what it was meant to. */
void ExpectCleanStart(const ProbeRecord& r) {
    EXPECT_EQ(r.sid, r.pid) << "not in a session of its own";
    ASSERT_EQ(r.fds.size(), 3u) << "descriptors leaked into the program";
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(r.fds.at(fd), "/dev/null") << "descriptor " << fd;
    EXPECT_EQ(r.sigBlk, "0000000000000000") << "signals still blocked";
    EXPECT_EQ(std::strtoull(r.sigIgn.c_str(), nullptr, 16) & ~kLibcSignals, 0u)
        << "signals still ignored: " << r.sigIgn;
}

/* ---- Splitting the parameters ---- */

struct SplitCase {
    const char* text;
    std::vector<std::string> words;
};

TEST(SplitArguments, ShellQuotingWithoutExpansion) {
    const SplitCase cases[] = {
        {"", {}},
        {" \t \n ", {}},
        {"-a", {"-a"}},
        {"  a   b  ", {"a", "b"}},
        {"a\tb\nc", {"a", "b", "c"}},
        {"'b c'", {"b c"}},
        {"\"b c\"", {"b c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"'' \"\"", {"", ""}},
        {"x ''", {"x", ""}},
        {"$HOME ${X} `id` $(id) * ?.txt ~ [a]", {"$HOME", "${X}", "`id`", "$(id)", "*", "?.txt", "~", "[a]"}},
        {"a#b #c", {"a#b", "#c"}},
        {"a|b;c&d>e<f", {"a|b;c&d>e<f"}},
        {"a\\ b", {"a b"}},
        {"\\'x\\'", {"'x'"}},
        {"\\\\", {"\\"}},
        {"end\\", {"end\\"}},
        {"'a\\b'", {"a\\b"}},
        {"\"a\\b\"", {"a\\b"}},
        {"\"a\\\"b\"", {"a\"b"}},
        {"\"\\$x \\`y\\`\"", {"$x `y`"}},
        {"\"\\\\\"", {"\\"}},
        {"'it'\\''s'", {"it's"}},
        {"\"it's\"", {"it's"}},
        {"'say \"hi\"'", {"say \"hi\""}},
        {"a\\\nb", {"ab"}},
        {"\\\n", {}},
        /* An unbalanced quote takes the rest of the text into its word. */
        {"a 'b c", {"a", "b c"}},
        {"a \"b 'c' d", {"a", "b 'c' d"}},
        {"-x\"y z \\\" w", {"-xy z \" w"}},
        {"x'", {"x"}},
        {"\"", {""}},
    };
    for (const SplitCase& c : cases) EXPECT_EQ(platform::SplitArguments(c.text), c.words) << "text [" << c.text << "]";
}

/* ---- What counts as a program ---- */

class AppTypeTest : public ::testing::Test {
protected:
    std::string Make(const std::string& name, const std::string& content, mode_t mode) {
        std::string p = dir_.File(name);
        std::ofstream(p, std::ios::binary) << content;
        chmod(p.c_str(), mode);
        return p;
    }
    TempDir dir_;
};

TEST_F(AppTypeTest, ProgramsAndNonPrograms) {
    std::string self = SelfPath();
    std::string script = Make("mailer", "#!/bin/sh\nexit 0\n", 0755);
    std::string link = dir_.File("link-to-mailer");
    ASSERT_EQ(symlink(script.c_str(), link.c_str()), 0);
    std::string fifo = dir_.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
    std::string sub = dir_.File("folder");
    mkdir(sub.c_str(), 0755);

    struct {
        std::string path;
        bool program;
    } cases[] = {
        {self, true},
        {script, true},
        {link, true},
        {Make("bare-hashbang", "#!", 0755), true},
        {dir_.File("missing"), false},
        {dir_.File("missing/deeper"), false},
        {script + "/below-a-file", false},
        {sub, false},
        {fifo, false},
        {Make("not-executable", "#!/bin/sh\nexit 0\n", 0644), false},
        {Make("text", "echo hello\n", 0755), false},
        {Make("empty", "", 0755), false},
        {Make("one-hash", "#", 0755), false},
        {Make("elf-lookalike",
              "\x7f"
              "EL",
              0755),
         false},
    };
    for (const auto& c : cases) {
        ULONG flags = 0xFFFF;
        APIRET rc = DosQueryAppType(c.path.c_str(), &flags);
        if (c.program) {
            EXPECT_EQ(rc, NO_ERROR) << c.path;
        } else {
            EXPECT_NE(rc, NO_ERROR) << c.path;
        }
    }
}

/* ---- The launch task ---- */

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&settings, 0, sizeof settings);
        window_ = std::make_unique<xmeltest::ReportWindow>();
        /* The indicator shows 03 when the button is pressed. */
        ulMailCount = 3;
        ulStatus = ST_OK;
    }
    void TearDown() override { window_.reset(); }

    void SetProgram(const std::string& path, const std::string& params = "") {
        CopyField(settings.szMailProgram, sizeof settings.szMailProgram, path.c_str());
        CopyField(settings.szParameters, sizeof settings.szParameters, params.c_str());
    }
    std::string Make(const std::string& name, const std::string& content, mode_t mode) {
        std::string p = dir_.File(name);
        std::ofstream(p, std::ios::binary) << content;
        chmod(p.c_str(), mode);
        return p;
    }
    /* One launch task: it reports code, with no count, once through the
     * queue and in ulStatus. */
    void ExpectOneRefusal(ULONG code) {
        size_t before = window_->reports().size();
        xmeltest::RunTask(LaunchTask);
        window_->Pump();
        ASSERT_EQ(window_->reports().size(), before + 1);
        EXPECT_EQ(window_->reports().back().count, 0u);
        EXPECT_EQ(window_->reports().back().code, code);
        EXPECT_EQ(ulStatus, code);
    }

    TempDir dir_;
    std::unique_ptr<xmeltest::ReportWindow> window_;
};

/* A path that is not absolute is refused before the file is even looked
 * at: these relative names all name a real program in the working
 * folder, and still give E8. */
TEST_F(LaunchTest, NoAbsolutePathGivesEight) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    Make("mail", "#!/bin/sh\nexit 0\n", 0755);
    mkdir(dir_.File("bin").c_str(), 0755);
    Make("bin/mail", "#!/bin/sh\nexit 0\n", 0755);
    mkdir(dir_.File("C:").c_str(), 0755);
    Make("C:/mail", "#!/bin/sh\nexit 0\n", 0755);

    const char* paths[] = {"", "mail", "./mail", "bin/mail", "C:/mail", " /bin/true"};
    for (const char* path : paths) {
        SCOPED_TRACE(std::string("path '") + path + "'");
        if (*path && *path != ' ') {
            ASSERT_EQ(DosQueryAppType(path, nullptr), NO_ERROR) << "would have been a program";
        }
        SetProgram(path);
        ASSERT_NO_FATAL_FAILURE(ExpectOneRefusal(ST_NO_PROGRAM_PATH));
        EXPECT_EQ(ulMailCount, 0u);
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(LaunchTest, NotAProgramGivesSeven) {
    mkdir(dir_.File("folder").c_str(), 0755);
    const std::string paths[] = {
        dir_.File("missing"),
        dir_.File("folder"),
        Make("not-executable", "#!/bin/sh\nexit 0\n", 0644),
        Make("text", "mutt\n", 0755),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        SetProgram(path);
        ASSERT_NO_FATAL_FAILURE(ExpectOneRefusal(ST_NOT_A_PROGRAM));
    }
}

/* The starter returns at once; the report comes later, through the loop. */
TEST_F(LaunchTest, StarterReportsThroughTheQueue) {
    SetProgram("");
    StartMailProgram();
    ASSERT_TRUE(window_->WaitForReports(1));
    EXPECT_EQ(window_->reports()[0].code, static_cast<ULONG>(ST_NO_PROGRAM_PATH));
    SetProgram(dir_.File("missing"));
    StartMailProgram();
    ASSERT_TRUE(window_->WaitForReports(2));
    EXPECT_EQ(window_->reports()[1].code, static_cast<ULONG>(ST_NOT_A_PROGRAM));
}

/* Files that pass the type query but cannot start: the failed start is
 * E7, as for any file that is not a program. */
TEST_F(LaunchTest, FailedStartReportsNotAProgram) {
    /* A real program whose loader is named wrongly (same length). */
    std::ifstream in(SelfPath(), std::ios::binary);
    std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = elf.find("/ld-linux");
    ASSERT_NE(at, std::string::npos) << "no program interpreter in the test program";
    elf.replace(at, 9, "/ld-nixlu");
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"script whose interpreter is missing", Make("broken", "#!/nonexistent/interpreter\n", 0755)},
        {"program whose loader is missing", Make("noloader", elf, 0755)},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetProgram(c.path);
        xmeltest::RunTask(LaunchTask);
        window_->Pump();
        ASSERT_EQ(window_->reports().size(), ++seen);
        EXPECT_EQ(window_->reports().back().code, static_cast<ULONG>(ST_NOT_A_PROGRAM));
    }
}

TEST_F(LaunchTest, StartPassesParametersAsAShellWould) {
    Probe probe(dir_);
    /* The whole 32-character field. */
    const std::string params = "-a \"b c\" 'd e' $HOME * \\$x ~ #fg";
    ASSERT_EQ(params.size(), 32u);
    SetProgram(SelfPath(), params);
    RunLaunchTaskWithJunk();

    ProbeRecord r;
    ASSERT_TRUE(probe.Read(&r)) << "the program did not start";
    EXPECT_EQ(r.argv0, SelfPath());
    std::vector<std::string> expected = {"-a", "b c", "d e", "$HOME", "*", "$x", "~", "#fg"};
    EXPECT_EQ(r.args, expected);
    ExpectCleanStart(r);

    /* A start reports nothing: the indicator still shows 03. */
    window_->Pump();
    EXPECT_TRUE(window_->reports().empty());
    EXPECT_EQ(ulMailCount, 3u);
    EXPECT_EQ(ulStatus, static_cast<ULONG>(ST_OK));

    /* When the program ends, it is reaped: no zombie stays behind. */
    probe.Release();
    EXPECT_TRUE(GoneWithin(r.pid, std::chrono::seconds(10))) << "the ended program was left a zombie";
}

TEST_F(LaunchTest, EmptyParametersGiveNoArguments) {
    for (const char* params : {"", "   "}) {
        SCOPED_TRACE(std::string("parameters '") + params + "'");
        TempDir fifos;
        Probe probe(fifos);
        SetProgram(SelfPath(), params);
        xmeltest::RunTask(LaunchTask);
        ProbeRecord r;
        ASSERT_TRUE(probe.Read(&r));
        EXPECT_TRUE(r.args.empty());
        probe.Release();
    }
}

/* xMEL ends right after the start; the program keeps running in its own
 * session, now a child of the system. */
TEST_F(LaunchTest, ProgramOutlivesXmel) {
    Probe probe(dir_);
    setenv("XMEL_LAUNCHER_ROLE", SelfPath().c_str(), 1);
    setenv("XMEL_LAUNCHER_PARAMS", "'one arg' two", 1);
    std::string self = SelfPath();
    char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
    /* The xMEL role's own test output is of no interest here. */
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t xmel = -1;
    int rc = posix_spawn(&xmel, self.c_str(), &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    unsetenv("XMEL_LAUNCHER_ROLE");
    unsetenv("XMEL_LAUNCHER_PARAMS");
    ASSERT_EQ(rc, 0);

    ProbeRecord r;
    bool started = probe.Read(&r);
    int status = 0;
    ASSERT_EQ(waitpid(xmel, &status, 0), xmel);
    ASSERT_TRUE(started) << "the program did not start";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the xMEL role ends as xMEL does";

    pid_t parent = 0;
    char state = ProcessState(r.pid, &parent);
    EXPECT_TRUE(state != '?' && state != 'Z' && state != 'X') << "the program ended with xMEL (state " << state << ")";
    EXPECT_NE(parent, xmel);
    EXPECT_EQ(r.args, (std::vector<std::string>{"one arg", "two"}));
    ExpectCleanStart(r);
    probe.Release();
}

TEST_F(LaunchTest, StackFitsTheTask) {
    Probe probe(dir_);
    SetProgram(SelfPath(), "-a \"b c\" 'd e'");
    size_t used = xmeltest::MeasureStack(LaunchTask, nullptr);
    ProbeRecord r;
    ASSERT_TRUE(probe.Read(&r));
    probe.Release();
    std::printf("launch task used %zu of %zu stack bytes\n", used, xmeltest::TaskStackSize(TASK_STACK_SIZE));
    EXPECT_LE(used + 4096, xmeltest::TaskStackSize(TASK_STACK_SIZE));
}

}  // namespace
