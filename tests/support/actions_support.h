/*
 * actions_support.h - what the alert and launcher tests share: a client
 * window on the headless backend that takes reports as the main window
 * does, a way to run a task procedure to its end, the measurement of a
 * task's stack, and the rule for tests that need a real service.
 */
#ifndef XMEL_TEST_ACTIONS_SUPPORT_H
#define XMEL_TEST_ACTIONS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/pmwin.h"
#include "support/app_harness.h"
#include "support/need_service.h"

namespace xmeltest {

/* A frame and client of their own class, made hwndClient.  The client
 * applies every UM_MAILSTATUS with ApplyMailStatus, as the main window
 * does, and keeps a list of them. */
class ReportWindow {
public:
    ReportWindow();
    ~ReportWindow();
    ReportWindow(const ReportWindow&) = delete;
    ReportWindow& operator=(const ReportWindow&) = delete;

    HWND client() const { return client_; }
    const std::vector<Report>& reports() const { return reports_; }

    /* Dispatch whatever has been posted, without waiting. */
    void Pump();
    /* Dispatch until n reports in all have arrived, waiting for posts;
     * false if they have not come within a generous limit. */
    bool WaitForReports(size_t n);

private:
    static MRESULT Proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
    HWND frame_ = NULLHANDLE;
    HWND client_ = NULLHANDLE;
    std::vector<Report> reports_;
};

/* Run a task procedure on a thread of its own, as its starter would,
 * and wait until the thread has ended (its thread-local state included). */
void RunTask(void (*pfnTask)(void*));

/* Run pfn(arg) to its end on a thread whose stack is painted first, and
 * return how many bytes of it were touched: the deepest frame, plus what
 * the C library keeps at the top of every thread's stack (its descriptor
 * and the static TLS), which a task's real stack holds too. */
size_t MeasureStack(void (*pfn)(void*), void* arg);

/* The stack a background task that asks for cb bytes really gets, as
 * _beginthread sizes it. */
size_t TaskStackSize(unsigned cb);

}  // namespace xmeltest

#endif
