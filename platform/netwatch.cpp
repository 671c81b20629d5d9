/*
 * netwatch.cpp - the netlink watch of netwatch.h.
 *
 * The thread sleeps in poll() without a time limit on the netlink socket
 * and the read end of a pipe; stopping writes to the pipe (netlink
 * sockets cannot be shut down to end a recv) and joins the thread.  A
 * resume is news too, before the network has said anything: the kernel
 * cancels a timer on the time of day that waits for a clock change when
 * the machine wakes (or the clock is set), which wakes the thread; the
 * timer is set again for the next one.  A batch that
 * overflowed the socket's buffer (ENOBUFS) may have lost news, so it
 * counts as news.
 *
 * A flood of changes (a VPN or a container host that adds and removes
 * routes by the thousand) must cost next to nothing:
 * - A socket filter in the kernel lets through only what may be news (a
 *   new route to everywhere in the main table, a new address of global
 *   scope): the thread is not woken for anything else.  IsNews still
 *   looks at what comes through.
 * - The thread takes what has come in one go, tells of it once, and then
 *   leaves the socket alone for kBatchMs, so that news arriving meanwhile
 *   is taken as the next batch, not one by one.  The window waits for two
 *   quiet seconds after news anyway.
 */
#include "platform/netwatch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace {

constexpr int kBatchMs = 500;

struct Watch {
    int s = -1;
    int stop[2] = {-1, -1}; /* the pipe that ends the thread */
    int resume = -1;        /* the timer a resume cancels, or -1 */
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

/* The kernel's half of IsNews, as a classic socket filter over the
 * message in each buffer (the kernel sends each change on its own): the
 * header's type, then a field or three of the rtmsg or ifaddrmsg.  Loads
 * of two bytes are in network order, hence the swapped types. */
bool AttachNewsFilter(int s) {
    constexpr unsigned kType = offsetof(nlmsghdr, nlmsg_type);
    constexpr unsigned kBody = NLMSG_HDRLEN;
    sock_filter code[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kType),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWROUTE), 0, 6),
        /* 2 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kBody + offsetof(rtmsg, rtm_dst_len)),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 7),
        /* 4 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kBody + offsetof(rtmsg, rtm_table)),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RT_TABLE_MAIN, 0, 5),
        /* 6 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kBody + offsetof(rtmsg, rtm_type)),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RTN_UNICAST, 4, 3),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWADDR), 0, 2),
        /* 9 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kBody + offsetof(ifaddrmsg, ifa_scope)),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RT_SCOPE_UNIVERSE, 1, 0),
        /* 11: not news */ BPF_STMT(BPF_RET | BPF_K, 0),
        /* 12: maybe news: the whole buffer */ BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

/* Sets the timer on the time of day: due in a future that never comes,
 * and cancelled by the kernel when the clock changes under it, a resume
 * included. */
bool ArmResume(int fd) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(1) << 40;
    return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0;
}

/* The timer, or -1 when there is none to be had (a resume then comes with
 * the network's news only). */
int ResumeTimer() {
    int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd >= 0 && !ArmResume(fd)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* The timer woke the thread: a change of the clock (ECANCELED), set again. */
bool TakeResume(int fd) {
    uint64_t n = 0;
    bool changed = read(fd, &n, sizeof n) < 0 && errno == ECANCELED;
    ArmResume(fd);
    return changed;
}

/* Everything the socket holds now; true when any of it is news (or may
 * have been lost), false when none is; the thread ends on false with
 * *pfGone set. */
bool TakeBatch(Watch* w, bool* pfGone) {
    alignas(nlmsghdr) char buf[16384];
    bool news = false;
    for (;;) {
        ssize_t n = recv(w->s, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return news;
        if (n < 0 && errno == ENOBUFS) {
            news = true;
            continue;
        }
        if (n <= 0) { /* shut down, or the socket is gone */
            *pfGone = true;
            return news;
        }
        if (!news && NetBatchIsNews(buf, static_cast<size_t>(n))) news = true;
    }
}

void Run(Watch* w) {
    for (;;) {
        pollfd pfd[3] = {{w->s, POLLIN, 0}, {w->stop[0], POLLIN, 0}, {w->resume, POLLIN, 0}};
        if (poll(pfd, w->resume >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (pfd[1].revents) return;
        bool gone = false;
        bool resumed = pfd[2].revents && TakeResume(w->resume);
        if (!TakeBatch(w, &gone) && !resumed) {
            if (gone) return;
            continue;
        }
        w->pfn(w->pv);
        if (gone) return;
        /* The next batch no sooner than kBatchMs from now, unless the
         * watch is stopped. */
        pollfd stop{w->stop[0], POLLIN, 0};
        while (poll(&stop, 1, kBatchMs) < 0 && errno == EINTR) {
        }
        if (stop.revents) return;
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
    if (!AttachNewsFilter(s) || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return nullptr;
    }
    auto* w = new (std::nothrow) Watch;
    if (!w) {
        close(s);
        return nullptr;
    }
    w->s = s;
    w->resume = ResumeTimer();
    w->pfn = pfn;
    w->pv = pv;
    if (pipe2(w->stop, O_CLOEXEC) != 0) {
        if (w->resume >= 0) close(w->resume);
        close(s);
        delete w;
        return nullptr;
    }
    try {
        w->thread = std::thread(Run, w);
    } catch (...) {
        close(w->stop[0]);
        close(w->stop[1]);
        if (w->resume >= 0) close(w->resume);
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
    if (w->resume >= 0) close(w->resume);
    close(w->s);
    delete w;
}
