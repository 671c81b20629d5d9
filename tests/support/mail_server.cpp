/*
 * mail_server.cpp - the scripted loopback POP3 servers of mail_server.h.
 *
 * The server thread polls in short slices (a 50 ms receive timeout on
 * the connection) so that the destructor can always stop it, and gives up
 * every wait after ten seconds at most.
 */
#include "support/mail_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace mailtest {

// The steady clock never jumps when the system time is set, so deadlines formed as NowMs() plus a
// limit, and durations taken as a difference of two calls, stay right.
uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

namespace {

// The longest a single wait of the server lasts: for the connection, the handshake, a line,
// Release() or the client's close. Each wait starts its own count, so a script with several steps
// can take longer in total.
constexpr int kWaitLimitMs = 10000;
// How long the server blocks in poll or recv before it looks at stop_ again.
constexpr int kSliceMs = 50;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Sets up everything Run reads (ctx_, listen_, the flags) before it starts the thread, which is
// why the thread comes last. An early return leaves listen_ at -1 and no thread; Listening() then
// tells the test that there is no server.
ScriptedServer::ScriptedServer(std::vector<Step> script, const TlsIdentity* tls, bool ipv6, USHORT port)
    : script_(std::move(script)), ipv6_(ipv6) {
    for (const Step& step : script_) {
        // One OwnCapa step anywhere in the script turns the built-in CAPA reply off for the whole
        // conversation, also for the steps before it.
        if (step.act == Act::OwnCapa) autoCapa_ = false;
        // Makes Run leave the handshake to the StartTls step, though a certificate is loaded.
        if (step.act == Act::StartTls) lateTls_ = true;
    }
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            fprintf(stderr, "scripted server: cannot load %s\n", tls->certFile.c_str());
            if (ctx) SSL_CTX_free(ctx);
            return;
        }
        if (tls->maxVersion) {
            /* Old protocol versions are refused by OpenSSL's default
             * security level even on the server side. */
            SSL_CTX_set_security_level(ctx, 0);
            // 0 stands for the lowest version the library supports, so that a low maxVersion does
            // not leave an empty range.
            SSL_CTX_set_min_proto_version(ctx, 0);
            SSL_CTX_set_max_proto_version(ctx, tls->maxVersion);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
        }
        if (tls->sharedTickets) {
            static const unsigned char keys[80] = "xmel test ticket keys: the same in every server that shares them";
            // The length must be exactly the one OpenSSL expects. The array is longer than its
            // text, and the rest is filled with zeros.
            SSL_CTX_set_tlsext_ticket_keys(ctx, const_cast<unsigned char*>(keys), sizeof keys);
        }
        // The callback is static, so it gets this server as its argument. It runs inside
        // SSL_accept, on the server thread.
        SSL_CTX_set_client_hello_cb(ctx, NoteHello, this);
        ctx_ = ctx;
    }

    int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    int one = 1;
    // Lets a fixed port be bound again while old connections of it are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        sin6->sin6_port = htons(port);
        len = sizeof *sin6;
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin->sin_port = htons(port);
        len = sizeof *sin;
    }
    // From listen() on, the kernel completes connections by itself, so a client may connect as
    // soon as the constructor returns, even before the thread reaches accept4.
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, 4) != 0) {
        close(s);
        return;
    }
    // bind was given the length of one address family; getsockname needs the room of the whole
    // buffer. With port 0 the kernel has chosen the port, and this call is how it becomes known.
    len = sizeof ss;
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ =
        ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    listen_ = s;
    thread_ = std::thread(&ScriptedServer::Run, this);
}

// stop_ is set before Release(): a script waiting in a Hold step wakes up, finds stop_ set before
// its next step and ends. The listening socket and the context are freed only after the join, as
// the thread uses both.
ScriptedServer::~ScriptedServer() {
    stop_.store(true);
    Release();
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Gives the loopback address in the family the server listens on and the port really bound. Text
// too long for its field is cut by snprintf and stays terminated.
CHECKFIELDS ScriptedServer::Fields(const char* user, const char* password) const {
    CHECKFIELDS pf{};
    snprintf(pf.szServer, sizeof pf.szServer, "%s", ipv6_ ? "::1" : "127.0.0.1");
    snprintf(pf.szPort, sizeof pf.szPort, "%u", static_cast<unsigned>(port_));
    snprintf(pf.szUser, sizeof pf.szUser, "%s", user);
    snprintf(pf.szPassword, sizeof pf.szPassword, "%s", password);
    return pf;
}

void ScriptedServer::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
}

// Waits for done_, which Run sets as its last act, so the server must be Listening(). When msLimit
// passes first, stop_ is set and the second wait lasts until the thread has noticed it; the result
// is then false. The thread is joined either way, and a second call finds done_ set and nothing to
// join.
bool ScriptedServer::Finish(int msLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ended = cv_.wait_for(lock, std::chrono::milliseconds(msLimit), [&] { return done_.load(); });
    if (!ended) {
        lock.unlock();
        stop_.store(true);
        lock.lock();
    }
    cv_.wait(lock, [&] { return done_.load(); });
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return ended;
}

std::string ScriptedServer::Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// plainEnd_ is set when a handshake begins. A server that speaks TLS from the first byte has it at
// 0 and gives an empty string; one that never began a handshake gives all it received.
std::string ScriptedServer::PlainReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return plainEnd_ == std::string::npos ? received_ : received_.substr(0, plainEnd_);
}

// Splits at LF and drops one CR before it; a last piece without LF is kept as a line. For example
// "USER a\r\nPASS b\r\nQU" gives "USER a", "PASS *" and "QU".
std::vector<std::string> ScriptedServer::Lines(const std::string& all) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < all.size()) {
        size_t lf = all.find('\n', start);
        std::string line = all.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("PASS ", 0) == 0) line = "PASS *";
        lines.push_back(line);
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return lines;
}

std::vector<std::string> ScriptedServer::Commands() { return Lines(Received()); }

std::vector<std::string> ScriptedServer::PlainCommands() { return Lines(PlainReceived()); }

std::string ScriptedServer::Sni() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sni_;
}

// The CRLF is part of the search, so a longer password that merely starts with this one does not
// match: "PASS abcd\r\n" does not count for "abc".
bool ScriptedServer::SawPassword(const std::string& password) {
    return Received().find("PASS " + password + "\r\n") != std::string::npos;
}

// Reads once and appends the bytes to received_. Returns their number, 0 when the client is gone
// (closed or reset), -1 on another error, and -2 when msLimit passed or the server is stopping.
// The receive timeout set in Run brings the loop back regularly to check both.
long ScriptedServer::ReadSome(int fd, void* pssl, char* buf, size_t cb, int msLimit) {
    SSL* ssl = static_cast<SSL*>(pssl);
    uint64_t end = NowMs() + static_cast<uint64_t>(msLimit);
    while (!Stopping() && NowMs() < end) {
        long n;
        if (ssl) {
            // SSL_get_error also looks at the thread's error queue, so an old entry left there
            // would be taken for a failure of this call.
            ERR_clear_error();
            int rc = SSL_read(ssl, buf, static_cast<int>(cb));
            if (rc > 0) {
                n = rc;
            } else {
                int err = SSL_get_error(ssl, rc);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
                if (err == SSL_ERROR_ZERO_RETURN) {
                    closedInOrder_.store(true);
                    return 0;
                }
                /* A client that drops the connection without the
                 * closing alert has still gone away. */
                return (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) ? 0 : -1;
            }
        } else {
            n = recv(fd, buf, cb, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            // A reset counts as the client having gone, but closedInOrder_ stays false, which lets
            // a test tell the two endings apart.
            if (n < 0) return errno == ECONNRESET ? 0 : -1;
            if (n == 0) {
                closedInOrder_.store(true);
                return 0;
            }
        }
        // The test may call Received() or Commands() from its own thread while the script still
        // runs.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buf, static_cast<size_t>(n));
        return n;
    }
    return -2;
}

bool ScriptedServer::WriteAll(int fd, void* pssl, const char* p, size_t cb) {
    SSL* ssl = static_cast<SSL*>(pssl);
    if (ssl) {
        ERR_clear_error();
        // A single SSL_write keeps a Send step in one record as long as it fits into one. Empty
        // data is skipped, because SSL_write is not meant to be called with length 0.
        return cb == 0 || SSL_write(ssl, p, static_cast<int>(cb)) > 0;
    }
    while (cb > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return.
        ssize_t n = send(fd, p, cb, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

// Reads on, still recording what the client sends, until ReadSome reports the end. -2 only means
// that a 200 ms slice passed, so the loop continues; -1 ends the wait without setting
// clientClosed_.
void ScriptedServer::AwaitClientClose(int fd, void* ssl) {
    char buf[2048];
    uint64_t end = NowMs() + kWaitLimitMs;
    while (!Stopping() && NowMs() < end) {
        long n = ReadSome(fd, ssl, buf, sizeof buf, kSliceMs * 4);
        if (n == 0) {
            clientClosed_.store(true);
            return;
        }
        if (n == -1) return;
    }
}

// Returns true only when all steps ran, and Run then waits for the client's close. False means
// that nothing is left to wait for: the step did that wait itself, the client is gone, a wait
// failed or ran out, or the connection is to be reset. A StartTls step changes ssl, and the steps
// after it then talk TLS.
bool ScriptedServer::RunScript(int fd, void*& ssl) {
    // Offset in received_ of the first byte no ReadLine step has used. One read may bring several
    // lines; the later ones stay there for the next ReadLine steps.
    size_t scan = 0;
    char buf[2048];
    for (const Step& step : script_) {
        if (Stopping()) return false;
        switch (step.act) {
        case Act::Send:
            // The result is not looked at: when the client is already gone, a later read finds
            // that out.
            WriteAll(fd, ssl, step.data.data(), step.data.size());
            break;
        case Act::Drip:
            for (char c : step.data) {
                if (!WriteAll(fd, ssl, &c, 1)) break;
                if (step.ms > 0) SleepMs(step.ms);
            }
            break;
        case Act::Pause:
            SleepMs(step.ms);
            break;
        case Act::ReadLine: {
            uint64_t end = NowMs() + kWaitLimitMs;
            for (;;) {
                {
                    // The lock covers only this block, as ReadSome below takes the same mutex,
                    // which is not recursive.
                    std::lock_guard<std::mutex> lock(mutex_);
                    size_t lf = received_.find('\n', scan);
                    // Matches the bare command only: in "CAPA\r\n" the LF is 5 bytes after scan,
                    // in "CAPA\n" 4. A CAPA with an argument goes to the script like any other
                    // line.
                    bool capa = lf != std::string::npos && autoCapa_ && received_.compare(scan, 4, "CAPA") == 0 &&
                                lf - scan <= 5;
                    if (lf != std::string::npos) scan = lf + 1;
                    if (capa) {
                        static const char unknown[] = "-ERR unknown command\r\n";
                        WriteAll(fd, ssl, unknown, sizeof unknown - 1);
                        // The CAPA line does not use up the ReadLine step; the search goes on for
                        // the next line.
                        continue;
                    }
                    if (lf != std::string::npos) break;
                }
                if (NowMs() >= end) return false;
                long n = ReadSome(fd, ssl, buf, sizeof buf, kWaitLimitMs);
                if (n == 0) {
                    clientClosed_.store(true);
                    return false;
                }
                if (n < 0) return false;
            }
            break;
        }
        case Act::Silence:
            AwaitClientClose(fd, ssl);
            return false;
        case Act::Hold: {
            std::unique_lock<std::mutex> lock(mutex_);
            // This wait looks at released_ and not at stop_, so it ends on Release() or after the
            // limit. released_ is never reset: one Release() also opens later Hold steps.
            cv_.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [&] { return released_; });
            break;
        }
        case Act::Close:
            // Sends the closing alert first, then shutdown sends the TCP end. Only the writing
            // side is closed, so the server can still see how the client closes.
            if (ssl) SSL_shutdown(static_cast<SSL*>(ssl));
            shutdown(fd, SHUT_WR);
            AwaitClientClose(fd, ssl);
            return false;
        case Act::Cut:
            shutdown(fd, SHUT_WR);
            AwaitClientClose(fd, ssl);
            return false;
        case Act::StartTls:
            if (!Handshake(fd, &ssl)) {
                // A failed handshake leaves no session, so the rest is read as plain bytes.
                AwaitClientClose(fd, nullptr);
                return false;
            }
            break;
        case Act::OwnCapa:
            break;
        case Act::Reset: {
            // With lingering on and a time of 0, close() sends a reset instead of the normal end.
            // Returning false makes Run go straight to that close.
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            return false;
        }
        }
    }
    return true;
}

/* The server's side of the handshake on fd; *pssl is the session when
 * it succeeded, else null. */
bool ScriptedServer::Handshake(int fd, void** pssl) {
    *pssl = nullptr;
    if (!ctx_) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must come before SSL_accept: whatever is in received_ now came in plain text, and
        // decrypted data is appended after this point.
        plainEnd_ = received_.size();
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    bool ok = false;
    // The receive timeout makes SSL_accept return with WANT_READ when the client is slow; it is
    // called again until the handshake ends, the limit passes or the server is stopped.
    uint64_t hsEnd = NowMs() + kWaitLimitMs;
    while (!Stopping() && NowMs() < hsEnd) {
        ERR_clear_error();
        int rc = SSL_accept(ssl);
        if (rc == 1) {
            ok = true;
            break;
        }
        int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    }
    handshakeDone_.store(ok);
    if (ok) resumed_.store(SSL_session_reused(ssl) == 1);
    // Asked for even when the handshake failed, so a test can see the name a refusing client sent.
    // The string belongs to ssl and has to be copied before SSL_free.
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name) {
        std::lock_guard<std::mutex> lock(mutex_);
        sni_ = name;
    }
    if (!ok) {
        SSL_free(ssl);
        ERR_clear_error();
        return false;
    }
    *pssl = ssl;
    return true;
}

// Only notes whether the client's hello has the pre-shared key extension, and always lets the
// handshake continue. Whether the session was really taken up is a separate matter, which
// Handshake stores in resumed_.
int ScriptedServer::NoteHello(SSL* ssl, int*, void* arg) {
    const unsigned char* ext = nullptr;
    size_t cb = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &ext, &cb) == 1)
        static_cast<ScriptedServer*>(arg)->sessionOffered_.store(true);
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The whole life of the server thread: accept one connection, do the handshake if TLS starts at
// once, play the script, wait for the client's close, then report done_. When no client comes
// within the limit, it goes directly to done_ and accepted_ stays 0.
void ScriptedServer::Run() {
    /* OpenSSL's socket BIO writes with write(): a client that went away
     * must give EPIPE here, not a SIGPIPE that ends the test program.  The
     * signal is thread-directed, so blocking it on this thread suffices. */
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    int fd = -1;
    uint64_t end = NowMs() + kWaitLimitMs;
    while (!Stopping() && NowMs() < end) {
        pollfd pfd{listen_, POLLIN, 0};
        if (poll(&pfd, 1, kSliceMs) == 1) {
            fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) break;
        }
    }
    if (fd >= 0) {
        accepted_.fetch_add(1);
        int one = 1;
        // Without this the kernel may hold back small writes and merge them, and the single bytes
        // of a Drip step would not go out one by one.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{0, kSliceMs * 1000};
        // Also holds for the reads OpenSSL makes on this socket, and so keeps SSL_accept and
        // SSL_read from blocking past a slice.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        timeval tvs{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tvs, sizeof tvs);

        void* ssl = nullptr;
        if (ctx_ && !lateTls_) {
            if (Handshake(fd, &ssl)) {
                if (RunScript(fd, ssl)) AwaitClientClose(fd, ssl);
            } else {
                /* The handshake failed: the client must now go away. */
                AwaitClientClose(fd, nullptr);
            }
        } else {
            if (RunScript(fd, ssl)) AwaitClientClose(fd, ssl);
        }
        if (ssl) SSL_free(static_cast<SSL*>(ssl));
        ERR_clear_error();
        // Closed before done_ is set, so that a descriptor count taken after Finish() no longer
        // contains the connection.
        close(fd);
    }
    // Setting done_ under the mutex keeps Finish from missing the notification between its test of
    // done_ and its going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    done_.store(true);
    cv_.notify_all();
}

// statReply is sent as it is, so it must bring its own CRLF. The four ReadLine steps take USER,
// PASS, STAT and QUIT, but the script does not check what the lines say.
std::vector<Step> GoodScript(const std::string& statReply) {
    return {Send("+OK scripted server ready\r\n"),
            ReadLine(),
            Send("+OK\r\n"),
            ReadLine(),
            Send("+OK logged in\r\n"),
            ReadLine(),
            Send(statReply),
            ReadLine(),
            Send("+OK bye\r\n"),
            Close()};
}

// n must not be larger than the number of replies. With n = 2 the result is reply 0, ReadLine,
// reply 1, ReadLine, tail; with n = 0 it is the tail alone.
std::vector<Step> RepliesThen(const std::vector<std::string>& replies, int n, std::vector<Step> tail) {
    std::vector<Step> s;
    for (int i = 0; i < n; i++) {
        s.push_back(Send(replies[static_cast<size_t>(i)]));
        s.push_back(ReadLine());
    }
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}

std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

namespace {

/* The entries of a /proc folder of this process. */
int Entries(const char* pszDir) {
    int n = 0;
    DIR* d = opendir(pszDir);
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

}  // namespace

int OpenFds() { return Entries("/proc/self/fd") - 1; /* the directory's own descriptor */ }

int ThreadCount() { return Entries("/proc/self/task"); }

ServerCheck CheckServer(ScriptedServer& srv, const CHECKFIELDS& pf, int msLimit) {
    ServerCheck sc{};
    // Both counts are taken while the server is up: its listening socket is in the descriptors
    // before and after and cancels out, while its thread is in the first thread count only.
    int fds = OpenFds();
    int threads = ThreadCount();
    uint64_t t0 = NowMs();
    RunBounded([&] { CheckMailboxEx(&pf, &sc.cr); }, msLimit);
    sc.ms = NowMs() - t0;
    // Has to come before the counts below, since it joins the server thread and the connection's
    // descriptor is closed by then.
    sc.serverEnded = srv.Finish();
    sc.fdsLeft = OpenFds() - fds;
    /* A joined thread can still be listed for a moment: the join returns
     * when the thread is done, a little before the kernel lets it go. */
    for (int i = 0; i < 200 && ThreadCount() > threads - 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The server's thread was counted in threads and has ended since. With 2 threads before (test
    // and server) 1 is expected now, which gives 0; a thread left by the check gives 1.
    sc.threadsLeft = ThreadCount() - (threads - 1);
    return sc;
}

CheckOutcome RunCheck(const CHECKFIELDS& pf, int msLimit) {
    CheckOutcome o;
    uint64_t t0 = NowMs();
    RunBounded([&] { o.code = CheckMailbox(&pf, &o.count); }, msLimit);
    o.ms = NowMs() - t0;
    return o;
}

// fn may refer to the caller's locals: the function returns only after the join, and on a timeout
// the whole process ends instead.
bool RunBounded(std::function<void()> fn, int msLimit) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread t([fn = std::move(fn), shared] {
        fn();
        std::lock_guard<std::mutex> lock(shared->m);
        shared->done = true;
        shared->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->m);
    if (!shared->cv.wait_for(lock, std::chrono::milliseconds(msLimit), [&] { return shared->done; })) {
        fprintf(stderr, "FATAL: the check did not end within %d ms: it hangs\n", msLimit);
        fflush(stderr);
        // Ends the process without running destructors of static objects, which the hung thread
        // could still be using.
        std::_Exit(1);
    }
    lock.unlock();
    t.join();
    return true;
}

// The lookup and connect limits stay at one second whatever the arguments are.
CHECKLIMITS ShortLimits(ULONG msReply, ULONG msCheck) {
    CHECKLIMITS pl;
    pl.msLookup = 1000;
    pl.msConnect = 1000;
    pl.msReply = msReply;
    pl.msCheck = msCheck;
    return pl;
}

}  // namespace mailtest
