/*
 * test_profile_lock.cpp - the profile's locks between processes: one
 * indicator per profile, whatever path names it, gone with its process;
 * and writers that each keep their change when one of them is slow.
 *
 * Every holder and writer is a forked child, as a second program would
 * be: record locks never conflict within one process.  The children are
 * told when to go on through pipes, never by waiting for a time.
 */
/* ctest: unit */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pmshapi.h"
#include "support/app_harness.h"
#include "support/profile_image.h"
#include "support/startup_child.h"

using namespace xmeltest;
namespace fs = std::filesystem;

namespace {

/* The process holds the profile until it is let go: 'h' when it does,
 * 'r' when it was refused. */
int HoldAndWait(const std::string& path, int fdUp, int fdGo) {
    std::string refusal;
    bool held = platform::HoldProfile(path.c_str(), &refusal);
    TellParent(fdUp, held ? 'h' : 'r');
    AwaitParent(fdGo);
    return 0;
}

struct Attempt {
    bool held = false;
    std::string refusal;
};

/* One more process tries to hold the profile at `path`, from `cwd`. */
Attempt TryToHold(const std::string& path, const std::string& cwd = "/") {
    ChildOutcome o = RunInChild([&](int fd) {
        if (chdir(cwd.c_str()) != 0) return 90;
        std::string refusal;
        bool held = platform::HoldProfile(path.c_str(), &refusal);
        WriteAll(fd, refusal.data(), refusal.size());
        return held ? 0 : 1;
    });
    EXPECT_TRUE(o.exited) << Describe(o);
    return Attempt{o.exited && o.code == 0, o.data};
}

std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

BOOL Write(HINI hini, const char* pszApp, const char* pszKey, const ByteVec* pValue) {
    return PrfWriteProfileData(hini, pszApp, pszKey, pValue ? pValue->data() : nullptr,
                               pValue ? ULONG(pValue->size()) : 0);
}

class ProfileLock : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.File("real"));
        profile_ = dir_.File("real/XMEL.INI");
        WriteBytes(profile_, CompactProfile({{"XMELS", {{"XMELS", Pattern(808, 1)}}}}));
    }
    TempDir dir_;
    std::string profile_;
};

TEST_F(ProfileLock, SecondHolderByAnyPathIsRefusedWithTheHoldersProcessAndChangesNothing) {
    ASSERT_EQ(symlink("real/XMEL.INI", dir_.File("link.ini").c_str()), 0);
    ASSERT_EQ(symlink("real", dir_.File("alias").c_str()), 0);
    StayingChild holder([&](int up, int go) { return HoldAndWait(profile_, up, go); });
    ASSERT_EQ(holder.Heard(), 'h');
    const std::string inUse = " is in use by process " + std::to_string(holder.pid());

    struct Case {
        const char* what;
        std::string path;
        std::string cwd;
        bool held;
    } cases[] = {
        {"the same path", profile_, "/", false},
        {"a relative path", "XMEL.INI", dir_.File("real"), false},
        {"a path with . and ..", dir_.File("real/../real/./XMEL.INI"), "/", false},
        {"a link to the profile", dir_.File("link.ini"), "/", false},
        {"a path through a linked folder", dir_.File("alias/XMEL.INI"), "/", false},
        {"another profile in the same folder", dir_.File("real/OTHER.INI"), "/", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> before = Entries(dir_.File("real"));
        ByteVec bytes = ReadBytes(profile_);
        Attempt a = TryToHold(c.path, c.cwd);
        EXPECT_EQ(a.held, c.held) << a.refusal;
        if (c.held) continue;
        EXPECT_EQ(a.refusal, c.path + inUse);
        EXPECT_EQ(Entries(dir_.File("real")), before) << "the refused start created a file";
        EXPECT_EQ(ReadBytes(profile_), bytes);
    }
    EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(ProfileLock, HoldEndsWithItsProcessHoweverItEnds) {
    struct Case {
        const char* what;
        bool kill;
    } cases[] = {{"killed", true}, {"ended", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StayingChild holder([&](int up, int go) { return HoldAndWait(profile_, up, go); });
        ASSERT_EQ(holder.Heard(), 'h');
        EXPECT_FALSE(TryToHold(profile_).held);
        if (c.kill)
            holder.Kill();
        else
            EXPECT_EQ(holder.Finish(), 0);
        Attempt a = TryToHold(profile_);
        EXPECT_TRUE(a.held) << "a stale lock: " << a.refusal;
    }
}

TEST_F(ProfileLock, WriterBesideAHolderNeitherWaitsNorIsRefused) {
    StayingChild holder([&](int up, int go) { return HoldAndWait(profile_, up, go); });
    ASSERT_EQ(holder.Heard(), 'h');
    const ByteVec offer = {'h', 0, '1', '1', '0', 0};
    ChildOutcome o = RunInChild([&](int) {
        HINI hini = PrfOpenProfile(0, profile_.c_str());
        BOOL ok = Write(hini, "XMELTLS", "OFFERED", &offer);
        PrfCloseProfile(hini);
        return ok ? 0 : 1;
    });
    EXPECT_TRUE(o.exited && o.code == 0) << Describe(o);
    EXPECT_EQ(ReadBytes(profile_),
              CompactProfile({{"XMELS", {{"XMELS", Pattern(808, 1)}}}, {"XMELTLS", {{"OFFERED", offer}}}}));
    EXPECT_EQ(holder.Finish(), 0);
}

/* Two writers that opened the profile before either wrote: the slow one
 * stops with its new file on disk, just before the rename; the other
 * writes meanwhile.  Each keeps its change, whichever key each writes. */
TEST_F(ProfileLock, SlowWriterAndAnotherEachKeepTheirChange) {
    const ByteVec before = Pattern(808, 1), after = Pattern(808, 2);
    const ByteVec offer = {'h', 0, '1', '1', '0', 0}, other = {'k'};
    struct Write1 {
        const char* app;
        const char* key;
        const ByteVec* value; /* null: the key is deleted */
    };
    struct Case {
        const char* what;
        Write1 slow, quick;
        std::vector<ProfileApp> result;
    } cases[] = {
        {"the settings slow, the guard's record quick",
         {"XMELS", "XMELS", &after},
         {"XMELTLS", "OFFERED", &offer},
         {{"XMELS", {{"XMELS", after}}}, {"OTHER", {{"K", other}}}, {"XMELTLS", {{"OFFERED", offer}}}}},
        {"the guard's record slow, the settings quick",
         {"XMELTLS", "OFFERED", &offer},
         {"XMELS", "XMELS", &after},
         {{"XMELS", {{"XMELS", after}}}, {"OTHER", {{"K", other}}}, {"XMELTLS", {{"OFFERED", offer}}}}},
        {"a slow delete, the settings quick",
         {"OTHER", "K", nullptr},
         {"XMELS", "XMELS", &after},
         {{"XMELS", {{"XMELS", after}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(profile_, CompactProfile({{"XMELS", {{"XMELS", before}}}, {"OTHER", {{"K", other}}}}));
        /* Opens, says so, and writes once let go. */
        StayingChild quick([&](int up, int go) {
            HINI hini = PrfOpenProfile(0, profile_.c_str());
            TellParent(up, 'o');
            AwaitParent(go);
            return Write(hini, c.quick.app, c.quick.key, c.quick.value) ? 0 : 1;
        });
        ASSERT_EQ(quick.Heard(), 'o');
        /* Opens and writes, and stops before the rename until let go. */
        StayingChild slow([&](int up, int go) {
            HINI hini = PrfOpenProfile(0, profile_.c_str());
            platform::SetProfileRenameHook([&, first = true]() mutable {
                if (!first) return;
                first = false;
                TellParent(up, 's');
                AwaitParent(go);
            });
            return Write(hini, c.slow.app, c.slow.key, c.slow.value) ? 0 : 1;
        });
        ASSERT_EQ(slow.Heard(), 's');

        quick.LetGo();
        /* The quick writer waits for the slow one's lock (or, without a
         * lock, is done before the slow one goes on). */
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!WaitsForARecordLock(quick.pid()) && !quick.Ended() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_TRUE(WaitsForARecordLock(quick.pid())) << "the second writer did not wait for the first";
        EXPECT_EQ(slow.Finish(), 0);
        EXPECT_EQ(quick.Finish(), 0);
        EXPECT_EQ(ReadBytes(profile_), CompactProfile(c.result));
    }
}

}  // namespace
