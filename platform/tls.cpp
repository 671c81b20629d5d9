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
 * - A context per session: the trusted roots are read anew for each check
 *   (a root store changed on disk applies at the next poll), and nothing
 *   of OpenSSL's stays in memory between checks beyond its library state.
 * - No fallback of any kind: a failed handshake or check ends the session
 *   before a single byte of the conversation is sent.
 */
#include "platform/tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/sockets.h"

namespace {

struct Session {
    int s = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    bool sound = false; /* handshake done and no fatal error since */
};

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

void FreeSession(Session* session) {
    if (session->ssl) SSL_free(session->ssl); /* frees the BIO too */
    if (session->ctx) SSL_CTX_free(session->ctx);
    ERR_clear_error();
    delete session;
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

}  // namespace

namespace tls {

void* Connect(int s, PCSZ pszHostName, const sockaddr* psaPeer, uint64_t msDeadline) {
    BIO_METHOD* method = SocketMethod();
    if (!method) return nullptr;
    ERR_clear_error();

    auto* session = new (std::nothrow) Session;
    if (!session) return nullptr;
    session->s = s;
    session->ctx = SSL_CTX_new(TLS_client_method());
    if (!session->ctx || SSL_CTX_set_min_proto_version(session->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(session->ctx) != 1) {
        FreeSession(session);
        return nullptr;
    }
    SSL_CTX_set_verify(session->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(session->ctx, SSL_OP_NO_RENEGOTIATION);

    session->ssl = SSL_new(session->ctx);
    BIO* bio = session->ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        FreeSession(session);
        return nullptr;
    }
    BIO_set_data(bio, session);
    BIO_set_init(bio, 1);
    SSL_set_bio(session->ssl, bio, bio);
    SSL_set_connect_state(session->ssl);
    if (!SetPeerCheck(session->ssl, pszHostName, psaPeer)) {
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
    if (SSL_get_verify_result(session->ssl) != X509_V_OK || !SSL_get0_peer_certificate(session->ssl)) {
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
