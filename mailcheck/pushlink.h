/*
 * pushlink.h - what the push link's thread (push.cpp) and the window's
 * side of it (pushctl.cpp) share: the link and the window's asks.
 */
#ifndef XMEL_PUSHLINK_H
#define XMEL_PUSHLINK_H

#include <atomic>
#include <mutex>

#include "mailcheck/push.h"
#include "platform/os2def.h"
#include "platform/sockets.h"

/* What the window asks of the link, gathered until the link takes them. */
#define PUSH_ASK_COUNT 0x01u   /* count now */
#define PUSH_ASK_REISSUE 0x02u /* DONE and IDLE again */
#define PUSH_ASK_CONNECT 0x04u /* the wait after a loss is over: try again */
#define PUSH_ASK_REBUILD 0x08u /* tear the connection down and build it again now */
#define PUSH_ASK_STOP 0x10u    /* end the link */

struct PUSHLINK {
    std::mutex mtx; /* over flAsks and sActive */
    ULONG flAsks;
    int sActive; /* the open connection's socket, -1 when none */
    std::atomic<ULONG> cConnections;
    SOCKWAKE wake;
    HWND hwnd;
    void* pThread;
};

/* The link's thread; pv the PUSHLINK, which outlives it. */
void PushTask(void* pv);
/* The asks so far, taken (and the wake event drained). */
ULONG PushTakeAsks(PUSHLINK* pl);

#endif
