/*
 * tls.cpp - POP3 over TLS with OpenSSL for SOCKSTREAM.
 *
 * Choices, and why:
 * - The socket stays non-blocking and every wait is a poll() up to the
 *   caller's deadline, as for plain streams; OpenSSL's "want read/write"
 *   answers tell which way to wait.  SSL_read is always asked first, so
 *   bytes that OpenSSL already holds are handed out before anything waits
 *   on the socket and a reply split over TLS records never stalls.
 * - OpenSSL talks to the socket through a small BIO of our own that sends
 *   with MSG_NOSIGNAL: the stock socket BIO writes with write(), which
 *   raises SIGPIPE on a closed peer, and ignoring SIGPIPE process-wide
 *   would leak into the mail program that xMEL starts.
 * - One context for the process, made on the first handshake and made
 *   anew when it is a day old or when SSL_CERT_FILE or SSL_CERT_DIR
 *   changed: the trusted roots are read once per context, so a changed
 *   trust store is seen within a day.  The roots come on demand from the
 *   hashed directory (SSL_CERT_DIR, else OpenSSL's default one): only the
 *   few certificates a check needs are ever decoded.  The bundle file is
 *   read whole only when SSL_CERT_FILE names one or the directory holds
 *   no hashed names.
 * - One TLS 1.3 session kept for the next check, for the host name, the
 *   address, the port and the pinned certificate it was made with, and
 *   for nothing else: a check
 *   of another server, or of the same server under other settings, drops
 *   it, and a new context drops it too.  A kept session is used once
 *   (the server hands out new tickets on every connection).
 * - Between checks the process gives back what it can without losing the
 *   context: when the last session ends, OpenSSL's state for that thread
 *   is freed, the heap's free pages go back to the system (malloc_trim),
 *   and the pages of OpenSSL's code and
 *   constants leave the process's resident set (MADV_DONTNEED on the
 *   libraries' read-only segments).  Those pages stay in the page cache,
 *   shared with every other program, and the next check maps them again
 *   as it touches them; the writable segments are left alone.
 * - No fallback of any kind: a failed handshake or check ends the session
 *   before a single byte of the conversation is sent.
 */
#include "platform/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/residency.h"
#include "platform/sockets.h"

namespace {

struct Session {
    int s = -1;
    SSL_CTX* ctx = nullptr; /* a reference of its own to the shared context */
    SSL* ssl = nullptr;
    bool sound = false; /* handshake done and no fatal error since */
    std::string peer;   /* host name, address and port (PeerKey) */
};

constexpr uint64_t kContextLifeMs = 24ull * 60 * 60 * 1000;

/* The context and the kept session, shared by all checks.  Never freed:
 * a check still running when the program ends goes with the process. */
struct Shared {
    std::mutex mutex;
    SSL_CTX* ctx = nullptr;
    uint64_t msBorn = 0;
    std::string trust; /* SSL_CERT_FILE and SSL_CERT_DIR as the context read them */
    SSL_SESSION* kept = nullptr;
    std::string keptPeer;
};

Shared& Cache() {
    static Shared* shared = new Shared;
    return *shared;
}

std::atomic<uint64_t (*)(void)> g_testClock{nullptr};

/* The age of a context counts suspended time too: a day is a day of the
 * calendar, not of the machine being awake. */
uint64_t AgeClockMs() {
    if (uint64_t(*pfn)(void) = g_testClock.load()) return pfn();
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int BioWrite(BIO* bio, const char* data, int len) {
    auto* session = static_cast<Session*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = send(session->s, data, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int BioRead(BIO* bio, char* data, int len) {
    auto* session = static_cast<Session*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = recv(session->s, data, static_cast<size_t>(len), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

long BioCtrl(BIO*, int cmd, long, void*) {
    /* Flushing is a no-op: every write goes straight to the socket. */
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* SocketMethod() {
    static std::once_flag once;
    static BIO_METHOD* method = nullptr;
    std::call_once(once, [] {
        /* Background checks still running when the program ends go with
         * the process; OpenSSL must not free its state under them from an
         * exit handler.  The process's end frees it anyway. */
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "xmel socket");
        if (!m) return;
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
        method = m;
    });
    return method;
}

/* 1 when the socket is ready the way OpenSSL asked for, 0 at the
 * deadline, -1 on another answer of SSL_get_error. */
int WaitFor(int s, int sslError, uint64_t msDeadline) {
    short events;
    if (sslError == SSL_ERROR_WANT_READ)
        events = POLLIN;
    else if (sslError == SSL_ERROR_WANT_WRITE)
        events = POLLOUT;
    else
        return -1;
    for (;;) {
        uint64_t now = sock_clock_ms();
        int left = now >= msDeadline ? 0 : static_cast<int>(std::min<uint64_t>(msDeadline - now, 1u << 30));
        pollfd pfd{s, events, 0};
        int rc = poll(&pfd, 1, left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        return rc == 0 ? 0 : 1;
    }
}

std::atomic<int> g_sessions{0}; /* sessions alive */

/* On the thread of the last session to end: its own OpenSSL state (the
 * random generators and the error queue, made again on its next use),
 * the heap's free pages, then the code pages. */
void ReleaseIdleMemory() {
    OPENSSL_thread_stop();
    malloc_trim(0);
    platform::DropCodePages(
        [](const char* name) { return strncmp(name, "libcrypto.so", 12) == 0 || strncmp(name, "libssl.so", 9) == 0; });
}

void FreeSession(Session* session) {
    if (session->ssl) SSL_free(session->ssl); /* frees the BIO too */
    if (session->ctx) SSL_CTX_free(session->ctx);
    ERR_clear_error();
    delete session;
    if (g_sessions.fetch_sub(1) == 1) ReleaseIdleMemory();
}

/* Whether one of the folders (a list with ':' as OpenSSL takes it) holds
 * a certificate under its hashed name, such as 9d04f354.0. */
bool HasHashedNames(const char* pszDirs) {
    std::string dirs(pszDirs);
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        at = end + 1;
        DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
        if (!d) continue;
        bool found = false;
        while (dirent* e = readdir(d)) {
            const char* n = e->d_name;
            size_t hex = strspn(n, "0123456789abcdef");
            if (hex == 8 && n[8] == '.' && n[9] && strspn(n + 9, "0123456789") == strlen(n + 9)) {
                found = true;
                break;
            }
        }
        closedir(d);
        if (found) return true;
    }
    return false;
}

/* The trust settings of the environment, as OpenSSL reads them. */
std::string TrustSettings() {
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    const char* dir = secure_getenv(X509_get_default_cert_dir_env());
    return std::string(file ? "F" : "-") + (file ? file : "") + '\n' + (dir ? "D" : "-") + (dir ? dir : "");
}

/* The trusted roots: the hashed directory, looked in only for the
 * issuers a check meets; the bundle file, read whole, where it is named
 * or where the directory has no hashed names.  As with OpenSSL's default
 * paths, a missing file or folder is no error: nothing is trusted then. */
bool LoadRoots(SSL_CTX* ctx) {
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    const char* dir = secure_getenv(X509_get_default_cert_dir_env());
    if (!dir) dir = X509_get_default_cert_dir();
    bool hashed = HasHashedNames(dir);
    if (hashed && SSL_CTX_load_verify_dir(ctx, dir) != 1) return false;
    if (file || !hashed) SSL_CTX_load_verify_file(ctx, file ? file : X509_get_default_cert_file());
    ERR_clear_error();
    return true;
}

/* OpenSSL's word that a new session ticket came: a TLS 1.3 session of a
 * checked peer, on the current context, is kept for that peer (1: the
 * reference is ours now). */
int KeepSession(SSL* ssl, SSL_SESSION* sess) {
    auto* session = static_cast<Session*>(BIO_get_data(SSL_get_rbio(ssl)));
    if (!session || !session->sound || SSL_SESSION_get_protocol_version(sess) != TLS1_3_VERSION ||
        !SSL_SESSION_is_resumable(sess))
        return 0;
    Shared& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (SSL_get_SSL_CTX(ssl) != c.ctx) return 0;
    if (c.kept) SSL_SESSION_free(c.kept);
    c.kept = sess;
    c.keptPeer = session->peer;
    return 1;
}

SSL_CTX* MakeContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || !LoadRoots(ctx)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, KeepSession);
    return ctx;
}

/* The shared context, with a reference for the caller, and the kept
 * session for this peer (the caller's to free), which leaves the cache:
 * a ticket is used once.  A kept session of another peer is dropped. */
SSL_CTX* AcquireContext(const std::string& peer, SSL_SESSION** pkept) {
    *pkept = nullptr;
    Shared& c = Cache();
    std::string trust = TrustSettings();
    std::lock_guard<std::mutex> lock(c.mutex);
    uint64_t now = AgeClockMs();
    if (!c.ctx || trust != c.trust || now - c.msBorn >= kContextLifeMs) {
        SSL_CTX* ctx = MakeContext();
        if (!ctx) return nullptr;
        SSL_CTX_free(c.ctx);
        SSL_SESSION_free(c.kept);
        c.ctx = ctx;
        c.msBorn = now;
        c.trust = trust;
        c.kept = nullptr;
    }
    if (c.kept && c.keptPeer == peer) *pkept = c.kept;
    if (c.kept && c.keptPeer != peer) SSL_SESSION_free(c.kept);
    c.kept = nullptr;
    SSL_CTX_up_ref(c.ctx);
    return c.ctx;
}

/* The peer a session is kept for: the name checked (empty for an
 * address), the address, the port, and the pinned certificate (empty for
 * the roots and the name check): a resumed session is not checked again,
 * so a session that one way of checking accepted never serves the other. */
std::string PeerKey(PCSZ pszHostName, const sockaddr* psaPeer, PCSZ pszPin) {
    char addr[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (psaPeer->sa_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, psaPeer, sizeof sin);
        inet_ntop(AF_INET, &sin.sin_addr, addr, sizeof addr);
        port = ntohs(sin.sin_port);
    } else if (psaPeer->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, psaPeer, sizeof sin6);
        inet_ntop(AF_INET6, &sin6.sin6_addr, addr, sizeof addr);
        port = ntohs(sin6.sin6_port);
    }
    return std::string(pszHostName ? pszHostName : "") + '\n' + addr + '\n' + std::to_string(port) + '\n' +
           (pszPin ? pszPin : "");
}

bool SetPeerCheck(SSL* ssl, PCSZ pszHostName, const sockaddr* psaPeer) {
    if (pszHostName) {
        /* Only the subject alternative names count, as in browsers and curl:
         * a common name that matches is not enough. */
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        return SSL_set1_host(ssl, pszHostName) == 1 && SSL_set_tlsext_host_name(ssl, pszHostName) == 1;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (psaPeer->sa_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, psaPeer, sizeof sin);
        return X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(&sin.sin_addr), 4) == 1;
    }
    if (psaPeer->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, psaPeer, sizeof sin6);
        return X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(&sin6.sin6_addr), 16) == 1;
    }
    return false;
}

/* Under a pin every certificate passes the handshake's own check. */
int AcceptForPin(int, X509_STORE_CTX*) { return 1; }

std::string Hex(const unsigned char* pb, unsigned cb) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < cb; i++) s += {digits[pb[i] >> 4], digits[pb[i] & 15]};
    return s;
}

/* "sha256:" and the hex of the certificate's or its public key's digest. */
std::string Fingerprint(const X509* cert, bool key) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned cb = 0;
    int ok = key ? X509_pubkey_digest(cert, EVP_sha256(), md, &cb) : X509_digest(cert, EVP_sha256(), md, &cb);
    return ok == 1 ? "sha256:" + Hex(md, cb) : "";
}

bool PinMatches(const X509* cert, PCSZ pszPin) {
    if (!cert) return false;
    if (std::strcmp(pszPin, "*") == 0) return true;
    return strcasecmp(Fingerprint(cert, false).c_str(), pszPin) == 0 ||
           strcasecmp(Fingerprint(cert, true).c_str(), pszPin) == 0;
}

std::string NameText(const X509_NAME* name) {
    std::string s;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return s;
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    if (n > 0) s.assign(p, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
}

std::string TimeText(const ASN1_TIME* t) {
    struct tm tm;
    char sz[32];
    if (ASN1_TIME_to_tm(t, &tm) != 1 || strftime(sz, sizeof sz, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return "?";
    return sz;
}

}  // namespace

namespace tls {

bool Describe(void* pv, char* pszText, size_t cb) {
    auto* session = static_cast<Session*>(pv);
    const X509* cert = session->ssl ? SSL_get0_peer_certificate(session->ssl) : nullptr;
    if (!cert || cb == 0) return false;
    std::string s = "subject: " + NameText(X509_get_subject_name(cert)) +
                    "\nissuer: " + NameText(X509_get_issuer_name(cert)) +
                    "\nvalid from: " + TimeText(X509_get0_notBefore(cert)) +
                    "\nvalid until: " + TimeText(X509_get0_notAfter(cert)) +
                    "\ncertificate: " + Fingerprint(cert, false) + "\npublic key: " + Fingerprint(cert, true) + "\n";
    std::snprintf(pszText, cb, "%s", s.c_str());
    return true;
}

void* Connect(int s, PCSZ pszHostName, const sockaddr* psaPeer, uint64_t msDeadline) {
    return ConnectPinned(s, pszHostName, psaPeer, msDeadline, nullptr);
}

void* ConnectPinned(int s, PCSZ pszHostName, const sockaddr* psaPeer, uint64_t msDeadline, PCSZ pszPin) {
    BIO_METHOD* method = SocketMethod();
    if (!method) return nullptr;
    ERR_clear_error();

    auto* session = new (std::nothrow) Session;
    if (!session) return nullptr;
    g_sessions.fetch_add(1);
    session->s = s;
    session->peer = PeerKey(pszHostName, psaPeer, pszPin);
    SSL_SESSION* kept = nullptr;
    session->ctx = AcquireContext(session->peer, &kept);
    if (!session->ctx) {
        FreeSession(session);
        return nullptr;
    }

    session->ssl = SSL_new(session->ctx);
    BIO* bio = session->ssl ? BIO_new(method) : nullptr;
    if (kept && bio) SSL_set_session(session->ssl, kept);
    SSL_SESSION_free(kept);
    if (!bio) {
        FreeSession(session);
        return nullptr;
    }
    BIO_set_data(bio, session);
    BIO_set_init(bio, 1);
    SSL_set_bio(session->ssl, bio, bio);
    SSL_set_connect_state(session->ssl);
    if (pszPin) {
        /* The pin stands in for the roots and the name: the handshake
         * takes any certificate, and the pin is compared after it. */
        SSL_set_verify(session->ssl, SSL_VERIFY_PEER, AcceptForPin);
        if (pszHostName && SSL_set_tlsext_host_name(session->ssl, pszHostName) != 1) {
            FreeSession(session);
            return nullptr;
        }
    } else if (!SetPeerCheck(session->ssl, pszHostName, psaPeer)) {
        FreeSession(session);
        return nullptr;
    }

    for (;;) {
        ERR_clear_error();
        int rc = SSL_do_handshake(session->ssl);
        if (rc == 1) break;
        if (WaitFor(s, SSL_get_error(session->ssl, rc), msDeadline) != 1) {
            FreeSession(session);
            return nullptr;
        }
    }
    /* SSL_VERIFY_PEER already failed the handshake on a bad certificate;
     * this makes sure a certificate was there and checked at all. */
    bool checked = pszPin ? PinMatches(SSL_get0_peer_certificate(session->ssl), pszPin)
                          : SSL_get_verify_result(session->ssl) == X509_V_OK && SSL_get0_peer_certificate(session->ssl);
    if (!checked) {
        FreeSession(session);
        return nullptr;
    }
    session->sound = true;
    return session;
}

int Send(void* pv, const void* data, size_t cb, uint64_t msDeadline) {
    auto* session = static_cast<Session*>(pv);
    if (!session->sound) return -1;
    if (cb == 0) return 0;
    for (;;) {
        ERR_clear_error();
        size_t written = 0;
        int rc = SSL_write_ex(session->ssl, data, cb, &written);
        if (rc == 1) return 0; /* whole: partial writes are not enabled */
        int err = SSL_get_error(session->ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) session->sound = false;
        if (WaitFor(session->s, err, msDeadline) != 1) return -1;
    }
}

long Recv(void* pv, void* data, size_t cb, uint64_t msDeadline) {
    auto* session = static_cast<Session*>(pv);
    if (!session->sound) return SOCK_ERROR;
    for (;;) {
        ERR_clear_error();
        size_t got = 0;
        int rc = SSL_read_ex(session->ssl, data, cb, &got);
        if (rc == 1) return static_cast<long>(got);
        int err = SSL_get_error(session->ssl, rc);
        if (err == SSL_ERROR_ZERO_RETURN) return SOCK_CLOSED;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            session->sound = false;
            return SOCK_ERROR;
        }
        int ready = WaitFor(session->s, err, msDeadline);
        if (ready == 0) return SOCK_TIMED_OUT;
        if (ready < 0) return SOCK_ERROR;
    }
}

bool Pending(void* pv) {
    auto* session = static_cast<Session*>(pv);
    return session->sound && (SSL_pending(session->ssl) > 0 || SSL_has_pending(session->ssl) == 1);
}

void SetTestClock(uint64_t (*pfnMs)(void)) { g_testClock.store(pfnMs); }

void Close(void* pv) {
    auto* session = static_cast<Session*>(pv);
    if (session->sound) {
        /* One try at the closing alert; the answer is not awaited. */
        ERR_clear_error();
        SSL_shutdown(session->ssl);
    }
    FreeSession(session);
}

}  // namespace tls
