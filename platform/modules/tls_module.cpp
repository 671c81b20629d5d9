/*
 * tls_module.cpp - the entry of the TLS module (libxmeltls.so): the table
 * of tls.h's calls, and the one socket-layer helper tls.cpp uses.
 */
#include <time.h>

#include "platform/modules.h"
#include "platform/sockets.h"
#include "platform/tls.h"

uint64_t sock_clock_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

extern "C" __attribute__((visibility("default"))) const XMELTLSAPI* xmelTlsApi(void) {
    static const XMELTLSAPI api = {tls::Connect,      tls::Send,    tls::Recv,          tls::Close,
                                   tls::SetTestClock, tls::Pending, tls::ConnectPinned, tls::Describe};
    return &api;
}
