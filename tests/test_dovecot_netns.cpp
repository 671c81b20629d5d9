/*
 * test_dovecot_netns.cpp - a stock Dovecot (disable_plaintext_auth = yes,
 * ssl = yes) reached as a user reaches a provider: from another machine,
 * here a second network namespace that scripts/dovecot-netns.sh makes.
 *
 * Dovecot takes plain-text logins from its own machine, so a check on
 * loopback cannot show what users of port 110 meet: the server refuses
 * USER in plain text ("-ERR [AUTH] Plaintext authentication disallowed"),
 * and only STLS gets the count.  IMAP alike: the server announces
 * LOGINDISABLED, and only STARTTLS gets the unseen count.  The check runs
 * on a thread that joins the namespace with setns(), which moves that
 * thread alone.
 */
/* ctest: services stock */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "mailcheck/check.h"
#include "support/mail_server.h"
#include "support/need_service.h"

using namespace mailtest;

namespace {

struct NetnsEnv {
    std::string ns, host, port, dir, user, password, caFile;
    std::string imapPort; /* empty without dovecot-imapd */
};

std::string Env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

/* VALUE of NAME='VALUE' in the instance's env file. */
std::string FromEnvFile(const std::string& dir, const std::string& name) {
    std::ifstream f(dir + "/env");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(name + "=", 0) != 0) continue;
        std::string v = line.substr(name.size() + 1);
        if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

bool LoadNetnsEnv(NetnsEnv* e) {
    e->ns = Env("XMEL_NETNS");
    e->host = Env("XMEL_NETNS_HOST");
    e->port = Env("XMEL_NETNS_PORT");
    e->dir = Env("XMEL_NETNS_DOVECOT");
    if (e->ns.empty() || e->host.empty() || e->port.empty() || e->dir.empty()) return false;
    e->user = FromEnvFile(e->dir, "XMEL_DOVECOT_USER");
    e->password = FromEnvFile(e->dir, "XMEL_DOVECOT_PASS");
    e->caFile = FromEnvFile(e->dir, "XMEL_DOVECOT_CAFILE");
    e->imapPort = FromEnvFile(e->dir, "XMEL_DOVECOT_IMAPPORT");
    return !e->user.empty() && !e->password.empty() && !e->caFile.empty();
}

#define NETNS_OR_SKIP(env)                                                                                    \
    do {                                                                                                      \
        if (!LoadNetnsEnv(&(env))) {                                                                          \
            if (::xmeltest::ServicesRequired())                                                               \
                FAIL() << "XMEL_NETNS_* not set: run the tests under scripts/dovecot-netns.sh run (as root)"; \
            GTEST_SKIP() << "no namespace with a stock Dovecot (needs root; see scripts/dovecot-netns.sh)";   \
        }                                                                                                     \
    } while (0)

/* Runs fn on a bounded thread that is in the namespace first. */
void InNamespace(const NetnsEnv& env, const std::function<void()>& fn) {
    RunBounded(
        [&] {
            int fd = open(("/run/netns/" + env.ns).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << "no namespace " << env.ns;
            ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
            close(fd);
            fn();
        },
        60000);
}

/* The first line the server sends on port from the namespace: its
 * greeting, or with a line the answer to that line. */
std::string FirstLine(const NetnsEnv& env, const std::string& port, const std::string& line = "") {
    std::string reply;
    InNamespace(env, [&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(atoi(port.c_str())));
        inet_pton(AF_INET, env.host.c_str(), &sin.sin_addr);
        timeval tv{10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
            char buf[512];
            std::string all;
            for (int round = line.empty() ? 1 : 0; round < 2; round++) {
                all.clear();
                while (all.find('\n') == std::string::npos) {
                    ssize_t n = recv(s, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    all.append(buf, static_cast<size_t>(n));
                }
                if (round == 0) send(s, line.data(), line.size(), MSG_NOSIGNAL);
            }
            reply = all.substr(0, all.find_first_of("\r\n"));
        }
        close(s);
    });
    return reply;
}

/* The instance's user on the given server text and port, its CA trusted. */
CHECKFIELDS InstanceFields(const NetnsEnv& env, const std::string& server, const std::string& port) {
    setenv("SSL_CERT_FILE", env.caFile.c_str(), 1);
    setenv("SSL_CERT_DIR", env.dir.c_str(), 1);
    CHECKFIELDS pf{};
    snprintf(pf.szServer, sizeof pf.szServer, "%s", server.c_str());
    snprintf(pf.szPort, sizeof pf.szPort, "%s", port.c_str());
    snprintf(pf.szUser, sizeof pf.szUser, "%s", env.user.c_str());
    snprintf(pf.szPassword, sizeof pf.szPassword, "%s", env.password.c_str());
    return pf;
}

/* The capability list the server gives to a plain CAPA from the
 * namespace, its lines joined with ' '. */
std::string PlainCapaList(const NetnsEnv& env) {
    std::string all;
    InNamespace(env, [&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(atoi(env.port.c_str())));
        inet_pton(AF_INET, env.host.c_str(), &sin.sin_addr);
        timeval tv{10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
            char buf[512];
            bool sent = false;
            while (all.find("\r\n.\r\n") == std::string::npos) {
                if (!sent && all.find('\n') != std::string::npos) {
                    all.clear();
                    send(s, "CAPA\r\n", 6, MSG_NOSIGNAL);
                    sent = true;
                }
                ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n <= 0) break;
                all.append(buf, static_cast<size_t>(n));
            }
        }
        close(s);
    });
    for (char& c : all)
        if (c == '\r' || c == '\n') c = ' ';
    return all;
}

/* What the server answers to a plain USER from the namespace. */
std::string PlainUserReply(const NetnsEnv& env) { return FirstLine(env, env.port, "USER " + env.user + "\r\n"); }

TEST(Pop3StockDovecot, PlainLoginIsRefusedFromAfarAndStlsGivesTheCount) {
    NetnsEnv env;
    NETNS_OR_SKIP(env);
    CHECKFIELDS pf = InstanceFields(env, env.host, env.port);

    /* What a client without STLS met (E4).  The plain list names
     * PIPELINING but not USER: the check sends no password ahead there. */
    EXPECT_NE(PlainUserReply(env).find("Plaintext authentication disallowed"), std::string::npos);
    std::string capa = PlainCapaList(env);
    EXPECT_NE(capa.find(" PIPELINING "), std::string::npos) << capa;
    EXPECT_EQ(capa.find(" USER "), std::string::npos) << capa;

    CHECKREPORT cr{};
    InNamespace(env, [&] { CheckMailboxEx(&pf, &cr); });
    EXPECT_EQ(cr.ulCode, ST_OK);
    EXPECT_EQ(cr.ulCount, 3u);
    EXPECT_TRUE(cr.fTlsOffered);

    /* A wrong password inside TLS is E5 with the server's words. */
    snprintf(pf.szPassword, sizeof pf.szPassword, "not-the-password");
    InNamespace(env, [&] { CheckMailboxEx(&pf, &cr); });
    EXPECT_EQ(cr.ulCode, ST_PASS_REJECTED);
    EXPECT_NE(std::string(cr.szWords).find("[AUTH]"), std::string::npos) << cr.szWords;
}

TEST(ImapStockDovecot, LoginDisabledFromAfarAndStarttlsGivesTheUnseenCount) {
    NetnsEnv env;
    NETNS_OR_SKIP(env);
    if (env.imapPort.empty()) {
        if (::xmeltest::ServicesRequired()) FAIL() << "the stock instance has no IMAP (dovecot-imapd)";
        GTEST_SKIP() << "the stock instance has no IMAP (install dovecot-imapd)";
    }
    CHECKFIELDS pf = InstanceFields(env, "imap://" + env.host, env.imapPort);

    /* What a client without STARTTLS meets: no LOGIN in plain text (E4). */
    EXPECT_NE(FirstLine(env, env.imapPort).find("LOGINDISABLED"), std::string::npos);

    CHECKREPORT cr{};
    InNamespace(env, [&] { CheckMailboxEx(&pf, &cr); });
    EXPECT_EQ(cr.ulCode, ST_OK);
    EXPECT_EQ(cr.ulCount, 3u) << "the instance's three messages are all unseen";
    EXPECT_TRUE(cr.fTlsOffered);

    snprintf(pf.szPassword, sizeof pf.szPassword, "not-the-password");
    InNamespace(env, [&] { CheckMailboxEx(&pf, &cr); });
    EXPECT_EQ(cr.ulCode, ST_PASS_REJECTED);
    EXPECT_NE(std::string(cr.szWords).find("[AUTHENTICATIONFAILED]"), std::string::npos) << cr.szWords;
}

}  // namespace
