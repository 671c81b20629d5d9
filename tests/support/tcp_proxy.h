/*
 * tcp_proxy.h - a TCP proxy of the tests' own on loopback: it takes each
 * connection on its port and joins it to a new connection to the target
 * port, in both directions, on one thread.
 *
 * It stands between a client and a server as a NAT box does: Freeze()
 * stops it forwarding anything on the connections it holds, without
 * closing them (the client's kernel still sees a live peer), as a NAT
 * box that forgot a mapping does; new connections after that are joined
 * as before.  The target can change between connections, so that a
 * client that reconnects to the same port meets the next scripted server.
 */
#ifndef XMEL_TEST_TCP_PROXY_H
#define XMEL_TEST_TCP_PROXY_H

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os2def.h"

namespace xmeltest {

class TcpProxy {
public:
    explicit TcpProxy(USHORT targetPort);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    bool Listening() const { return listen_ >= 0; }
    USHORT Port() const { return port_; }
    /* Where the next connections go. */
    void SetTarget(USHORT port) { target_.store(port); }
    /* Stops forwarding on every connection held now; they stay open. */
    void Freeze();
    /* Connections taken so far, and those whose client end is still open. */
    int Accepted() const { return accepted_.load(); }
    int Open();

private:
    struct Pair {
        int client;
        int server;
        bool frozen;
    };
    void Run();
    int listen_ = -1;
    USHORT port_ = 0;
    std::atomic<USHORT> target_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<Pair> pairs_;
    std::thread thread_;
};

}  // namespace xmeltest

#endif
