/*
 * mail_server.h - scripted POP3 servers on loopback for the mailbox check
 * tests: the behaviour a real server will not show (garbage, silence,
 * early closes, resets, replies cut or glued at odd places).
 *
 * A server knows no CAPA unless its script says OwnCapa: it answers
 * a client's CAPA line itself with "-ERR", as servers from before the
 * capability list do, so that a script shows only the conversation it is
 * about.  With a TLS identity the server speaks TLS from its first byte,
 * unless the script has a StartTls step: then it starts plain and runs
 * the handshake there.
 *
 * A server listens on a free port of 127.0.0.1 (or ::1) before the
 * constructor returns, takes one connection on its own thread and plays
 * its script: send bytes (in one piece, in several segments, one byte at
 * a time), read the client's lines, stay silent, close, reset.  Plain TCP
 * or TLS (OpenSSL, one record per send).  Every wait of the server is
 * bounded, so a test that goes wrong fails instead of hanging.  Afterwards
 * the test reads what the client sent and whether the client closed its
 * end.  Passwords never appear in what these helpers print.
 */
#ifndef XMEL_TEST_MAIL_SERVER_H
#define XMEL_TEST_MAIL_SERVER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mailcheck/check.h"
#include "platform/os2def.h"

struct ssl_st;

namespace mailtest {

enum class Act {
    Send,     /* data in one write (TLS: one record) */
    Drip,     /* data one byte per write, ms between bytes */
    Pause,    /* ms of nothing, so that the next send is a segment of its own */
    ReadLine, /* one line from the client, up to its LF */
    Silence,  /* say nothing until the client goes away */
    Hold,     /* say nothing until the test calls Release() */
    Close,    /* orderly close (TLS: with the closing alert) */
    Cut,      /* TCP close without the TLS closing alert (plain: as Close) */
    Reset,    /* close with a TCP reset */
    StartTls, /* the TLS handshake on the open connection (STLS) */
    OwnCapa,  /* no step: the script answers CAPA itself */
};

struct Step {
    Act act;
    std::string data;
    int ms = 0;
};

inline Step Send(std::string s) { return {Act::Send, std::move(s), 0}; }
inline Step Drip(std::string s, int ms = 1) { return {Act::Drip, std::move(s), ms}; }
inline Step Pause(int ms) { return {Act::Pause, {}, ms}; }
inline Step ReadLine() { return {Act::ReadLine, {}, 0}; }
inline Step Silence() { return {Act::Silence, {}, 0}; }
inline Step Hold() { return {Act::Hold, {}, 0}; }
inline Step Close() { return {Act::Close, {}, 0}; }
inline Step Cut() { return {Act::Cut, {}, 0}; }
inline Step Reset() { return {Act::Reset, {}, 0}; }
inline Step StartTls() { return {Act::StartTls, {}, 0}; }
inline Step OwnCapa() { return {Act::OwnCapa, {}, 0}; }

/* A certificate and its key, PEM files; maxVersion (TLS1_1_VERSION...)
 * caps what the server offers, 0 for no cap.  sharedTickets: the
 * server's session tickets are sealed with one key that every server of
 * the test program with this setting shares, so that one resumes the
 * sessions of another (as the servers of one farm do); otherwise each
 * server has a key of its own. */
struct TlsIdentity {
    std::string certFile;
    std::string keyFile;
    int maxVersion = 0;
    bool sharedTickets = false;
};

class ScriptedServer {
public:
    /* tls null: plain TCP (StartTls steps then fail).  ipv6: listen on ::1 instead of 127.0.0.1.
     * port 0: a free one. */
    explicit ScriptedServer(std::vector<Step> script, const TlsIdentity* tls = nullptr, bool ipv6 = false,
                            USHORT port = 0);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    /* false when the port could not be had (for example 995 without root). */
    bool Listening() const { return listen_ >= 0; }
    USHORT Port() const { return port_; }
    /* The settings fields for a check of this server. */
    CHECKFIELDS Fields(const char* user = "tester", const char* password = "placeholder-pw") const;

    /* Lets a Hold step go on. */
    void Release();
    /* Waits until the script and the wait for the client's close are
     * over (at most msLimit); true when they ended on their own. */
    bool Finish(int msLimit = 10000);

    /* After Finish: */
    int Accepted() const { return accepted_.load(); }
    /* Everything the client sent, decrypted for TLS. */
    std::string Received();
    /* What the client sent in plain text (before a StartTls step). */
    std::string PlainReceived();
    /* The client's lines with the argument of PASS replaced by "*", safe
     * to print. */
    std::vector<std::string> Commands();
    /* The same for what came in plain text. */
    std::vector<std::string> PlainCommands();
    /* Whether a line "PASS <password>" with exactly this password came. */
    bool SawPassword(const std::string& password);
    /* The client closed (or reset) its end while the server still read. */
    bool ClientClosed() const { return clientClosed_.load(); }
    /* The client's end came in order: a TCP close without a reset, in TLS
     * with the closing alert. */
    bool ClosedInOrder() const { return closedInOrder_.load(); }
    /* The TLS handshake with the client completed (TLS servers only). */
    bool HandshakeDone() const { return handshakeDone_.load(); }
    /* The server name the client sent (SNI), empty when none. */
    std::string Sni();
    /* The client offered a kept session (a pre-shared key of TLS 1.3). */
    bool SessionOffered() const { return sessionOffered_.load(); }
    /* The handshake resumed the client's session. */
    bool Resumed() const { return resumed_.load(); }

private:
    void Run();
    bool RunScript(int fd, void*& ssl);
    void AwaitClientClose(int fd, void* ssl);
    long ReadSome(int fd, void* ssl, char* buf, size_t cb, int msLimit);
    bool WriteAll(int fd, void* ssl, const char* p, size_t cb);
    bool Stopping() const { return stop_.load(); }
    bool Handshake(int fd, void** pssl);
    static int NoteHello(::ssl_st* ssl, int* alert, void* arg);
    static std::vector<std::string> Lines(const std::string& all);

    std::vector<Step> script_;
    int listen_ = -1;
    USHORT port_ = 0;
    bool ipv6_ = false;
    void* ctx_ = nullptr; /* SSL_CTX */
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> accepted_{0};
    std::atomic<bool> clientClosed_{false};
    std::atomic<bool> closedInOrder_{false};
    std::atomic<bool> handshakeDone_{false};
    std::atomic<bool> sessionOffered_{false};
    std::atomic<bool> resumed_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::string received_;
    size_t plainEnd_ = std::string::npos; /* where TLS began in received_ */
    bool autoCapa_ = true;
    bool lateTls_ = false;
    std::string sni_;
};

/* A typical good conversation: greeting, +OK to USER and PASS, the given
 * STAT reply, +OK to QUIT, then close. */
std::vector<Step> GoodScript(const std::string& statReply);

/* The first n of the replies, each followed by reading the client's next
 * line; then the tail. */
std::vector<Step> RepliesThen(const std::vector<std::string>& replies, int n, std::vector<Step> tail);

/* The steps of a, then those of b. */
std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b);

/* Open file descriptors of this process (for "the socket was closed"). */
int OpenFds();
/* Threads of this process (for "no thread was left behind"). */
int ThreadCount();

/* Runs fn on a thread of its own and waits at most msLimit for it; true
 * when it ended in time (the thread is then joined).  A thread that does
 * not end is a hang: the test program stops at once with a message, as a
 * hung check would otherwise hold it until the CTest timeout. */
bool RunBounded(std::function<void()> fn, int msLimit);

/* The steady clock, in ms. */
uint64_t NowMs();

/* What one check gave, and how long it took. */
struct CheckOutcome {
    ULONG code = 0xFFFF;
    ULONG count = 0xFFFF;
    uint64_t ms = 0;
};
/* One CheckMailbox of pf on a thread of its own, bounded as RunBounded. */
CheckOutcome RunCheck(const CHECKFIELDS& pf, int msLimit = 20000);

/* One CheckMailboxEx of pf against srv on a bounded thread (as
 * RunBounded), then srv.Finish(); what it reported and what it left
 * behind. */
struct ServerCheck {
    CHECKREPORT cr;
    uint64_t ms;
    bool serverEnded; /* the server's script and its wait for the close ended */
    int fdsLeft;      /* descriptors open now that were not before */
    int threadsLeft;  /* threads running now that were not before, the server's own not counted */
};
ServerCheck CheckServer(ScriptedServer& srv, const CHECKFIELDS& pf, int msLimit = 20000);

/* Small limits for tests: each reply ms, the whole check msCheck. */
CHECKLIMITS ShortLimits(ULONG msReply = 400, ULONG msCheck = 3000);

}  // namespace mailtest

#endif
