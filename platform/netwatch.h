/*
 * netwatch.h - news of the network from the kernel: a new default route
 * or a new global address, the moments when a machine has just joined a
 * network (a resume, another Wi-Fi, a cable plugged in).
 *
 * One netlink socket (route and address groups, IPv4 and IPv6), read by a
 * thread of its own that sleeps in recv: nothing polls, and an idle
 * machine costs nothing.  A resume (or a change of the system clock) is
 * news of its own, told at once, before the network comes back.  Removals and changes of routes other than the
 * default, and addresses of link or host scope, are no news, and a filter
 * in the kernel keeps them from waking the thread at all.  The watch
 * belongs to the network namespace of the thread that starts it.
 *
 * Threads: start and stop from any one thread; the callback runs on the
 * watcher's thread, once for all the news that came at once and at most
 * twice a second, and must be short (post a message).
 */
#ifndef XMEL_NETWATCH_H
#define XMEL_NETWATCH_H

#include <cstddef>

#include "os2def.h"

typedef void (*PFNNETNEWS)(void* pv);

/* The watch, or NULL when the socket cannot be had (then there is simply
 * no news). */
void* NetWatchStart(PFNNETNEWS pfn, void* pv);
/* Ends the watch and its thread (waits for it); NULL is nothing. */
void NetWatchStop(void* watch);

/* Whether one received netlink batch (cb bytes) holds news. */
BOOL NetBatchIsNews(const void* pv, size_t cb);

#endif
