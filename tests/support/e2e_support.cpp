/*
 * e2e_support.cpp - processes, the private POP3 server, xdotool and the
 * observing X client behind e2e_support.h.
 *
 * Children are started with fork and execve of a path resolved before the
 * fork, with an environment built before it too, so the child does only
 * what is safe between the two.  Secrets reach children through a pipe on
 * standard input, never through arguments: the argument lists of every
 * process can be read by anyone on the machine.
 */
#include "support/e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/app_harness.h"
#include "support/picture.h"

/* Xlib last: its macros (None, Bool, Status) would break the names above. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Gives end-to-end tests their reach outside the test process: child programs with captured
// output, a private mail server driven by a script, synthetic pointer and keyboard input, and a
// view of the X screen. Process starts and reaps one child; RunCommand wraps it for short
// commands, and the Dovecot and xdo functions build on that, taking exit code 0 as success. Screen
// finds windows through their properties and captures pixels, which MapOfPixels turns into rows of
// characters for CompareScreen. Other processes change state in their own time, so waiting means
// polling a condition through WaitUntil.
extern char** environ;

namespace e2e {

namespace {

// An unset variable and an empty one both come back as "", so callers cannot tell them apart and
// treat both as missing.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A file that cannot be opened reads as an empty string, without an error.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

/* argv[0] as a path: unchanged when it holds a slash, else the first
 * executable of that name on PATH. */
std::string Resolve(const std::string& name) {
    // A name with a slash skips the search, as in a shell.
    if (name.find('/') != std::string::npos) return name;
    std::string path = Env("PATH");
    size_t start = 0;
    // The <= lets an empty last entry count: "/bin:" yields "/bin" and then "", which stands for
    // the current directory. If nothing matches, the bare name is returned, and execve, which does
    // not search PATH, looks for it in the child's current directory.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + name;
        if (access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return name;
}

std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
    // A map, so that a change replaces the inherited value instead of adding a second entry of the
    // same name.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        // Split at the first '=': "A=b=c" is the name A with the value "b=c". An entry without '='
        // is dropped.
        size_t eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    /* The suite runs its own code headless; the program must find the
     * display.  The server password stays with the test. */
    env.erase("XMEL_BACKEND");
    env.erase("XMEL_DOVECOT_PASS");
    // A change without a value removes the variable. The changes come after the two erasures
    // above, so a test can still hand either variable to the child on purpose.
    for (const auto& [k, v] : changes) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

std::string MakeTempDir(const char* stem) {
    std::string t = std::string("/tmp/") + stem + ".XXXXXX";
    // mkdtemp writes the final name into its argument, so it gets a writable copy with its own
    // ending zero. An empty result means that no folder was made.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    const char* p = mkdtemp(buf.data());
    return p ? p : "";
}

}  // namespace

bool WaitUntil(const std::function<bool()>& pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The condition is tested before the deadline, so it runs at least once even with ms = 0
        // and once more after the last sleep. A slow condition can make the whole wait longer than
        // ms.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void LockDisplay() {
    // The descriptor stays open until the process ends, because closing it would give the lock up.
    // Later calls return at once while it is held.
    static int fd = -1;
    if (fd >= 0) return;
    std::string d = Env("DISPLAY").empty() ? "none" : Env("DISPLAY");
    // The display name becomes part of a file name: ":0.0" turns into "_0_0", and the lock file is
    // xmel-display_0_0.lock.
    for (char& c : d)
        if (c == '/' || c == ':' || c == '.') c = '_';
    std::string tmp = Env("TMPDIR").empty() ? "/tmp" : Env("TMPDIR");
    std::string path = tmp + "/xmel-display" + d + ".lock";
    // Close-on-exec matters here: a flock belongs to the open file, so a child that inherited the
    // descriptor could keep the display locked after this process has gone.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks until another test process using the same display lets go.
    if (fd >= 0) flock(fd, LOCK_EX);
}

/* ---- Processes --------------------------------------------------------- */

bool Process::Start(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& cwd,
                    const std::string& stdinText, const std::string& outDir) {
    // One handle follows one child at a time. A new start is refused until the previous child has
    // been reaped, or its pid would be lost.
    if (argv.empty() || (pid_ > 0 && !reaped_)) return false;
    std::string dir = outDir;
    if (dir.empty()) {
        // A folder made here belongs to the handle and is removed by Kill; one passed in by the
        // caller is left alone.
        ownOutDir_ = MakeTempDir("xmel-e2e-out");
        dir = ownOutDir_;
    }
    // The counter runs across all handles of the process, so repeated runs of one program into the
    // same folder do not overwrite each other: xdotool.7.out, then xdotool.8.out.
    static int serial = 0;
    std::string stem = dir + "/" + std::filesystem::path(argv[0]).filename().string() + "." + std::to_string(++serial);
    out_ = stem + ".out";
    err_ = stem + ".err";

    std::string path = Resolve(argv[0]);
    std::vector<std::string> envs = ChildEnvironment(env);
    // These arrays point into the strings of argv and envs, so neither vector may change before
    // execve. The casts fit its signature; it does not write to the strings.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int in[2];
    // All pipe and file descriptors are close-on-exec, while the copies made by dup2 are not, so
    // the program keeps just 0, 1 and 2 of them. If it inherited the pipe's write end, it would
    // never see the end of its own input.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    int fdOut = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int fdErr = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Taken before the fork, so that the child can compare it with getppid.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        if (fdOut >= 0) dup2(fdOut, 1);
        if (fdErr >= 0) dup2(fdErr, 2);
        // _exit leaves without running the test program's exit handlers or flushing its copied
        // stdio buffers a second time. The codes tell the failures apart: 126 for the directory,
        // 125 for a parent already gone, 127 for a failed execve.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        /* The test's own signal mask and dispositions are not the child's. */
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        /* Should the test program die, the program it started goes too,
         * instead of staying on the shared display. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would follow. The child
        // then has a new parent, which this comparison shows.
        if (getppid() != parent) _exit(125);
        execve(path.c_str(), cargv.data(), cenv.data());
        _exit(127);
    }
    close(in[0]);
    if (fdOut >= 0) close(fdOut);
    if (fdErr >= 0) close(fdErr);
    if (pid < 0) {
        close(in[1]);
        return false;
    }
    pid_ = pid;
    reaped_ = false;
    /* Small texts only: they fit the pipe, so this never blocks. */
    size_t done = 0;
    while (done < stdinText.size()) {
        ssize_t n = write(in[1], stdinText.data() + done, stdinText.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Closing the write end is what gives the child end of file; a command that reads its input to
    // the end would otherwise hang.
    close(in[1]);
    return true;
}

bool Process::Running() {
    if (pid_ <= 0 || reaped_) return false;
    int st;
    // With WNOHANG the result is 0 while the child lives. Once it has ended, this call reaps it
    // and the system may reuse the pid, so reaped_ keeps later calls from waiting on it or
    // signalling it.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return r == 0;
}

bool Process::Wait(int ms, int* code) {
    bool ended = WaitUntil([this] { return !Running(); }, ms);
    // Running is also false when nothing was started or waitpid failed. Only a reaped child has a
    // status that can be decoded.
    if (!ended || !reaped_) return false;
    // An exit with 1 gives 1; an end by SIGKILL, signal 9, gives 128 + 9 = 137, as shells report
    // it.
    if (code) *code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    return true;
}

void Process::Kill() {
    // Nothing is signalled before a start or after the child was reaped, so repeated calls do no
    // harm to another process with the same pid.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int st;
        // SIGKILL cannot be caught or ignored, so waiting without a limit is acceptable here, and
        // it leaves no zombie behind.
        if (waitpid(pid_, &st, 0) == pid_) status_ = st;
        reaped_ = true;
    }
    if (!ownOutDir_.empty()) {
        /* Output goes with the handle; the caller read it before. */
        std::error_code ec;
        std::filesystem::remove_all(ownOutDir_, ec);
        ownOutDir_.clear();
    }
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

int RunCommand(const std::vector<std::string>& argv, std::string* out, const std::string& stdinText,
               const EnvChanges& env, int ms) {
    Process p;
    if (!p.Start(argv, env, "", stdinText)) return -1;
    int code = -1;
    // A timeout and a failed start both give -1, which no normal exit code can be.
    if (!p.Wait(ms, &code)) code = -1;
    // The output is read after a timeout too, so the caller gets what the command had written by
    // then.
    if (out) *out = p.Stdout();
    return code;
}

/* ---- The private POP3 server ------------------------------------------- */

bool Dovecot::Present() {
    // All five variables must be set and not empty; a partial setup counts as no server.
    return !Env("XMEL_DOVECOT_DIR").empty() && !Env("XMEL_DOVECOT_SCRIPT").empty() &&
           !Env("XMEL_DOVECOT_HOST").empty() && !Env("XMEL_DOVECOT_PORT").empty() && !Env("XMEL_DOVECOT_PASS").empty();
}
std::string Dovecot::Host() { return Env("XMEL_DOVECOT_HOST"); }
std::string Dovecot::Port() { return Env("XMEL_DOVECOT_PORT"); }
std::string Dovecot::Password() { return Env("XMEL_DOVECOT_PASS"); }

bool Dovecot::AddUser(const std::string& user, int n) {
    // The arguments go to the script directly, without a shell, so a user name needs no quoting.
    // The password is neither among them nor in the script's environment, from which
    // ChildEnvironment removes it.
    return RunCommand({Env("XMEL_DOVECOT_SCRIPT"), "user", Env("XMEL_DOVECOT_DIR"), user, std::to_string(n)}) == 0;
}

int Dovecot::Logins(const std::string& user) {
    std::string out;
    // A failed script gives -1, which is below any count and so keeps WaitLogins polling. atoi
    // stops at the first character that is not a digit, such as the line end, and gives 0 for text
    // without a number.
    if (RunCommand({Env("XMEL_DOVECOT_SCRIPT"), "logins", Env("XMEL_DOVECOT_DIR"), user}, &out) != 0) return -1;
    return std::atoi(out.c_str());
}

bool Dovecot::WaitLogins(const std::string& user, int n, int ms) {
    // At least n is enough: if the program logs in once more between two looks, the wait still
    // succeeds. Each look runs the script again.
    return WaitUntil([&] { return Logins(user) >= n; }, ms);
}

/* ---- Input through xdotool -------------------------------------------- */

namespace xdo {
namespace {
bool PointerAt(int x, int y) {
    // Opened at the first call and kept for the rest of the process. A failed opening is kept as
    // well, so the later calls return false too.
    static Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned int mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return rx == x && ry == y;
}
}  // namespace

bool MoveTo(int x, int y) {
    /* Not "mousemove --sync": that waits for ever when the pointer is
     * there already.  The move is done when the server says so. */
    if (RunCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}) != 0) return false;
    return WaitUntil([&] { return PointerAt(x, y); }, 3000);
}
bool Down(int button) { return RunCommand({"xdotool", "mousedown", std::to_string(button)}) == 0; }
bool Up(int button) { return RunCommand({"xdotool", "mouseup", std::to_string(button)}) == 0; }
bool Click(int button, int repeat, int delayMs) {
    return RunCommand({"xdotool", "click", "--repeat", std::to_string(repeat), "--delay", std::to_string(delayMs),
                       std::to_string(button)}) == 0;
}
bool Key(const std::string& keysym) { return RunCommand({"xdotool", "key", keysym}) == 0; }
bool Type(const std::string& text) {
    // The file name "-" makes xdotool read the text from standard input, so it does not show up in
    // the argument list.
    return RunCommand({"xdotool", "type", "--delay", "15", "--file", "-"}, nullptr, text) == 0;
}
}  // namespace xdo

/* ---- The screen -------------------------------------------------------- */

namespace {
Display* D(struct _XDisplay* d) { return reinterpret_cast<Display*>(d); }

/* The windows looked at belong to other clients and may go at any moment;
 * a request about a window that is gone just answers "not there" (the
 * default handler would end the test program). */
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
}  // namespace

Screen::Screen() : dpy_(reinterpret_cast<struct _XDisplay*>(XOpenDisplay(nullptr))) {
    // Xlib has one error handler for the whole process, so this also covers the connection that
    // PointerAt uses.
    if (dpy_) XSetErrorHandler(IgnoreXError);
}
Screen::~Screen() {
    if (dpy_) XCloseDisplay(D(dpy_));
}

int Screen::width() const { return dpy_ ? DisplayWidth(D(dpy_), DefaultScreen(D(dpy_))) : 0; }
int Screen::height() const { return dpy_ ? DisplayHeight(D(dpy_), DefaultScreen(D(dpy_))) : 0; }

std::vector<unsigned long> Screen::Cardinals(XWin w, const char* prop) const {
    std::vector<unsigned long> out;
    if (!dpy_ || !w) return out;
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // Any property type is accepted, so the function also reads window lists such as
    // _NET_CLIENT_LIST and not just CARDINAL values. The length limit counts 32-bit units.
    if (XGetWindowProperty(D(dpy_), w, XInternAtom(D(dpy_), prop, False), 0, 1 << 22, False, AnyPropertyType, &actual,
                           &format, &n, &after, &data) == Success &&
        data && format == 32) {
        // Xlib delivers format 32 items as unsigned long, which takes 8 bytes on 64-bit Linux.
        // Reading them as 32-bit integers would give wrong values there.
        auto* l = reinterpret_cast<unsigned long*>(data);
        out.assign(l, l + n);
    }
    if (data) XFree(data);
    return out;
}

std::string Screen::Title(XWin w) const {
    std::string out;
    if (!dpy_ || !w) return out;
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Atom utf8 = XInternAtom(D(dpy_), "UTF8_STRING", False);
    if (XGetWindowProperty(D(dpy_), w, XInternAtom(D(dpy_), "_NET_WM_NAME", False), 0, 4096, False, utf8, &actual,
                           &format, &n, &after, &data) == Success &&
        data && format == 8)
        out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    // Older clients set just WM_NAME, so it serves when the UTF-8 title is missing or empty.
    if (out.empty()) {
        char* name = nullptr;
        if (XFetchName(D(dpy_), w, &name) && name) out = name;
        if (name) XFree(name);
    }
    return out;
}

std::string Screen::WmClass(XWin w) const {
    XClassHint hint{};
    std::string out;
    if (dpy_ && w && XGetClassHint(D(dpy_), w, &hint)) {
        // The form is "instance.class". The dot is there even when one part is missing, and
        // Overrides relies on it for its prefix test; a window without the hint gives an empty
        // string.
        out = std::string(hint.res_name ? hint.res_name : "") + "." + (hint.res_class ? hint.res_class : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    return out;
}

XWin Screen::FindClient(const std::string& title) const {
    if (!dpy_) return 0;
    XSync(D(dpy_), False);
    // The window manager maintains this list, so without one nothing is found. The title must
    // match exactly, and the first match wins.
    for (unsigned long w : Cardinals(DefaultRootWindow(D(dpy_)), "_NET_CLIENT_LIST"))
        if (Title(w) == title) return w;
    return 0;
}

XWin Screen::WaitClient(const std::string& title, int ms) const {
    XWin found = 0;
    WaitUntil(
        [&] {
            found = FindClient(title);
            return found && Viewable(found);
        },
        ms);
    // The result of WaitUntil is not used, so the check is repeated: after a timeout, found may
    // hold a window that is listed but not yet visible.
    return found && Viewable(found) ? found : 0;
}

bool Screen::Viewable(XWin w) const {
    XWindowAttributes a;
    // IsViewable also requires every ancestor to be mapped, so a mapped client inside a hidden
    // frame does not count.
    return dpy_ && w && XGetWindowAttributes(D(dpy_), w, &a) && a.map_state == IsViewable;
}

bool Screen::Geometry(XWin w, Rect* r) const {
    XWindowAttributes a;
    if (!dpy_ || !w || !XGetWindowAttributes(D(dpy_), w, &a) || a.map_state != IsViewable) return false;
    Window child;
    // The x and y of the attributes are relative to the parent, which is often the window
    // manager's frame. Translating the window's own (0, 0) gives its place on the screen.
    XTranslateCoordinates(D(dpy_), w, DefaultRootWindow(D(dpy_)), 0, 0, &r->x, &r->y, &child);
    r->w = a.width;
    r->h = a.height;
    return true;
}

int Screen::StackIndex(XWin w) const {
    if (!dpy_ || !w) return -1;
    Window top = w, r, p, *kids = nullptr;
    unsigned int n = 0;
    XSync(D(dpy_), False);
    // A window manager may have put the client into a frame, and stacking is compared among the
    // children of the root. So climb until the parent is the root, and look for that ancestor
    // below.
    for (;;) {
        if (!XQueryTree(D(dpy_), top, &r, &p, &kids, &n)) return -1;
        if (kids) XFree(kids);
        kids = nullptr;
        if (p == r || p == 0) break;
        top = p;
    }
    if (!XQueryTree(D(dpy_), DefaultRootWindow(D(dpy_)), &r, &p, &kids, &n)) return -1;
    int idx = -1;
    // XQueryTree lists children from bottom to top, so a higher index means nearer to the viewer.
    // The number is useful just for comparing windows, as it shifts when others come and go.
    for (unsigned int i = 0; i < n; ++i)
        if (kids[i] == top) idx = int(i);
    if (kids) XFree(kids);
    return idx;
}

std::vector<XWin> Screen::OverrideWindows() const { return Overrides(false); }
std::vector<XWin> Screen::TooltipWindows() const { return Overrides(true); }

std::vector<XWin> Screen::Overrides(bool tooltips) const {
    std::vector<XWin> out;
    if (!dpy_) return out;
    Window r, p, *kids = nullptr;
    unsigned int n = 0;
    XSync(D(dpy_), False);
    if (!XQueryTree(D(dpy_), DefaultRootWindow(D(dpy_)), &r, &p, &kids, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        // Windows of 1 x 1, as some clients keep for internal use, are left out. rfind with
        // position 0 tests for a prefix, and comparing its result with tooltips puts a window into
        // one of the two lists but not both.
        if (XGetWindowAttributes(D(dpy_), kids[i], &a) && a.override_redirect && a.map_state == IsViewable &&
            a.width > 1 && a.height > 1 && (WmClass(kids[i]).rfind("xmel-tooltip.", 0) == 0) == tooltips)
            out.push_back(kids[i]);
    }
    if (kids) XFree(kids);
    return out;
}

/* The screen of a Wayland compositor, which X11 clients cannot read:
 * through the command in XMEL_CAPTURE (scripts/with-sway.sh), which
 * writes the region as a binary PPM image. */
static std::vector<uint32_t> CaptureByCommand(const char* cmd, const Rect& rc) {
    std::vector<uint32_t> px;
    // For the place (100, 200) and the size 48 x 24 the argument reads '100,200 48x24', quoted
    // because of the space; the "-" after it asks for the image on standard output.
    std::string line = std::string(cmd) + " '" + std::to_string(rc.x) + "," + std::to_string(rc.y) + " " +
                       std::to_string(rc.w) + "x" + std::to_string(rc.h) + "' - 2>/dev/null";
    FILE* f = popen(line.c_str(), "r");
    if (!f) return px;
    int w = 0, h = 0, max = 0;
    // Exactly one byte separates the header from the pixels. fgetc takes just that one, whereas a
    // space in the format would also swallow pixel bytes that look like white space. An image of
    // another size is refused, and the result stays empty.
    if (std::fscanf(f, "P6 %d %d %d", &w, &h, &max) == 3 && std::fgetc(f) != EOF && w == rc.w && h == rc.h &&
        max == 255) {
        std::vector<unsigned char> rgb(size_t(w) * size_t(h) * 3);
        if (std::fread(rgb.data(), 1, rgb.size(), f) == rgb.size())
            for (size_t i = 0; i < rgb.size(); i += 3)
                px.push_back(uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2]);
    }
    pclose(f);
    return px;
}

std::vector<uint32_t> Screen::Capture(const Rect& rc) const {
    std::vector<uint32_t> px;
    if (!dpy_ || rc.w <= 0 || rc.h <= 0) return px;
    if (const char* cmd = std::getenv("XMEL_CAPTURE"); cmd && *cmd) return CaptureByCommand(cmd, rc);
    XSync(D(dpy_), False);
    // An image of the root window includes the windows on top of it, so this is what a user sees.
    // A region reaching beyond the screen is an X error, which the handler ignores; the image is
    // then null and the result empty.
    XImage* img =
        XGetImage(D(dpy_), DefaultRootWindow(D(dpy_)), rc.x, rc.y, unsigned(rc.w), unsigned(rc.h), AllPlanes, ZPixmap);
    if (!img) return px;
    px.reserve(size_t(rc.w) * size_t(rc.h));
    // Row by row from the top, the order in which MapOfPixels indexes. The mask drops bits above
    // the 24 colour bits: 0xFF123456 becomes 0x123456, the same form as CaptureByCommand gives.
    for (int r = 0; r < rc.h; ++r)
        for (int c = 0; c < rc.w; ++c) px.push_back(uint32_t(XGetPixel(img, c, r)) & 0xFFFFFF);
    XDestroyImage(img);
    return px;
}

XWin Screen::OpenWindow(const Rect& r, const std::string& title) {
    if (!dpy_) return 0;
    Display* d = D(dpy_);
    int scr = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), r.x, r.y, unsigned(r.w), unsigned(r.h), 0,
                                   BlackPixel(d, scr), WhitePixel(d, scr));
    XSizeHints* hints = XAllocSizeHints();
    // The US flags say that the user chose place and size, which window managers respect more than
    // a program's wish. The minimum size asks them not to shrink the window.
    hints->flags = USPosition | USSize | PMinSize;
    hints->x = r.x;
    hints->y = r.y;
    hints->width = r.w;
    hints->height = r.h;
    hints->min_width = r.w;
    hints->min_height = r.h;
    XSetWMNormalHints(d, w, hints);
    XFree(hints);
    XStoreName(d, w, title.c_str());
    // Map after the hints and the title are set, since a window manager reads them when the window
    // is mapped. The XSync below waits for the server, not for the window manager, so the window
    // may appear a little later.
    XMapRaised(d, w);
    XSync(d, False);
    return w;
}

void Screen::RaiseWindow(XWin w) {
    if (!dpy_ || !w) return;
    Display* d = D(dpy_);
    /* Through the window manager, as a user's click on it would. */
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    // In the window manager protocol, source 2 marks a direct user action; a request marked as
    // coming from an application may be refused to protect the focus.
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    // Raise it directly as well, for a window manager that does not act on the message.
    XRaiseWindow(d, w);
    XSync(d, False);
}

void Screen::CloseWindow(XWin w) {
    if (!dpy_ || !w) return;
    XDestroyWindow(D(dpy_), w);
    XSync(D(dpy_), False);
}

/* ---- Pictures ---------------------------------------------------------- */

std::vector<std::string> MapOfPixels(const std::vector<uint32_t>& px, int w, int h) {
    std::vector<std::string> out;
    for (int r = 0; r < h; ++r) {
        std::string row;
        for (int c = 0; c < w; ++c) {
            size_t i = size_t(r) * size_t(w) + size_t(c);
            // Pixels that are missing become '?', so a failed capture gives a map of the right
            // size that differs from the expected picture. With w = 48, row 2 and column 5 read
            // index 2 * 48 + 5 = 101.
            row += i < px.size() ? xmeltest::MapChar(px[i]) : '?';
        }
        out.push_back(row);
    }
    return out;
}

std::vector<std::string> Scaled(const std::vector<std::string>& map, int s) {
    std::vector<std::string> out;
    for (const std::string& row : map) {
        std::string wide;
        // Each character is repeated s times across and each row s times down: with s = 2 the row
        // "ab" becomes two rows "aabb".
        for (char c : row) wide.append(size_t(s), c);
        for (int k = 0; k < s; ++k) out.push_back(wide);
    }
    return out;
}

std::string CompareScreen(const Screen& screen, const Rect& r, const std::vector<std::string>& expected,
                          const std::string& name) {
    // Captures anew, so the verdict is about the screen at this moment and not about what an
    // earlier wait saw.
    return xmeltest::ComparePicture(expected, MapOfPixels(screen.Capture(r), r.w, r.h), name);
}

/* ---- Profiles ---------------------------------------------------------- */

SETTINGS DovecotRecord(const std::string& user, int x, int y) {
    // Starting from the default record leaves the mail program, its parameters and the sound file
    // empty, and zeroes the bytes behind the texts.
    SETTINGS s = xmeltest::DefaultRecord();
    s.lXPos = x;
    s.lYPos = y;
    s.lScreenCx = 1024;
    s.lScreenCy = 768;
    s.fFloatOnTop = 1;
    s.fPlaySound = 0;
    s.ulPollMinutes = 10;
    // Host, port and password come from the environment and the name from the caller, so each copy
    // is given the size of its field.
    CopyField(s.szServer, sizeof s.szServer, Dovecot::Host().c_str());
    CopyField(s.szPort, sizeof s.szPort, Dovecot::Port().c_str());
    CopyField(s.szUser, sizeof s.szUser, user.c_str());
    CopyField(s.szPassword, sizeof s.szPassword, Dovecot::Password().c_str());
    return s;
}

}  // namespace e2e
