/*
 * server_check.h - the expectations every check of a scripted server
 * shares: the server listened and ended, and the check left no
 * descriptor and no thread behind.
 */
#ifndef XMEL_TEST_SERVER_CHECK_H
#define XMEL_TEST_SERVER_CHECK_H

#include <gtest/gtest.h>

#include "support/pop3_server.h"

namespace pop3test {

inline ServerCheck ExpectNothingLeft(const ScriptedServer& srv, ServerCheck sc) {
    EXPECT_TRUE(srv.Listening());
    EXPECT_TRUE(sc.serverEnded) << "the server did not end";
    EXPECT_EQ(sc.fdsLeft, 0) << "a descriptor was left open";
    EXPECT_EQ(sc.threadsLeft, 0) << "a thread besides the server's was left behind";
    return sc;
}

/* The code, count and time of a check. */
inline CheckOutcome Outcome(const ServerCheck& sc) {
    CheckOutcome o;
    o.code = sc.cr.ulCode;
    o.count = sc.cr.ulCount;
    o.ms = sc.ms;
    return o;
}

}  // namespace pop3test

#endif
