/*
 * test_imap_push_dovecot.cpp - the push link against a real IMAP server:
 * the private Dovecot instance of scripts/dovecot.sh on loopback, inside
 * TLS (STARTTLS on its plain port, TLS from the first byte on the other).
 *
 * Mail delivered into the maildir, or APPENDed by a second client, raises
 * the picture; a message another client marks \Seen lowers it (so the
 * count the link takes on its selected inbox is the server's true one);
 * a Dovecot restart is met within the first back-off; a proxy that stops
 * forwarding without closing, as a NAT box does, is noticed at the
 * re-issue and the link is rebuilt.  The schedule runs on the window's
 * virtual clock; the waits here are for the server and the link's thread.
 */
/* ctest: services */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>

#include "indicator/indicator.h"
#include "mailcheck/newmail.h"
#include "mailcheck/push.h"
#include "platform/trace.h"
#include "settings/extras.h"
#include "support/app_harness.h"
#include "support/dovecot.h"
#include "support/push_fixture.h"
#include "support/tcp_proxy.h"

using namespace mailtest;

namespace {

/* A second mail client on the instance's address without TLS (ssl = no
 * there): one command at a time, each awaited up to its tagged reply. */
class OtherClient {
public:
    OtherClient(const DovecotEnv& env, const std::string& user) {
        s_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, env.plainHost.c_str(), &sin.sin_addr);
        sin.sin_port = htons(static_cast<uint16_t>(atoi(env.imapPort.c_str())));
        if (connect(s_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return;
        ok_ =
            ReadUntil("* OK") && Command("LOGIN \"" + user + "\" \"" + env.password + "\"") && Command("SELECT INBOX");
    }
    ~OtherClient() {
        if (ok_) Command("LOGOUT");
        if (s_ >= 0) close(s_);
    }
    bool ok() const { return ok_; }
    /* One command; true for its tagged OK. */
    bool Command(const std::string& line) {
        std::string tag = "o" + std::to_string(++tag_);
        std::string out = tag + " " + line + "\r\n";
        if (send(s_, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size()) return false;
        return ReadUntil(tag + " OK");
    }
    /* APPEND of a small message, its literal after the go-ahead. */
    bool Append() {
        std::string msg = "From: other@localhost\r\nSubject: appended\r\n\r\nAppended.\r\n";
        std::string tag = "o" + std::to_string(++tag_);
        std::string out = tag + " APPEND INBOX {" + std::to_string(msg.size()) + "}\r\n";
        if (send(s_, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size() || !ReadUntil("+")) return false;
        msg += "\r\n";
        if (send(s_, msg.data(), msg.size(), MSG_NOSIGNAL) != (ssize_t)msg.size()) return false;
        return ReadUntil(tag + " OK");
    }

private:
    /* Reads until a line starts with `start`; false on a close or after 10 s. */
    bool ReadUntil(const std::string& start) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            size_t lf;
            while ((lf = held_.find('\n')) != std::string::npos) {
                std::string line = held_.substr(0, lf);
                held_.erase(0, lf + 1);
                if (line.rfind(start, 0) == 0) return true;
                if (line.find(" NO ") != std::string::npos || line.find(" BAD ") != std::string::npos) return false;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd pfd{s_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(s_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            held_.append(buf, (size_t)n);
        }
    }
    int s_ = -1;
    bool ok_ = false;
    int tag_ = 0;
    std::string held_;
};

class PushDovecot : public xmeltest::PushFixture {
protected:
    void SetUp() override {
        PushFixture::SetUp();
        if (!LoadDovecotEnv(&env_)) return;
        setenv("SSL_CERT_FILE", env_.caFile.c_str(), 1);
        setenv("SSL_CERT_DIR", env_.dir.c_str(), 1); /* no hashed roots there */
    }
    /* A user named after the running test, with n messages. */
    std::string OwnUser(int n) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("p-") + info->name();
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        name = name.substr(0, 32);
        EXPECT_TRUE(MakeMailbox(env_, name, n));
        return name;
    }
    /* The next count the link reports, after the reports so far. */
    bool NextPushCount(ULONG count) { return WaitPushCount(count, reports_.size(), 15000); }

    DovecotEnv env_;
};

TEST_F(PushDovecot, DeliveryIntoTheMaildirRaisesThePictureOverStarttls) {
    XMEL_DOVECOT_IMAP_OR_SKIP(env_);
    std::string user = OwnUser(2);
    StartImap("imap://127.0.0.1", env_.imapPort, user, env_.password);
    ASSERT_TRUE(WaitPushCount(2, 0, 15000));
    ASSERT_TRUE(WaitState(PUSH_IDLING));
    size_t before = reports_.size();
    ASSERT_TRUE(Deliver(env_, user));
    ASSERT_TRUE(WaitPushCount(3, before, 15000));
    EXPECT_EQ(ulMailCount, 3u);
    ASSERT_TRUE(Deliver(env_, user));
    ASSERT_TRUE(NextPushCount(4));
    EXPECT_EQ(PushConnections(), 1u);
    EXPECT_EQ(Logins(env_, user), 1);
}

/* With notifications on, the link fetches the sender and subject of the
 * pushed mail on its own connection, marking nothing seen, and hands
 * them to the window in the report that raises the count; a message
 * read by another client brings no news. */
TEST_F(PushDovecot, PushedMailComesWithItsSenderAndSubjectForTheNotification) {
    XMEL_DOVECOT_IMAP_OR_SKIP(env_);
    std::string user = OwnUser(2);
    struct Seen {
        ULONG cFresh;
        std::vector<std::pair<std::string, std::string>> fresh;
    };
    /* Outlives the test: the spy runs until the fixture's end. */
    static std::vector<Seen> news;
    news.clear();
    auto spy = xmeltest::g_spy;
    xmeltest::g_spy = [spy](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
        spy(hwnd, msg, mp1, mp2);
        const CHECKREPORT* pcr = static_cast<const CHECKREPORT*>(PVOIDFROMMP(mp1));
        if (msg == UM_CHECKREPORT && pcr && pcr->pMark) news.push_back({pcr->pMark->cFresh, pcr->pMark->fresh});
    };
    extras_ = {{EXTRA_NOTIFY, "on"}};
    StartImap("imaps://localhost", env_.imapsPort, user, env_.password);
    ASSERT_TRUE(WaitPushCount(2, 0, 15000));
    ASSERT_TRUE(WaitState(PUSH_IDLING));
    ASSERT_FALSE(news.empty()) << "the first count hands back a mark";
    EXPECT_EQ(news.back().cFresh, 0u) << "nothing is news at the start";
    size_t before = reports_.size();
    ASSERT_TRUE(Deliver(env_, user));
    ASSERT_TRUE(WaitPushCount(3, before, 15000));
    ASSERT_FALSE(news.empty());
    EXPECT_EQ(news.back().cFresh, 1u);
    EXPECT_EQ(news.back().fresh, (std::vector<std::pair<std::string, std::string>>{{"tester@localhost", "delivered"}}));
    {
        OtherClient other(env_, user);
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(other.Command("STORE 3 +FLAGS (\\Seen)"));
    }
    /* Down to 2: the fetch of its headers had left it unseen. */
    ASSERT_TRUE(NextPushCount(2));
    EXPECT_EQ(news.back().cFresh, 0u);
    EXPECT_EQ(PushConnections(), 1u);
}

TEST_F(PushDovecot, AppendAndSeenByAnotherClientOverTls) {
    XMEL_DOVECOT_IMAP_OR_SKIP(env_);
    std::string user = OwnUser(3);
    StartImap("imaps://127.0.0.1", env_.imapsPort, user, env_.password);
    ASSERT_TRUE(WaitPushCount(3, 0, 15000));
    ASSERT_TRUE(WaitState(PUSH_IDLING));
    OtherClient other(env_, user);
    ASSERT_TRUE(other.ok());
    size_t before = reports_.size();
    ASSERT_TRUE(other.Append());
    ASSERT_TRUE(WaitPushCount(4, before, 15000));
    before = reports_.size();
    ASSERT_TRUE(other.Command("STORE 1:2 +FLAGS (\\Seen)"));
    ASSERT_TRUE(WaitPushCount(2, before, 15000));
    EXPECT_EQ(ulMailCount, 2u);
    before = reports_.size();
    ASSERT_TRUE(other.Command("STORE 1 -FLAGS (\\Seen)"));
    ASSERT_TRUE(WaitPushCount(3, before, 15000));
}

TEST_F(PushDovecot, RestartedServerIsBackInPushWithinTheFirstBackoff) {
    XMEL_DOVECOT_IMAP_OR_SKIP(env_);
    xmeltest::TempDir dir;
    chmod(dir.path().c_str(), 0755); /* Dovecot's own users read in there */
    DovecotEnv own;
    ASSERT_TRUE(StartInstance(env_, dir.path() + "/dovecot", 2, &own));
    struct Stop {
        DovecotEnv& env;
        ~Stop() { StopInstance(env); }
    } stop{own};
    /* Its plain address: the process trusts the shared instance's CA. */
    if (getenv("XMEL_TEST_TRACE")) fVerboseTrace = TRUE;
    StartImap("imap://" + own.plainHost, own.imapPort, own.user, own.password);
    ASSERT_TRUE(WaitPushCount(2, 0, 15000));
    ASSERT_TRUE(WaitState(PUSH_IDLING));
    ASSERT_TRUE(RestartInstance(own));
    /* Its BYE, or the close, loses the link: 1 s. */
    ASSERT_TRUE(WaitState(PUSH_LOST, 15000));
    EXPECT_EQ(ulStatus, 0u);
    size_t before = reports_.size();
    AdvanceMs(PushBackoffMs(0));
    ASSERT_TRUE(WaitPushCount(2, before, 15000));
    ASSERT_TRUE(WaitState(PUSH_IDLING));
    ASSERT_TRUE(Deliver(own, own.user));
    ASSERT_TRUE(NextPushCount(3));
}

TEST_F(PushDovecot, ProxyThatStopsForwardingIsNoticedAtTheReissueAndRebuilt) {
    XMEL_DOVECOT_IMAP_OR_SKIP(env_);
    if (getenv("XMEL_TEST_TRACE")) fVerboseTrace = TRUE;
    std::string user = OwnUser(1);
    xmeltest::TcpProxy proxy(static_cast<USHORT>(atoi(env_.imapsPort.c_str())));
    ASSERT_TRUE(proxy.Listening());
    StartImap("imaps://127.0.0.1", std::to_string(proxy.Port()), user, env_.password);
    ASSERT_TRUE(WaitPushCount(1, 0, 15000));
    ASSERT_TRUE(WaitState(PUSH_IDLING));
    proxy.Freeze();
    ASSERT_TRUE(Deliver(env_, user)); /* the frozen link never hears of it */
    size_t before = reports_.size();
    AdvanceMs(PUSH_REISSUE_MS);
    /* DONE gets no reply within the reply limit: dead, rebuilt after 1 s,
     * and the full count finds what was missed. */
    ASSERT_TRUE(WaitState(PUSH_LOST, 15000));
    EXPECT_EQ(ulStatus, 0u);
    AdvanceMs(PushBackoffMs(0));
    ASSERT_TRUE(WaitPushCount(2, before, 15000));
    EXPECT_EQ(proxy.Accepted(), 2);
    EXPECT_EQ(proxy.Open(), 1);
    EXPECT_EQ(PushConnections(), 1u);
}

}  // namespace
