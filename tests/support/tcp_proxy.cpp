/*
 * tcp_proxy.cpp - the proxy of tcp_proxy.h.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xmeltest {

namespace {

// The constructor binds a listening socket on loopback and starts one thread in Run, which polls,
// moves bytes between the two sockets of each pair and accepts new clients. While that thread
// runs, pairs_ is read and changed only under mutex_, since Freeze and Open are called from
// outside it; the target port, the stop flag and the count are atomics instead. Pairs are appended
// and never erased, and their descriptors stay open until the destructor has joined the thread.
int ConnectLoopback(USHORT port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        close(s);
        return -1;
    }
    return s;
}

/* Moves what is there from one end to the other; false when that end is
 * closed or broken. */
bool Pump(int from, int to) {
    char buf[16384];
    ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    // Nothing to read yet, or an interrupted call, does not end the connection: the pair is kept
    // for the next poll.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // send may take only a part: with 16384 bytes read and 10000 taken, the next turn sends the
    // other 6384. MSG_NOSIGNAL makes a write to a closed peer an error instead of a SIGPIPE that
    // would end the test program.
    for (ssize_t off = 0; off < n;) {
        ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += w;
    }
    return true;
}

}  // namespace

TcpProxy::TcpProxy(USHORT targetPort) : target_(targetPort) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // sin_port is still 0, so bind picks a free port and getsockname writes it back into sin. On a
    // failure listen_ stays -1 and no thread starts.
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        close(s);
        return;
    }
    port_ = ntohs(sin.sin_port);
    listen_ = s;
    // The thread starts last because Run reads listen_ without the lock.
    thread_ = std::thread(&TcpProxy::Run, this);
}

TcpProxy::~TcpProxy() {
    stop_.store(true);
    // The join comes before the closes, as Run uses these descriptors until it returns; its 20 ms
    // poll timeout lets it see stop_.
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
    for (const Pair& p : pairs_) {
        close(p.client);
        close(p.server);
    }
}

void TcpProxy::Freeze() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Pair& p : pairs_) p.frozen = true;
}

int TcpProxy::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Pair& p : pairs_) {
        /* A frozen pair is still watched for its client's close. */
        pollfd pfd{p.client, POLLRDHUP, 0};
        if (poll(&pfd, 1, 0) == 0) ++n;
    }
    return n;
}

void TcpProxy::Run() {
    while (!stop_.load()) {
        std::vector<pollfd> pfds{{listen_, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Pair& p : pairs_) {
                pfds.push_back({p.client, static_cast<short>(p.frozen ? 0 : POLLIN), 0});
                pfds.push_back({p.server, static_cast<short>(p.frozen ? 0 : POLLIN), 0});
            }
        }
        if (poll(pfds.data(), pfds.size(), 20) <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock was free during the poll, so frozen is tested again below. Entry 0 is the
        // listener and pair i has entries 1 + 2i and 2 + 2i: pair 1 has 3 and 4.
        for (size_t i = 0; i < pairs_.size() && 1 + 2 * i + 1 < pfds.size(); ++i) {
            Pair& p = pairs_[i];
            if (p.frozen || p.client < 0) continue;
            bool ok = true;
            if (pfds[1 + 2 * i].revents) ok = Pump(p.client, p.server);
            if (ok && pfds[2 + 2 * i].revents) ok = Pump(p.server, p.client);
            if (!ok) {
                /* One end went: the other is told by a close, as a proxy does. */
                shutdown(p.client, SHUT_RDWR);
                shutdown(p.server, SHUT_RDWR);
                p.frozen = true;
            }
        }
        if (pfds[0].revents & POLLIN) {
            int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The target is read at each accept, so SetTarget leaves joined pairs where they are.
            int s = ConnectLoopback(target_.load());
            if (s < 0) {
                close(c); /* nothing behind: the client sees a close */
                continue;
            }
            accepted_.fetch_add(1);
            pairs_.push_back({c, s, false});
        }
    }
}

}  // namespace xmeltest
