/*
 * test_pop3_connect.cpp - what happens before the conversation: the
 * completeness of the settings, line breaks in the user name or password,
 * the port text, the server text (addresses without a lookup, names with
 * one, IPv6), failed and hanging lookups and connects, and several checks
 * at once.  Scripted servers on loopback; no name ever reaches a DNS
 * server.
 */
/* ctest: unit */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mailcheck/check.h"
#include "platform/sockets.h"
#include "support/mail_server.h"

using namespace mailtest;

namespace {

void SetText(char* field, size_t cb, const std::string& text) {
    std::memset(field, 0, cb);
    std::strncpy(field, text.c_str(), cb - 1);
}

class Pop3Connect : public ::testing::Test {
protected:
    void SetUp() override {
        CHECKLIMITS pl = ShortLimits();
        SetCheckLimits(&pl);
    }
    void TearDown() override {
        sock_set_test_lookup(nullptr);
        SetCheckLimits(nullptr);
    }

    /* A check of srv with the given server or port text in place of its own. */
    static CheckOutcome CheckServerText(ScriptedServer& srv, const std::string& text) {
        CHECKFIELDS pf = srv.Fields();
        SetText(pf.szServer, sizeof pf.szServer, text);
        return RunCheck(pf);
    }
    static CheckOutcome CheckPortText(ScriptedServer& srv, const std::string& text) {
        CHECKFIELDS pf = srv.Fields();
        SetText(pf.szPort, sizeof pf.szPort, text);
        return RunCheck(pf);
    }
};

/* A port on which nothing listens: bound once, then closed again. */
USHORT ClosedPort(int family) {
    int s = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    bind(s, reinterpret_cast<sockaddr*>(&ss), len);
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    USHORT port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    close(s);
    return port;
}

/* The test user's fields for the given server and port text. */
CHECKFIELDS TesterOn(const std::string& server, const std::string& port) {
    CHECKFIELDS pf{};
    SetText(pf.szServer, sizeof pf.szServer, server);
    SetText(pf.szPort, sizeof pf.szPort, port);
    SetText(pf.szUser, sizeof pf.szUser, "tester");
    SetText(pf.szPassword, sizeof pf.szPassword, "placeholder-pw");
    return pf;
}

/* ---- Settings -------------------------------------------------------- */

TEST_F(Pop3Connect, AnEmptyFieldGivesNineWithoutAConnection) {
    const char* names[] = {"server", "port", "user", "password"};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(names[i]);
        ScriptedServer srv(GoodScript("+OK 1 1\r\n"));
        CHECKFIELDS pf = srv.Fields();
        char* fields[] = {pf.szServer, pf.szPort, pf.szUser, pf.szPassword};
        fields[i][0] = '\0';
        CheckOutcome o = RunCheck(pf);
        EXPECT_EQ(o.code, ST_SETTINGS_INCOMPLETE);
        EXPECT_EQ(o.count, 0u);
        srv.Finish(200);
        EXPECT_EQ(srv.Accepted(), 0) << "the server saw a connection";
    }
}

TEST_F(Pop3Connect, LineBreakInUserOrPasswordIsRefusedWithAReason) {
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        const char* says;
    } cases[] = {
        {"LF in user", "tester\nDELE 1", "placeholder-pw", "user name"},
        {"CR in user", "tester\rX", "placeholder-pw", "user name"},
        {"CR LF in password", "tester", "pw\r\nDELE 1", "password"},
        {"LF in password", "tester", "pw\nQUIT", "password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(GoodScript("+OK 1 1\r\n"));
        CHECKFIELDS pf = srv.Fields(c.user, c.password);
        ::testing::internal::CaptureStderr();
        CheckOutcome o = RunCheck(pf);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(o.code, ST_SETTINGS_INCOMPLETE);
        srv.Finish(200);
        EXPECT_EQ(srv.Accepted(), 0);
        /* One line, saying which field and why, and never the field itself. */
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        EXPECT_NE(err.find(c.says), std::string::npos);
        EXPECT_NE(err.find("would inject a command"), std::string::npos);
        EXPECT_TRUE(err.find(c.password) == std::string::npos) << "the password was printed";
    }
}

/* ---- The port text ---------------------------------------------------- */

TEST_F(Pop3Connect, PortTextIsReadByTheDecimalConversion) {
    const USHORT p = ClosedPort(AF_INET);
    const std::string texts[] = {
        "  " + std::to_string(p),                /* leading blanks */
        std::to_string(p) + "abc",               /* trailing text */
        "+" + std::to_string(p),                 /* a sign */
        std::to_string(p + 65536),               /* only the low 16 bits */
        "-" + std::to_string(65536 - p),         /* as "-1" gives 65535 */
        std::to_string(p + 65536ull * 65536ull), /* modulo 2^32 first */
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE("port text \"" + text + "\"");
        ScriptedServer srv(GoodScript("+OK 4 40\r\n"), nullptr, false, p);
        if (!srv.Listening()) GTEST_SKIP() << "another program took port " << p;
        CheckOutcome o = CheckPortText(srv, text);
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 4u);
        srv.Finish();
    }
}

TEST_F(Pop3Connect, PortWithoutDigitsIsPortZeroAndFails) {
    ScriptedServer srv(GoodScript("+OK 1 1\r\n"));
    CheckOutcome o = CheckPortText(srv, "pop3");
    EXPECT_EQ(o.code, ST_CONNECT_FAILED);
    srv.Finish(200);
    EXPECT_EQ(srv.Accepted(), 0);
}

/* ---- The server text --------------------------------------------------- */

int g_lookups = 0;
int CountingLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    __atomic_add_fetch(&g_lookups, 1, __ATOMIC_SEQ_CST);
    return getaddrinfo(node, service, hints, res);
}

TEST_F(Pop3Connect, DigitsAndDotsAreAnAddressWithoutALookup) {
    /* inet_addr's reading: "127.1" and "127.0.1" are 127.0.0.1, and so
     * is the one number 2130706433. */
    sock_set_test_lookup(&CountingLookup);
    for (const char* text : {"127.0.0.1", "127.1", "2130706433", "127.0.1"}) {
        SCOPED_TRACE(text);
        ScriptedServer srv(GoodScript("+OK 2 2\r\n"));
        CheckOutcome o = CheckServerText(srv, text);
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 2u);
        srv.Finish();
    }
    EXPECT_EQ(__atomic_load_n(&g_lookups, __ATOMIC_SEQ_CST), 0);
}

TEST_F(Pop3Connect, OtherTextGoesToTheLookupUnchanged) {
    static std::string seen;
    static std::mutex seenMutex;
    struct Recorder {
        static int Lookup(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
            {
                std::lock_guard<std::mutex> lock(seenMutex);
                seen = node;
            }
            return getaddrinfo(node, service, hints, res);
        }
    };
    sock_set_test_lookup(&Recorder::Lookup);

    ScriptedServer srv(GoodScript("+OK 6 6\r\n"));
    CheckOutcome o = CheckServerText(srv, "localhost");
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 6u);
    srv.Finish();
    EXPECT_EQ(seen, "localhost");

    /* A leading blank is not trimmed: the text is looked up as it is. */
    ScriptedServer srv2(GoodScript("+OK 6 6\r\n"));
    CheckServerText(srv2, " 127.0.0.1");
    srv2.Finish(500);
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seen, " 127.0.0.1");
}

TEST_F(Pop3Connect, IPv6AddressReachesAServerOnIPv6Loopback) {
    ScriptedServer srv(GoodScript("+OK 8 8\r\n"), nullptr, true);
    if (!srv.Listening()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    CheckOutcome o = RunCheck(srv.Fields());
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 8u);
    srv.Finish();
}

TEST_F(Pop3Connect, UnknownHostGivesOne) {
    /* A label longer than 63 characters cannot go into a DNS query, so
     * the resolver gives up without sending anything anywhere. */
    ScriptedServer srv(GoodScript("+OK 1 1\r\n"));
    CheckOutcome o = CheckServerText(srv, std::string(64, 'a') + ".invalid");
    EXPECT_EQ(o.code, ST_HOST_NOT_FOUND);
    EXPECT_EQ(o.count, 0u);
    srv.Finish(200);
    EXPECT_EQ(srv.Accepted(), 0);
}

/* A resolver that hangs until the test lets it go. */
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
};
Gate* g_gate = nullptr;

int HangingLookup(const char*, const char*, const addrinfo*, addrinfo**) {
    std::unique_lock<std::mutex> lock(g_gate->m);
    g_gate->waiting++;
    g_gate->cv.wait_for(lock, std::chrono::seconds(20), [] { return g_gate->open; });
    g_gate->waiting--;
    g_gate->cv.notify_all();
    return EAI_AGAIN;
}

TEST_F(Pop3Connect, LookupThatHangsEndsAtItsLimitWithOne) {
    static Gate gate;
    g_gate = &gate;
    CHECKLIMITS pl = ShortLimits();
    pl.msLookup = 300;
    SetCheckLimits(&pl);
    sock_set_test_lookup(&HangingLookup);

    CHECKFIELDS pf = TesterOn("mail.example.test", "110");
    CheckOutcome o = RunCheck(pf);
    EXPECT_EQ(o.code, ST_HOST_NOT_FOUND);
    EXPECT_GE(o.ms, 250u);
    EXPECT_LT(o.ms, 3000u);

    /* The abandoned lookup ends on its own later and frees its job. */
    std::unique_lock<std::mutex> lock(gate.m);
    gate.open = true;
    gate.cv.notify_all();
    gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.waiting == 0; });
}

TEST_F(Pop3Connect, ClosedPortGivesTwo) {
    CHECKFIELDS pf = TesterOn("127.0.0.1", std::to_string(ClosedPort(AF_INET)));
    int fds = OpenFds();
    CheckOutcome o = RunCheck(pf);
    EXPECT_EQ(o.code, ST_CONNECT_FAILED);
    EXPECT_EQ(OpenFds(), fds);
}

/* Two addresses for one name: IPv6 loopback where nothing listens, then
 * IPv4 loopback with the server. */
int TwoAddressLookup(const char*, const char*, const addrinfo* hints, addrinfo** res) {
    addrinfo* first = nullptr;
    addrinfo* second = nullptr;
    if (getaddrinfo("::1", nullptr, hints, &first) != 0) return EAI_NONAME;
    if (getaddrinfo("127.0.0.1", nullptr, hints, &second) != 0) {
        freeaddrinfo(first);
        return EAI_NONAME;
    }
    addrinfo* last = first;
    while (last->ai_next) last = last->ai_next;
    last->ai_next = second;
    *res = first;
    return 0;
}

TEST_F(Pop3Connect, EachAddressIsTriedInTurn) {
    ScriptedServer srv(GoodScript("+OK 9 9\r\n"));
    /* The same port on ::1 must be free for the first address to fail. */
    int s6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(srv.Port());
    bool v6Free = s6 >= 0 && bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    if (s6 >= 0) close(s6);
    if (!v6Free) GTEST_SKIP() << "no IPv6 loopback, or the port is taken there";

    sock_set_test_lookup(&TwoAddressLookup);
    CheckOutcome o = CheckServerText(srv, "twice.example.test");
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 9u);
    srv.Finish();
}

TEST_F(Pop3Connect, ConnectThatHangsEndsAtItsLimitWithTwo) {
    /* A listener whose accept queue is full drops further SYNs, so a
     * connect to it waits: fill a backlog of 0 and never accept. */
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 0), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    bool hangs = false;
    for (int i = 0; i < 8 && !hangs; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &el);
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        hangs = getpeername(c, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 && err == 0;
    }
    if (!hangs) {
        for (int c : fillers) close(c);
        close(l);
        GTEST_SKIP() << "this kernel completes every connect to a full listener";
    }

    CHECKLIMITS lim = ShortLimits();
    lim.msConnect = 300;
    SetCheckLimits(&lim);
    CHECKFIELDS pf = TesterOn("127.0.0.1", std::to_string(ntohs(a.sin_port)));
    CheckOutcome o = RunCheck(pf);
    EXPECT_EQ(o.code, ST_CONNECT_FAILED);
    EXPECT_GE(o.ms, 250u);
    EXPECT_LT(o.ms, 3000u);
    for (int c : fillers) close(c);
    close(l);
}

/* ---- Several checks at once ------------------------------------------- */

TEST_F(Pop3Connect, ChecksRunSideBySide) {
    constexpr int kChecks = 8;
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (int i = 0; i < kChecks; i++)
        servers.push_back(std::make_unique<ScriptedServer>(GoodScript("+OK " + std::to_string(10 + i) + " 1\r\n")));
    std::vector<CheckOutcome> outcomes(kChecks);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChecks; i++) {
        threads.emplace_back([&, i] {
            CHECKFIELDS pf = servers[i]->Fields();
            SetText(pf.szServer, sizeof pf.szServer, "localhost");
            outcomes[i] = RunCheck(pf);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kChecks; i++) {
        EXPECT_EQ(outcomes[i].code, ST_OK) << "check " << i;
        EXPECT_EQ(outcomes[i].count, static_cast<ULONG>(10 + i)) << "check " << i;
        servers[i]->Finish();
    }
}

}  // namespace

/* Each command waits for its reply, so nothing is gained by holding a
 * short write back; the connection sends each line at once. */
TEST(Pop3Socket, ConnectionSendsEachLineAtOnce) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    int s = sock_connect(reinterpret_cast<sockaddr*>(&sin), sizeof sin, sock_clock_ms() + 5000);
    ASSERT_GE(s, 0);
    int nodelay = 0;
    socklen_t cb = sizeof nodelay;
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &cb), 0);
    EXPECT_NE(nodelay, 0) << "a short line would wait for the ACK of the write before it";
    close(s);
    close(l);
}
