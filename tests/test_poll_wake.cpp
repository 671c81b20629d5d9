/*
 * test_poll_wake.cpp - the poll after a resume and after network news.
 *
 * The schedule runs on the virtual clock, with the real window procedure
 * on the headless backend: a suspend is the virtual clock's Suspend (the
 * boot-time clock moves, the monotonic one does not), network news is the
 * watch's message.  With no server in the settings every poll reports 9
 * at once, so reports count polls.  The watch itself is tested against
 * the kernel: in a network namespace of the test's own, whose default
 * route the test removes and adds back.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/xmel.h"
#include "platform/netwatch.h"
#include "shell/shell.h"
#include "shell/wakepoll.h"
#include "support/app_harness.h"
#include "support/need_service.h"

namespace {

const uint64_t kTwoHours = 2 * 3600 * 1000;

class WakePollTest : public xmeltest::AppFixture {
protected:
    /* Started with a first poll behind it. */
    void StartQuiet() {
        SETTINGS rec = xmeltest::DefaultRecord(); /* no server: each poll is a 9 at once */
        Start(&rec);
        ASSERT_TRUE(WaitReports(1));
    }
    void NetworkNews() {
        WinPostMsg(hwndClient, UM_NETNEWS, 0, 0);
        Idle();
    }
};

TEST_F(WakePollTest, ResumePollsAtTheNextTickAndStartsTheMinutesAfresh) {
    StartQuiet();
    Minutes(3);
    EXPECT_TRUE(NoMoreReportsThan(1));
    clock_.Suspend(kTwoHours);
    AdvanceMs(500); /* the next tick of any timer */
    ASSERT_TRUE(WaitReports(2));
    EXPECT_TRUE(NoMoreReportsThan(2));
    EXPECT_EQ(ulMinutesElapsed, 0u);
    /* The regular poll comes a whole interval (10 minutes) after it. */
    Minutes(9);
    EXPECT_TRUE(NoMoreReportsThan(2));
    Minutes(1);
    EXPECT_TRUE(WaitReports(3));
}

TEST_F(WakePollTest, SuspendOfAMinuteOrLessIsNoResume) {
    StartQuiet();
    clock_.Suspend(60000);
    AdvanceMs(500);
    Minutes(1);
    EXPECT_TRUE(NoMoreReportsThan(1));
}

TEST_F(WakePollTest, ResumeOnAMinuteTickOfAOneMinuteIntervalIsOnePoll) {
    SETTINGS rec = xmeltest::DefaultRecord();
    rec.ulPollMinutes = 1;
    Start(&rec);
    ASSERT_TRUE(WaitReports(1));
    clock_.Suspend(kTwoHours);
    Minutes(1);
    ASSERT_TRUE(WaitReports(2));
    EXPECT_TRUE(NoMoreReportsThan(2));
}

TEST_F(WakePollTest, NetworkNewsPollsOnceTheNetworkIsQuietForTwoSeconds) {
    StartQuiet();
    NetworkNews();
    AdvanceMs(1000);
    NetworkNews(); /* still settling: the quiet time starts again */
    AdvanceMs(1500);
    EXPECT_TRUE(NoMoreReportsThan(1));
    AdvanceMs(500);
    ASSERT_TRUE(WaitReports(2));
    EXPECT_TRUE(NoMoreReportsThan(2));
    EXPECT_EQ(ulMinutesElapsed, 0u);
}

TEST_F(WakePollTest, ResumeAndNetworkNewsTogetherAreOnePoll) {
    StartQuiet();
    clock_.Suspend(kTwoHours);
    NetworkNews();
    AdvanceMs(500);
    ASSERT_TRUE(WaitReports(2));
    AdvanceMs(2000);
    Minutes(2);
    EXPECT_TRUE(NoMoreReportsThan(2)) << "the network news polled again";
}

TEST_F(WakePollTest, WakePollsComeAtMostOnceAMinuteAndALateOneWaits) {
    StartQuiet();
    NetworkNews();
    AdvanceMs(2000);
    ASSERT_TRUE(WaitReports(2));
    AdvanceMs(20000);
    NetworkNews();
    AdvanceMs(2000);
    clock_.Suspend(kTwoHours);
    AdvanceMs(500);
    EXPECT_TRUE(NoMoreReportsThan(2)) << "a second wake poll within the minute";
    /* ...but the news is not lost: it polls when the minute is over. */
    AdvanceMs(60000 - 22500 - 1);
    EXPECT_TRUE(NoMoreReportsThan(2));
    AdvanceMs(1);
    ASSERT_TRUE(WaitReports(3));
    EXPECT_TRUE(NoMoreReportsThan(3));
}

/* ---- The watch against the kernel ----------------------------------- */

struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int news = 0;
};

void CountNews(void* pv) {
    auto* c = static_cast<Counter*>(pv);
    std::lock_guard<std::mutex> lock(c->m);
    c->news++;
    c->cv.notify_all();
}

bool CanMakeNetns() { return geteuid() == 0 && system("ip -V >/dev/null 2>&1") == 0; }

/* fn on a thread in a network namespace of its own, which goes with the
 * thread, with a veth pair whose both ends are there (a link with a
 * carrier, xwd0 at 192.0.2.10), and a watch counting into c. */
void InOwnNetns(const std::function<void(Counter& c)>& fn) {
    std::thread t([&] {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "no network namespace of our own";
        ASSERT_EQ(system("ip link set lo up && ip link add xwd0 type veth peer name xwd1 && ip link set xwd1 up && "
                         "ip link set xwd0 up && ip addr add 192.0.2.10/24 dev xwd0"),
                  0);
        Counter c;
        void* watch = NetWatchStart(CountNews, &c);
        ASSERT_NE(watch, nullptr);
        fn(c);
        NetWatchStop(watch);
    });
    t.join();
}

#define NEED_NETNS()                                                                                   \
    if (!CanMakeNetns()) {                                                                             \
        if (xmeltest::ServicesRequired()) FAIL() << "needs root and iproute2 for a network namespace"; \
        GTEST_SKIP() << "needs root and iproute2 for a network namespace of its own";                  \
    }

TEST(NetWatch, NewDefaultRouteOrGlobalAddressIsNewsAndNothingElse) {
    NEED_NETNS();
    const struct {
        const char* what;
        const char* cmd;
        bool news;
    } steps[] = {
        {"default route", "ip route add default via 192.0.2.1 dev xwd0", true},
        {"default route removed", "ip route del default", false},
        {"another route", "ip route add 198.51.100.0/24 via 192.0.2.1 dev xwd0", false},
        {"default route back", "ip route add default via 192.0.2.1 dev xwd0", true},
        {"link-local IPv6 address", "ip -6 addr add fe80::99/64 dev xwd0 nodad", false},
        {"global IPv4 address", "ip addr add 203.0.113.5/24 dev xwd0", true},
        {"global IPv6 address", "ip -6 addr add 2001:db8::5/64 dev xwd0 nodad", true},
        {"address removed", "ip addr del 203.0.113.5/24 dev xwd0", false},
    };
    InOwnNetns([&](Counter& c) {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            int before;
            {
                std::lock_guard<std::mutex> lock(c.m);
                before = c.news;
            }
            ASSERT_EQ(system(s.cmd), 0) << s.cmd;
            std::unique_lock<std::mutex> lock(c.m);
            /* News arrives at once; no news is waited for a short while. */
            bool changed =
                c.cv.wait_for(lock, std::chrono::milliseconds(s.news ? 5000 : 300), [&] { return c.news != before; });
            EXPECT_EQ(changed, s.news);
        }
    });
}

TEST(NetWatch, AFloodOfChangesIsToldInAFewBatches) {
    NEED_NETNS();
    /* 300 rounds of a default route, a global address and two other
     * routes coming and going: 600 pieces of news among 2400 changes. */
    std::string rounds;
    for (int i = 0; i < 300; i++)
        rounds +=
            "route add default via 192.0.2.1 dev xwd0\nroute del default\n"
            "route add 198.51.100.7/32 via 192.0.2.1 dev xwd0\nroute del 198.51.100.7/32\n"
            "addr add 203.0.113.5/24 dev xwd0\naddr del 203.0.113.5/24 dev xwd0\n";
    std::string file = ::testing::TempDir() + "xmel-flood-" + std::to_string(getpid());
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(rounds.c_str(), f);
    fclose(f);
    InOwnNetns([&](Counter& c) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(system(("ip -force -batch " + file).c_str()), 0);
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        /* The last batch comes half a second after the one before. */
        std::unique_lock<std::mutex> lock(c.m);
        int seen = -1;
        while (seen != c.news) {
            seen = c.news;
            c.cv.wait_for(lock, std::chrono::milliseconds(1500));
        }
        EXPECT_GE(c.news, 1) << "the flood went unnoticed";
        EXPECT_LE(c.news, 2 + ms / 400) << "news told one by one over " << ms << " ms";
    });
    remove(file.c_str());
}

}  // namespace
