/*
 * test_imap_parse.cpp - the pieces of the IMAP check that need no
 * server: which protocol a Server field and port speak, where a response
 * ends (lines, literals, caps), and the unseen count of a STATUS
 * response.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <string>

#include "mailcheck/check.h"
#include "mailcheck/imap.h"

namespace {

// Runs tables of input through the server-independent parts of the mail check and compares the
// results. MailProtocol turns a Server field and a port into a protocol and a host.
// ImapResponseLength looks at the bytes held so far and tells how long the first response is, or
// that it needs more or breaks a cap. ImapStatusUnseen then takes one whole response and reads the
// count from it. The cases share no state, so rows can be added in any order.
struct ProtocolCase {
    const char* server;
    USHORT port;
    ULONG proto;
    const char* host;
};

TEST(ImapProtocol, SchemeOverridesThePortAndThePortDecidesWithoutOne) {
    const ProtocolCase cases[] = {
        {"mail.example.org", 993, PROTO_IMAPS, "mail.example.org"},
        {"mail.example.org", 143, PROTO_IMAP, "mail.example.org"},
        {"mail.example.org", 995, PROTO_POP3S, "mail.example.org"},
        {"mail.example.org", 110, PROTO_POP3, "mail.example.org"},
        {"mail.example.org", 1143, PROTO_POP3, "mail.example.org"},
        {"imap://127.0.0.1", 1143, PROTO_IMAP, "127.0.0.1"},
        {"IMAPS://mail.example.org", 110, PROTO_IMAPS, "mail.example.org"},
        {"pop3://mail.example.org", 993, PROTO_POP3, "mail.example.org"},
        {"pop3s://mail.example.org", 1995, PROTO_POP3S, "mail.example.org"},
        {"imap://", 143, PROTO_IMAP, ""},
        /* Not a scheme this knows: the whole text is the host, as before. */
        {"imap:/mail.example.org", 143, PROTO_IMAP, "imap:/mail.example.org"},
        {"smtp://mail.example.org", 110, PROTO_POP3, "smtp://mail.example.org"},
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " port " + std::to_string(c.port));
        // Starts as null so that a call which sets no host fails the comparison below, even in the
        // row that expects an empty host.
        PCSZ pszHost = nullptr;
        EXPECT_EQ(MailProtocol(c.server, c.port, &pszHost), c.proto);
        EXPECT_STREQ(pszHost, c.host);
    }
}

struct LengthCase {
    const char* name;
    // May hold more than one response: in "* OK ready\r\nnext" the length is 12, and the four
    // bytes of "next" belong to what follows.
    std::string held;
    LONG length; /* 0 more needed, -1 over a cap */
};

TEST(ImapReader, ResponseEndsAtTheLineEndBehindItsLiterals) {
    const std::string longLine = "* OK " + std::string(1016, 'x') + "\r\n"; /* 1023 bytes */
    // A literal's bytes are counted, not searched for a line end: "* X {1}\r\n" is 9 bytes, "a
    // {2}\r\n" brings it to 16, "bc\r\n" to 20. The two huge sizes guard the arithmetic:
    // 2147483648 does not fit a signed 32-bit number, and 184467440737095516160 is ten times 2^64,
    // so a wrapped 64-bit value would be 0 and pass for an empty literal.
    const LengthCase cases[] = {
        {"line", "* OK ready\r\nnext", 12},
        {"bare LF", "* OK ready\nnext", 11},
        {"partial", "* OK rea", 0},
        {"empty", "", 0},
        {"literal and its line", "* STATUS {5}\r\nINBOX (UNSEEN 2)\r\nx", 32},
        {"literal not all here", "* STATUS {5}\r\nINB", 0},
        {"literal here, line behind not", "* STATUS {5}\r\nINBOX (UN", 0},
        {"two literals", "* X {1}\r\na {2}\r\nbc\r\n", 20},
        {"empty literal", "* X {0}\r\n\r\n", 11},
        {"a brace that is no literal", "* OK {abc}\r\n", 12},
        {"digits without an opening brace", "* OK 12}\r\n", 10},
        {"longest line", longLine, 1023},
        {"line one byte too long", "* OK " + std::string(1017, 'x') + "\r\n", -1},
        {"endless line so far", std::string(1023, 'x'), -1},
        {"literal at its cap", "* X {1023}\r\n" + std::string(1023, 'y') + "\r\n", 12 + 1023 + 2},
        {"literal over its cap", "* X {1024}\r\n", -1},
        {"literal of 2^31", "* STATUS {2147483648}\r\n", -1},
        {"literal of 2^64 and more", "* X {184467440737095516160}\r\n", -1},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImapResponseLength(c.held.data(), (ULONG)c.held.size()), c.length);
    }
}

TEST(ImapReader, ResponseWithItsLiteralsStaysWithinItsCap) {
    /* Three literals of 1023 bytes fit, a fourth would pass 4095. */
    std::string held = "* X";
    // Each pass adds 9 bytes of announcement and 1023 of literal, so held ends at 3 + 3 * 1032 =
    // 3099 bytes.
    for (int i = 0; i < 3; i++) held += " {1023}\r\n" + std::string(1023, 'z');
    // Still 0, because the line goes on behind the last literal and its end has not come.
    EXPECT_EQ(ImapResponseLength(held.data(), (ULONG)held.size()), 0);
    std::string over = held + " {1023}\r\n";
    // Refused on the announcement alone, before a byte of the fourth literal is here: 3108 + 1023
    // = 4131.
    EXPECT_EQ(ImapResponseLength(over.data(), (ULONG)over.size()), -1);
    std::string ends = held + "\r\n";
    EXPECT_EQ(ImapResponseLength(ends.data(), (ULONG)ends.size()), (LONG)ends.size());
}

struct StatusCase {
    const char* name;
    std::string response;
    LONG unseen; /* -1 not a STATUS of INBOX, -2 malformed */
};

TEST(ImapStatus, UnseenCountOfTheInboxAndOnlyOfIt) {
    // The number has to be capped while its digits are read, as twenty nines exceed 64 bits. The
    // mailbox name must match as a whole, which INBOXES and the six-byte literal INBOX2 check. In
    // "literal cut short" the size says 9, but just 7 bytes follow.
    const StatusCase cases[] = {
        {"atom", "* STATUS INBOX (UNSEEN 3)\r\n", 3},
        {"quoted", "* STATUS \"INBOX\" (UNSEEN 4)\r\n", 4},
        {"literal", "* STATUS {5}\r\nINBOX (UNSEEN 5)\r\n", 5},
        {"any case", "* status inbox (unseen 6)\r\n", 6},
        {"other items around it", "* STATUS INBOX (MESSAGES 9 UNSEEN 2 UIDNEXT 40)\r\n", 2},
        {"zero", "* STATUS INBOX (UNSEEN 0)\r\n", 0},
        {"whole above 99", "* STATUS INBOX (UNSEEN 100)\r\n", 100},
        {"huge stops at 99999", "* STATUS INBOX (UNSEEN 99999999999999999999)\r\n", 99999},
        {"six digits stop at 99999 too", "* STATUS INBOX (UNSEEN 466766)\r\n", 99999},
        {"bare LF", "* STATUS INBOX (UNSEEN 7)\n", 7},
        {"another mailbox", "* STATUS Archive (UNSEEN 8)\r\n", -1},
        {"a mailbox that starts like it", "* STATUS INBOXES (UNSEEN 8)\r\n", -1},
        {"a literal of another mailbox", "* STATUS {6}\r\nINBOX2 (UNSEEN 8)\r\n", -1},
        {"not a STATUS", "* 3 EXISTS\r\n", -1},
        {"tagged", "a2 OK done\r\n", -1},
        {"no UNSEEN item", "* STATUS INBOX (MESSAGES 9)\r\n", -2},
        {"not a number", "* STATUS INBOX (UNSEEN many)\r\n", -2},
        {"negative", "* STATUS INBOX (UNSEEN -3)\r\n", -2},
        {"no list", "* STATUS INBOX\r\n", -2},
        {"list not closed", "* STATUS INBOX (UNSEEN 3\r\n", -2},
        {"garbage behind the list", "* STATUS INBOX (UNSEEN 3) x\r\n", -2},
        {"unterminated quote", "* STATUS \"INBOX (UNSEEN 3)\r\n", -2},
        {"literal cut short", "* STATUS {9}\r\nINBOX\r\n", -2},
        {"no mailbox", "* STATUS\r\n", -2},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is passed along, so the parser gets the exact end of the response and not a
        // terminator.
        EXPECT_EQ(ImapStatusUnseen(c.response.data(), (ULONG)c.response.size()), c.unseen);
    }
}

}  // namespace
