/*
 * test_status.cpp - the status vocabulary every part shares: the E line
 * that --check prints and the tooltip shows, and UM_MAILSTATUS packed by
 * the poll, the push link and the mail button and unpacked by the window.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <string>

#include "common/status.h"

namespace {

TEST(StatusLine, ForTheCheckAndForTheTooltip) {
    const struct {
        ULONG code;
        const char* words;
        BOOL capital;
        ULONG cb;
        const char* line;
    } cases[] = {
        {ST_PASS_REJECTED, "", FALSE, 64, "E5 password rejected"},
        {ST_PASS_REJECTED, "", TRUE, 64, "E5 Password rejected"},
        {ST_PASS_REJECTED, "[IN-USE] Mailbox in use", TRUE, 64, "E5 Password rejected: [IN-USE] Mailbox in use"},
        {ST_COMMAND_FAILED, "no token", FALSE, 64, "E10 password command failed: no token"},
        {ST_COMMAND_FAILED, "", TRUE, 64, "E10 Password command failed"},
        {ST_PASS_REJECTED, nullptr, FALSE, 64, "E5 password rejected"},
        {ST_PASS_REJECTED, "", TRUE, 4, "E5 "},  /* cut and ended */
        {ST_PASS_REJECTED, "", TRUE, 5, "E5 P"}, /* capitalised where it fits */
        {77, "", FALSE, 64, "E77 unknown status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string buf(c.cb + 1, '\x7f');
        StatusLine(buf.data(), c.cb, c.code, c.words, c.capital);
        EXPECT_EQ(buf[c.cb], '\x7f') << "written beyond the buffer";
        EXPECT_STREQ(buf.c_str(), c.line);
    }
}

TEST(MailStatus, WhatIsPackedIsUnpacked) {
    const struct {
        ULONG count, code, poll;
    } cases[] = {
        {0, ST_OK, 1},
        {42, ST_OK, 65535},
        {0xFFFFFFFFu, ST_OK, 300}, /* the whole count travels */
        {0, ST_PASS_REJECTED, POLL_NONE},
        {0, ST_NOT_A_PROGRAM, POLL_NONE},
        {7, ST_OK, POLL_PUSH},
        {0, ST_COMMAND_FAILED, POLL_PUSH},
        {0, ST_COMMAND_FAILED, 12345},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " " + std::to_string(c.code) + " " + std::to_string(c.poll));
        ULONG count = 1, code = 1, poll = 1;
        UnpackMailStatus(MailStatusMp1(c.count), MailStatusMp2(c.code, c.poll), &count, &code, &poll);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(poll, c.poll);
    }
}

}  // namespace
