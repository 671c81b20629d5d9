/*
 * test_secrets.cpp - where the mailbox password must not be left: in
 * memory the program gives back to the heap (the profile's read and
 * write buffers, the settings dialog's password field), and in a core
 * dump of the running program.
 *
 * This program replaces the global operator new and delete: every block
 * given back while a scan is on is searched for the password before it
 * is freed.  A placeholder stands for the password; no message prints it.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>

#include "common/xmel.h"
#include "platform/backend/core.h"
#include "platform/backend/headless.h"
#include "platform/pmshapi.h"
#include "platform/pmwin.h"
#include "settings/settings.h"
#include "settings/settingsdlg.h"
#include "shell/shell.h"
#include "support/app_harness.h"
#include "support/profile_image.h"
#include "support/startup_child.h"

/* ---- The heap, watched ------------------------------------------------- */

namespace {
constexpr char kSecret[] = "placeholder-secret-7Q";
constexpr size_t kHeader = 16; /* the block's size, kept in front of it */
std::atomic<bool> g_scan{false};
std::atomic<int> g_found{0};

void Scan(const void* pv, size_t cb) {
    if (g_scan.load() && memmem(pv, cb, kSecret, sizeof kSecret - 1) != nullptr) g_found.fetch_add(1);
}
}  // namespace

void* operator new(size_t cb) {
    unsigned char* p = static_cast<unsigned char*>(std::malloc(cb + kHeader));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, &cb, sizeof cb);
    return p + kHeader;
}
void operator delete(void* pv) noexcept {
    if (!pv) return;
    unsigned char* p = static_cast<unsigned char*>(pv) - kHeader;
    size_t cb;
    std::memcpy(&cb, p, sizeof cb);
    Scan(pv, cb);
    std::free(p);
}
void operator delete(void* pv, size_t) noexcept { operator delete(pv); }

using namespace xmeltest;

namespace {

/* Counts the freed blocks holding the password while fn runs. */
int FreedCopies(const std::function<void()>& fn) {
    g_found = 0;
    g_scan = true;
    fn();
    g_scan = false;
    return g_found.load();
}

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XMEL_BACKEND", "headless", 1);
        platform::headless::SetIdleHook(nullptr);
        ResetProcessState();
        hab = WinInitialize(0);
        ASSERT_NE(hab, NULLHANDLE);
        path_ = dir_.File("XMEL.INI");
    }
    void TearDown() override {
        platform::headless::SetIdleHook(nullptr);
        std::memset(&settings, 0, sizeof settings);
    }
    TempDir dir_;
    std::string path_;
};

TEST_F(Secrets, NoFreedBufferHoldsThePassword) {
    SETTINGS rec{};
    std::strcpy(rec.szPort, "110");
    std::strcpy(rec.szPassword, kSecret); /* an old record that carries it */
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(&rec);
    ByteVec value(pb, pb + sizeof rec);
    struct Case {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"reading a profile that holds it",
         [&] {
             HINI h = PrfOpenProfile(0, path_.c_str());
             SETTINGS got;
             ULONG cb = sizeof got;
             PrfQueryProfileData(h, SETTINGS_APP, SETTINGS_KEY, &got, &cb);
             PrfCloseProfile(h);
             explicit_bzero(&got, sizeof got);
         }},
        {"saving it into the profile",
         [&] {
             HINI h = PrfOpenProfile(0, path_.c_str());
             PrfWriteProfileData(h, SETTINGS_APP, SETTINGS_KEY, value.data(), ULONG(value.size()));
             PrfCloseProfile(h);
         }},
        {"the settings dialog's password field",
         [&] {
             settings = rec;
             platform::headless::SetIdleHook([] {
                 HWND dlg = platform::core::ActiveDialog();
                 if (!dlg) return false;
                 /* The user types a new one, key by key, then cancels. */
                 platform::core::DlgSetText(dlg, IDC_PASSWORD, "");
                 for (const char* p = kSecret; *p; ++p)
                     platform::core::DlgTypeText(dlg, IDC_PASSWORD, std::string(1, *p));
                 platform::core::DlgEscape(dlg);
                 return true;
             });
             WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, SettingsDlgProc, NULLHANDLE, IDD_SETTINGS, NULL);
             platform::headless::SetIdleHook(nullptr);
             std::memset(&settings, 0, sizeof settings);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path_, CompactProfile({{"XMELS", {{"XMELS", value}}}}));
        EXPECT_EQ(FreedCopies(c.run), 0) << "blocks holding the password went back to the heap unwiped";
    }
}

/* The VmFlags of the mapping that holds the address, from smaps. */
std::string MappingFlags(const void* pv) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    uintptr_t a = reinterpret_cast<uintptr_t>(pv);
    while (std::getline(smaps, line)) {
        unsigned long lo, hi;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
            inside = a >= lo && a < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST_F(Secrets, TheRunningProgramLeavesNoCoreDump) {
    /* The real start (--check on a profile without a server), in a child:
     * what the process looks like once the password was read. */
    WriteBytes(path_, CompactProfile({{"XMELS", {{"XMELS", ByteVec(808, 0)}}}}));
    ChildOutcome o = RunInChild([&](int fd) {
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
        std::string p = path_;
        char a0[] = "xmel", a1[] = "--check";
        char* argv[] = {a0, a1, p.data(), nullptr};
        XmelMain(3, argv);
        getrlimit(RLIMIT_CORE, &rl);
        std::string report = std::to_string(rl.rlim_cur) + " " + std::to_string(prctl(PR_GET_DUMPABLE)) + " " +
                             (MappingFlags(settings.szPassword).find(" dd") != std::string::npos ? "dd" : "no-dd");
        WriteAll(fd, report.data(), report.size());
        return 0;
    });
    ASSERT_TRUE(o.exited) << Describe(o);
    std::istringstream in(o.data);
    std::string limit, dumpable, dd;
    in >> limit >> dumpable >> dd;
    EXPECT_EQ(limit, "0") << "core size limit";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(dumpable, "0") << "the process is dumpable";
#endif
    EXPECT_EQ(dd, "dd") << "the settings' pages are in dumps";
}

}  // namespace
