/*
 * netwatch.cpp - the netlink watch of netwatch.h.
 *
 * The thread sleeps in poll() without a time limit on the netlink socket
 * and the read end of a pipe; stopping writes to the pipe (netlink
 * sockets cannot be shut down to end a recv) and joins the thread.  A batch that
 * overflowed the socket's buffer (ENOBUFS) may have lost news, so it
 * counts as news.
 */
#include "platform/netwatch.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace {

struct Watch {
    int s = -1;
    int stop[2] = {-1, -1}; /* the pipe that ends the thread */
    PFNNETNEWS pfn = nullptr;
    void* pv = nullptr;
    std::thread thread;
};

bool IsNews(const nlmsghdr* nh) {
    if (nh->nlmsg_type == RTM_NEWROUTE && nh->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
        return rt->rtm_dst_len == 0 && rt->rtm_table == RT_TABLE_MAIN && rt->rtm_type == RTN_UNICAST;
    }
    if (nh->nlmsg_type == RTM_NEWADDR && nh->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
        return ifa->ifa_scope == RT_SCOPE_UNIVERSE;
    }
    return false;
}

void Run(Watch* w) {
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        pollfd pfd[2] = {{w->s, POLLIN, 0}, {w->stop[0], POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (pfd[1].revents) return;
        ssize_t n = recv(w->s, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            w->pfn(w->pv);
            continue;
        }
        if (n <= 0) return; /* shut down, or the socket is gone */
        if (NetBatchIsNews(buf, static_cast<size_t>(n))) w->pfn(w->pv);
    }
}

}  // namespace

BOOL NetBatchIsNews(const void* pv, size_t cb) {
    /* The netlink macros walk a mutable length; the batch itself is only
     * read. */
    unsigned int len = static_cast<unsigned int>(cb);
    for (auto* nh = static_cast<const nlmsghdr*>(pv); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
        if (IsNews(nh)) return TRUE;
    }
    return FALSE;
}

void* NetWatchStart(PFNNETNEWS pfn, void* pv) {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return nullptr;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return nullptr;
    }
    auto* w = new (std::nothrow) Watch;
    if (!w) {
        close(s);
        return nullptr;
    }
    w->s = s;
    w->pfn = pfn;
    w->pv = pv;
    if (pipe2(w->stop, O_CLOEXEC) != 0) {
        close(s);
        delete w;
        return nullptr;
    }
    try {
        w->thread = std::thread(Run, w);
    } catch (...) {
        close(w->stop[0]);
        close(w->stop[1]);
        close(s);
        delete w;
        return nullptr;
    }
    return w;
}

void NetWatchStop(void* watch) {
    auto* w = static_cast<Watch*>(watch);
    if (!w) return;
    char c = 0;
    while (write(w->stop[1], &c, 1) < 0 && errno == EINTR) {
    }
    if (w->thread.joinable()) w->thread.join();
    close(w->stop[0]);
    close(w->stop[1]);
    close(w->s);
    delete w;
}
