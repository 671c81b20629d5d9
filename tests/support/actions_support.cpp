/*
 * actions_support.cpp - the helpers behind actions_support.h.
 */
#include "support/actions_support.h"

#include <pthread.h>
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/status.h"
#include "common/xmel.h"
#include "indicator/indicator.h"
#include "platform/doscalls.h"

namespace xmeltest {

namespace {

constexpr char kClass[] = "xMELReportTest";
constexpr ULONG UM_GIVEUP = WM_USER + 99;

ReportWindow* g_window = nullptr;

}  // namespace

ReportWindow::ReportWindow() {
    setenv("XMEL_BACKEND", "headless", 1);
    hab = WinInitialize(0);
    WinRegisterClass(hab, kClass, Proc, 0, 0);
    ULONG fl = 0;
    frame_ = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, kClass, "report test", 0, NULLHANDLE, 0, &client_);
    hwndClient = client_;
    g_window = this;
    Pump();
}

ReportWindow::~ReportWindow() {
    g_window = nullptr;
    WinDestroyWindow(frame_);
    hwndClient = NULLHANDLE;
    QMSG q;
    while (WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE)) {
    }
}

MRESULT ReportWindow::Proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == UM_MAILSTATUS && g_window) {
        Report r;
        UnpackMailStatus(mp1, mp2, &r.count, &r.code, &r.poll);
        g_window->reports_.push_back(r);
        ApplyMailStatus(hwnd, r.count, r.code, r.poll);
        return 0;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void ReportWindow::Pump() { platform::core::RunUntilIdle(); }

bool ReportWindow::WaitForReports(size_t n) {
    /* The loop waits for posts; a watchdog posts a last message should the
     * reports never come, so that a fault fails the test instead of
     * hanging it. */
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    HWND client = client_;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lk(m);
        if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return finished; }))
            WinPostMsg(client, UM_GIVEUP, MPVOID, MPVOID);
    });
    QMSG q;
    bool gaveUp = false;
    while (reports_.size() < n && !gaveUp) {
        WinGetMsg(hab, &q, NULLHANDLE, 0, 0);
        if (q.msg == UM_GIVEUP)
            gaveUp = true;
        else
            WinDispatchMsg(hab, &q);
    }
    {
        std::lock_guard<std::mutex> lk(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    Pump();
    return reports_.size() >= n;
}

void RunTask(void (*pfnTask)(void*)) {
    std::thread t(pfnTask, nullptr);
    t.join();
}

size_t MeasureStack(void (*pfn)(void*), void* arg) {
    /* Far more room than any task may use, so that the measurement itself
     * cannot overflow; only the touched part counts. */
    const size_t cb = 4u << 20;
    const unsigned char kPaint = 0xA5;
    void* mem = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return 0;
    std::memset(mem, kPaint, cb);

    struct Call {
        void (*pfn)(void*);
        void* arg;
    } call{pfn, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, mem, cb);
    pthread_t t;
    int rc = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
            Call* c = static_cast<Call*>(p);
            c->pfn(c->arg);
            return nullptr;
        },
        &call);
    pthread_attr_destroy(&attr);
    size_t used = 0;
    if (rc == 0) {
        pthread_join(t, nullptr);
        const unsigned char* bytes = static_cast<const unsigned char*>(mem);
        size_t low = 0;
        while (low < cb && bytes[low] == kPaint) ++low;
        used = cb - low;
    }
    munmap(mem, cb);
    return used;
}

size_t TaskStackSize(unsigned cb) { return DosEffectiveStackSize(cb); }

}  // namespace xmeltest
