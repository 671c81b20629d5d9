/*
 * app_harness.h - runs the indicator's real window procedure on the
 * headless backend and a virtual clock, as a user would see it.
 *
 * The fixture writes a profile for the test, creates the frame and client
 * exactly as the program does, records every message the client receives
 * and lets the test play the user (press, release, menu choices, dialog
 * answers) and move time minute by minute.  Background tasks are real:
 * with an incomplete server setting every poll reports code 9 at once, so
 * reports count polls; with an empty mail program every launch reports 8.
 */
#ifndef XMEL_TEST_APP_HARNESS_H
#define XMEL_TEST_APP_HARNESS_H

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/backend/core.h"
#include "platform/backend/headless.h"
#include "platform/clock.h"
#include "platform/pmwin.h"
#include "settings/settings.h"

namespace xmeltest {

/* The part every test record shares: the frame at (100, 200) on a
 * 1024 x 768 screen, a poll every 10 minutes, float on top, no sound, port
 * 110, every text else empty; all other bytes (behind each text's end)
 * are `fill`, so that a test can see stray writes. */
SETTINGS RecordOnScreen(unsigned char fill);
/* A record as a user's profile would hold it: that with a user and an old
 * record's own password. */
SETTINGS DefaultRecord();

/* Write rec into the profile file at path under XMELS/XMELS. */
void WriteRecord(const std::string& path, const SETTINGS& rec);
/* Read it back; false when there is none. */
bool ReadRecord(const std::string& path, SETTINGS* rec);

/* A folder that goes away with the object. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct Report {
    ULONG count;
    ULONG code;
    ULONG poll = 0; /* the poll's number, POLL_NONE or POLL_PUSH (common/status.h) */
};

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Start the program's window with this record stored (or none). */
    void Start(const SETTINGS* rec);
    /* Destroy the frame as the program's shutdown does (saves settings). */
    void Destroy();

    /* Dispatch everything due; then wait (really) until n reports have
     * arrived in all, at most a few seconds. */
    void Idle();
    bool WaitReports(size_t n, int ms = 10000);
    /* True when no more than n reports arrive within a short real time. */
    bool NoMoreReportsThan(size_t n) { return !WaitReports(n + 1, 300); }
    /* Move the virtual clock minute by minute, dispatching each tick. */
    void Minutes(int n);
    void AdvanceMs(uint64_t ms);

    void Press(LONG x, LONG y);
    void Release(LONG x, LONG y);

    size_t CountReports(ULONG code) const;
    size_t CountMessages(ULONG msg) const;
    bool QuitPosted();

    platform::VirtualClock clock_;
    TempDir dir_;
    std::string profile_;
    std::vector<Report> reports_;
    std::vector<ULONG> messages_;
    int tracks_ = 0;
};

/* Messages received by the client, recorded before ClientWndProc runs. */
extern std::function<void(HWND, ULONG, MPARAM, MPARAM)> g_spy;

}  // namespace xmeltest

#endif
