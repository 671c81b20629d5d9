/*
 * app_harness.cpp - the fixture behind app_harness.h.
 */
#include "support/app_harness.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/status.h"
#include "common/xmel.h"
#include "indicator/indicator.h"
#include "platform/pmshapi.h"
#include "shell/shell.h"

namespace xmeltest {

// Runs ClientWndProc behind a recording wrapper on the headless backend, with time under the
// test's control. SetUp installs the clock, the scripts and the spy; Start stores a profile,
// points szProfilePath at it and creates the window. The input and time helpers then act and
// dispatch what is due before they return. The spy finds the running fixture through g_current, so
// one fixture at a time can record. TearDown destroys a window still open first, then takes the
// hooks away.
std::function<void(HWND, ULONG, MPARAM, MPARAM)> g_spy;

namespace {

AppFixture* g_current = nullptr;

MRESULT SpyProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (g_spy) g_spy(hwnd, msg, mp1, mp2);
    return ClientWndProc(hwnd, msg, mp1, mp2);
}

}  // namespace

SETTINGS RecordOnScreen(unsigned char fill) {
    SETTINGS s;
    std::memset(&s, fill, sizeof s);
    s.lXPos = 100;
    s.lYPos = 200;
    s.lScreenCx = 1024;
    s.lScreenCy = 768;
    s.ulPollMinutes = 10;
    s.fFloatOnTop = 1;
    s.fPlaySound = 0;
    // Only the first byte of each text is cleared: with fill 0xFF a text reads as empty while its
    // later bytes stay 0xFF.
    s.szServer[0] = s.szUser[0] = s.szPassword[0] = '\0';
    s.szMailProgram[0] = s.szParameters[0] = s.szWavFile[0] = '\0';
    std::strcpy(s.szPort, "110");
    return s;
}

SETTINGS DefaultRecord() {
    SETTINGS s = RecordOnScreen(0);
    std::strcpy(s.szUser, "user");
    std::strcpy(s.szPassword, "placeholder"); /* an old record's own password: no store needed */
    return s;
}

void WriteRecord(const std::string& path, const SETTINGS& rec) {
    HINI h = PrfOpenProfile(0, path.c_str());
    ASSERT_TRUE(PrfWriteProfileData(h, "XMELS", "XMELS", &rec, sizeof rec));
    PrfCloseProfile(h);
}

bool ReadRecord(const std::string& path, SETTINGS* rec) {
    HINI h = PrfOpenProfile(0, path.c_str());
    // cb goes in as the room in rec and is compared again afterwards, so a stored record of a
    // shorter length counts as none.
    ULONG cb = sizeof *rec;
    std::memset(rec, 0, sizeof *rec);
    BOOL ok = PrfQueryProfileData(h, "XMELS", "XMELS", rec, &cb);
    PrfCloseProfile(h);
    return ok && cb == sizeof *rec;
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/xmeltest.XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a file system error here instead of throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void AppFixture::SetUp() {
    setenv("XMEL_BACKEND", "headless", 1);
    platform::SetClock(&clock_);
    platform::headless::SetScreenSize(1024, 768);
    platform::headless::SetIdleHook(nullptr);
    platform::headless::SetAboveLayer(false);
    // Accepts every track at once without touching TRACKINFO. It captures this, so TearDown has to
    // remove it before the fixture goes.
    platform::headless::SetTrackScript([this](TRACKINFO*) {
        ++tracks_;
        return TRUE;
    });
    ResetProcessState();
    hab = WinInitialize(0);
    // On failure SetUp returns here, before the spy is set; GoogleTest then skips the test body
    // but still calls TearDown.
    ASSERT_NE(hab, NULLHANDLE);
    g_current = this;
    g_spy = [](HWND, ULONG msg, MPARAM mp1, MPARAM mp2) {
        if (!g_current) return;
        g_current->messages_.push_back(msg);
        if (msg == UM_MAILSTATUS) {
            Report r;
            UnpackMailStatus(mp1, mp2, &r.count, &r.code, &r.poll);
            g_current->reports_.push_back(r);
        }
    };
}

void AppFixture::TearDown() {
    // Destroying sends messages to the window procedure, so the clock and the spy must still be in
    // place.
    if (hwndFrame) Destroy();
    platform::headless::SetIdleHook(nullptr);
    platform::headless::SetTrackScript(nullptr);
    g_spy = nullptr;
    g_current = nullptr;
    // clock_ dies with the fixture, so the platform must not keep its address.
    platform::SetClock(nullptr);
}

void AppFixture::Start(const SETTINGS* rec) {
    profile_ = dir_.File("XMEL.INI");
    if (rec) WriteRecord(profile_, *rec);
    // strncpy writes no terminator for a path of 259 characters or more, so the buffer is zeroed
    // first.
    std::memset(szProfilePath, 0, sizeof szProfilePath);
    std::strncpy(szProfilePath, profile_.c_str(), 259);
    WinRegisterClass(hab, XMEL_CLASS, SpyProc, 0, 0);
    ULONG fl = FCF_ICON | FCF_NOBYTEALIGN | FCF_TASKLIST | FCF_SHELLPOSITION;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, XMEL_CLASS, XMEL_TITLE, 0, NULLHANDLE, 1, &hwndClient);
    Idle();
}

void AppFixture::Destroy() {
    WinDestroyWindow(hwndFrame);
    hwndFrame = NULLHANDLE;
    QMSG q;
    // Throws away what is still queued without dispatching it. A WM_QUIT goes too, so ask
    // QuitPosted before Destroy.
    while (WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE)) {
    }
}

void AppFixture::Idle() { platform::core::RunUntilIdle(); }

bool AppFixture::WaitReports(size_t n, int ms) {
    // The deadline is in real time: background tasks run on their own, while clock_ moves only
    // when advanced.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        Idle();
        if (reports_.size() >= n) {
            /* Give stragglers a moment, so that too many reports show up too. */
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Idle();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void AppFixture::Minutes(int n) {
    // Minutes(10) dispatches after each of ten 60000 ms steps, whereas AdvanceMs(600000) makes one
    // jump and dispatches once.
    for (int i = 0; i < n; ++i) {
        clock_.Advance(60000);
        Idle();
    }
}

void AppFixture::AdvanceMs(uint64_t ms) {
    clock_.Advance(ms);
    Idle();
}

void AppFixture::Press(LONG x, LONG y) {
    platform::core::PointerPress(hwndClient, x, y);
    Idle();
}

void AppFixture::Release(LONG x, LONG y) {
    platform::core::PointerRelease(hwndClient, x, y);
    Idle();
}

size_t AppFixture::CountReports(ULONG code) const {
    size_t n = 0;
    for (const Report& r : reports_)
        if (r.code == code) ++n;
    return n;
}

size_t AppFixture::CountMessages(ULONG msg) const {
    size_t n = 0;
    for (ULONG m : messages_)
        if (m == msg) ++n;
    return n;
}

bool AppFixture::QuitPosted() {
    QMSG q;
    // Looks at the next message only: another kind stays queued and gives false. A WM_QUIT is
    // consumed, so one quit is reported once.
    if (WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE) && q.msg == WM_QUIT) {
        WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE);
        return true;
    }
    return false;
}

}  // namespace xmeltest
