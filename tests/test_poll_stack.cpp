/*
 * test_poll_stack.cpp - does the poll task fit the stack it asks for?
 *
 * The task runs on a thread of a fixed, small stack; an overflow there
 * is a crash at the user's next poll.  This runs the real poll task (and
 * the name lookup it hands to a helper thread) on a stack painted with a
 * pattern, then finds how deep the pattern was overwritten: the bytes the
 * thread really used, its thread-local block and the thread descriptor
 * included, as they are on a thread that pthread_create gives a stack
 * size.  The deepest path is a TLS check: handshake, certificate chain
 * verification (EC and RSA), the conversation.  The figures are printed
 * for the record.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mailcheck/check.h"
#include "mailcheck/poll.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "platform/sockets.h"
#include "settings/settings.h"
#include "support/mail_server.h"
#include "support/test_certs.h"

using namespace mailtest;

namespace {

#ifdef XMEL_SANITIZER_BUILD
constexpr size_t kPainted = 16u << 20;
#else
constexpr size_t kPainted = 1u << 20;
#endif
constexpr unsigned char kPaint = 0xA5;

struct Job {
    void (*fn)(void*);
    void* arg;
};

void* Trampoline(void* p) {
    Job* job = static_cast<Job*>(p);
    job->fn(job->arg);
    return nullptr;
}

/* The stack bytes fn(arg) used on a thread of its own. */
size_t StackUsed(void (*fn)(void*), void* arg) {
    void* mem = mmap(nullptr, kPainted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 0;
    std::memset(mem, kPaint, kPainted);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, mem, kPainted);
    Job job{fn, arg};
    pthread_t t;
    size_t used = 0;
    if (pthread_create(&t, &attr, Trampoline, &job) == 0) {
        pthread_join(t, nullptr);
        const unsigned char* p = static_cast<const unsigned char*>(mem);
        size_t untouched = 0;
        while (untouched < kPainted && p[untouched] == kPaint) untouched++;
        used = kPainted - untouched;
    }
    pthread_attr_destroy(&attr);
    munmap(mem, kPainted);
    return used;
}

void RunPollTask(void*) { PollTask(nullptr); }

void RunLookup(void*) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &res) == 0) freeaddrinfo(res);
}

void Record(const char* what, size_t used) {
    std::printf("stack used by %s: %zu bytes\n", what, used);
    ::testing::Test::RecordProperty(what, std::to_string(used));
}

class Pop3Stack : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TrustTestCa();
        /* The window thread registers first, as in the program, so that
         * the tasks register as the background threads they are. */
        WinInitialize(0);
    }
    void SetUp() override {
        CHECKLIMITS pl = ShortLimits(2000, 6000);
        SetCheckLimits(&pl);
        std::memset(&settings, 0, sizeof settings);
    }
    void TearDown() override {
        sock_set_test_tls_port(0);
        SetCheckLimits(nullptr);
        std::memset(&settings, 0, sizeof settings);
    }

    /* The room a poll thread gets: what the starter asks for, as the
     * platform gives it, less a guard page for safety. */
    static size_t Room() { return DosEffectiveStackSize(TASK_STACK_SIZE) - 4096; }

    void UseServer(const ScriptedServer& srv, const char* server) {
        CHECKFIELDS pf = srv.Fields();
        LockSettings();
        std::snprintf(settings.szServer, sizeof settings.szServer, "%s", server);
        std::memcpy(settings.szPort, pf.szPort, sizeof pf.szPort);
        std::memcpy(settings.szUser, pf.szUser, sizeof pf.szUser);
        std::memcpy(settings.szPassword, pf.szPassword, sizeof pf.szPassword);
        UnlockSettings();
    }
};

TEST_F(Pop3Stack, PlainCheckFits) {
    ScriptedServer srv(GoodScript("+OK 3 3\r\n"));
    UseServer(srv, "127.0.0.1");
    size_t used = StackUsed(RunPollTask, nullptr);
    srv.Finish();
    EXPECT_EQ(srv.Commands().size(), 5u) << "the check did not run to its end";
    Record("plain poll task", used);
    EXPECT_GT(used, 0u);
    EXPECT_LT(used, Room());
}

TEST_F(Pop3Stack, TlsCheckFits) {
    const TlsIdentity* ids[] = {&Pki().good, &RsaIdentity()};
    const char* names[] = {"TLS poll task (EC chain)", "TLS poll task (RSA 2048 chain)"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(names[i]);
        ScriptedServer srv(GoodScript("+OK 3 3\r\n"), ids[i]);
        sock_set_test_tls_port(srv.Port());
        UseServer(srv, "localhost");
        size_t used = StackUsed(RunPollTask, nullptr);
        srv.Finish();
        EXPECT_TRUE(srv.HandshakeDone());
        EXPECT_EQ(srv.Commands().size(), 5u) << "the check did not run to its end";
        Record(names[i], used);
        EXPECT_LT(used, Room());
    }
}

TEST_F(Pop3Stack, ImapTlsCheckFits) {
    /* IMAP keeps a whole response (4 KB) where POP3 keeps a line. */
    ScriptedServer srv({Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), ReadLine(), Send("a1 OK\r\n"), ReadLine(),
                        Send("* STATUS INBOX (UNSEEN 2)\r\na2 OK\r\n"), ReadLine(), Send("a3 OK\r\n"), Close()},
                       &RsaIdentity());
    UseServer(srv, "imaps://localhost");
    size_t used = StackUsed(RunPollTask, nullptr);
    srv.Finish();
    EXPECT_TRUE(srv.HandshakeDone());
    EXPECT_EQ(srv.Commands().size(), 3u) << "the check did not run to its end";
    Record("IMAP over TLS poll task (RSA 2048 chain)", used);
    EXPECT_LT(used, Room());
}

TEST_F(Pop3Stack, StlsCheckFits) {
    /* The handshake after STLS runs deeper in the conversation than the
     * one of port 995, below its reply buffers. */
    ScriptedServer srv(
        {OwnCapa(), Send("+OK ready\r\n"), ReadLine(), Send("+OK\r\nSTLS\r\n.\r\n"), ReadLine(), Send("+OK\r\n"),
         StartTls(), ReadLine(), Send("+OK\r\nUSER\r\n.\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"),
         ReadLine(), Send("+OK 3 3\r\n"), ReadLine(), Send("+OK\r\n"), Close()},
        &RsaIdentity());
    UseServer(srv, "localhost");
    size_t used = StackUsed(RunPollTask, nullptr);
    srv.Finish();
    EXPECT_TRUE(srv.HandshakeDone());
    EXPECT_EQ(srv.Commands().size(), 7u) << "the check did not run to its end";
    Record("STLS poll task (RSA 2048 chain)", used);
    EXPECT_LT(used, Room());
}

void* PollTaskThread(void*) {
    PollTask(nullptr);
    return nullptr;
}

TEST_F(Pop3Stack, TlsCheckRunsOnTheTaskStackItself) {
    /* The same check on a thread of exactly the size that the starter's
     * request gives (as _beginthread makes it, but joinable here, so the
     * test knows the task has ended): an overflow would end this program. */
    ScriptedServer srv(GoodScript("+OK 3 3\r\n"), &RsaIdentity());
    sock_set_test_tls_port(srv.Port());
    UseServer(srv, "localhost");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, DosEffectiveStackSize(TASK_STACK_SIZE)), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, PollTaskThread, nullptr), 0);
    pthread_attr_destroy(&attr);
    pthread_join(t, nullptr);
    EXPECT_TRUE(srv.Finish());
    EXPECT_TRUE(srv.HandshakeDone());
    EXPECT_EQ(srv.Commands().size(), 5u) << "the check did not run to its end";
}

TEST_F(Pop3Stack, NameLookupRunsOnItsHelperThread) {
    /* The lookup does not run on the task's stack but on a helper thread
     * with the default stack; this is what it needs there. */
    size_t used = StackUsed(RunLookup, nullptr);
    Record("name lookup (helper thread)", used);
    EXPECT_GT(used, 0u);
}

}  // namespace
