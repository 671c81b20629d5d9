/*
 * test_pop3_parse.cpp - the decimal conversion and the reading of the
 * message count from a STAT reply, as plain functions: the rules a user
 * meets in the port field and on the indicator.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mailcheck/check.h"
#include "mailcheck/pop3.h"

namespace {

struct DecimalCase {
    const char* text;
    LONG value;
};

TEST(DecimalValue, FollowsTheConversionRules) {
    const DecimalCase cases[] = {
        {"110", 110},
        {"110abc", 110},
        {"  110", 110},
        {"\t\n\v\f\r 7", 7},
        {"", 0},
        {"abc", 0},
        {"+5", 5},
        {"-1", -1},
        {"- 5", 0},
        {"+-5", 0},
        {"0x10", 0},
        {"\xff"
         "9",
         0},
        {"007", 7},
        {"65646", 65646},
        {"2147483647", 2147483647},
        {"2147483648", static_cast<LONG>(0x80000000u)},
        {"4294967297", 1},                                        /* modulo 2^32 */
        {"99999999999999999999", static_cast<LONG>(1661992959u)}, /* 10^20 mod 2^32 */
    };
    for (const DecimalCase& c : cases) EXPECT_EQ(DecimalValue(c.text), c.value) << "text \"" << c.text << "\"";
}

TEST(DecimalValue, PortKeepsTheLowSixteenBits) {
    EXPECT_EQ(static_cast<ULONG>(DecimalValue("65646")) & 0xFFFFu, 110u);
    EXPECT_EQ(static_cast<ULONG>(DecimalValue("-1")) & 0xFFFFu, 65535u);
    EXPECT_EQ(static_cast<ULONG>(DecimalValue("65536")) & 0xFFFFu, 0u);
}

struct CountCase {
    const char* reply; /* as received, line end included */
    LONG count;        /* as posted in mp1; -1 a bad reply (E6) */
};

TEST(MessageCount, ReadsTheStatReply) {
    const CountCase cases[] = {
        {"+OK 3 4521\r\n", 3},
        {"+OK 0 0\r\n", 0},
        {"+OK 123 99999\r\n", 123}, /* the whole count: the picture shows 99 of it */
        {"+OK 99 0\r\n", 99},
        {"+OK 100 1\r\n", 100},
        {"+OK  3 100\r\n", 0}, /* a blank at the start: the count text is empty */
        {"+OK 3\t100\r\n", 3},
        {"+OK -5 0\r\n", -1}, /* below zero: no count */
        {"+OK 7\r\n", 7},
        {"+OK 7", 7},
        {"+OK\r\n", 0},
        {"+OK", 0},
        {"", 0},
        {"abcd42 x\r\n", 42}, /* the first four characters go whatever they are */
        {"+OK abc def\r\n", 0},
        {"+OK \t5 1\r\n", 5},
        {"+OK 4294967295 1\r\n", 0x7FFFFFFF}, /* the largest 32-bit count, as far as a LONG holds */
        {"+OK 4294967296 1\r\n", -1},         /* 2^32 does not wrap to 0 */
        {"+OK 4294967301 1\r\n", -1},         /* nor to 5 */
        {"+OK -0 1\r\n", 0},
        {"+OK 12345678901 1\r\n", -1},
        {"+OK 123456789 1\r\n", 123456789},
        {"+OK 1234567890 1\r\n", 1234567890}, /* 1234567890 < 2^31: positive, whole */
        {"+OK 3333333333 1\r\n", 0x7FFFFFFF}, /* over 2^31: still a count, lowered */
        {"+OK \xff\xfe 3\r\n", 0},
        {"+OK 7\xe9 x\r\n", 7},
        {"+OK %s%n%d 1\r\n", 0},
    };
    for (const CountCase& c : cases) {
        char buf[1024] = {};
        std::strncpy(buf, c.reply, sizeof buf - 1);
        EXPECT_EQ(MessageCount(buf), c.count) << "reply \"" << c.reply << "\"";
    }
}

TEST(MessageCount, OnlyABlankAmongTheFirstTenCharactersEndsTheText) {
    /* Leading white space is skipped by the conversion, but a blank among
     * positions 0 to 9 of the text after "+OK " ends the text first. */
    char a[64] = "+OK \t 5 1\r\n"; /* blank at position 1: the text is a TAB */
    EXPECT_EQ(MessageCount(a), 0);
    char b[64] = "+OK \t\t\t\t\t\t\t\t\t\t 5\r\n"; /* blank at position 10 */
    EXPECT_EQ(MessageCount(b), 5);
    char c[64] = "+OK \t\t\t\t\t\t\t\t\t 5\r\n"; /* blank at position 9 */
    EXPECT_EQ(MessageCount(c), 0);
}

TEST(MessageCount, StopsAtAZeroByte) {
    char buf[32];
    std::memcpy(buf, "+OK 4\0 9\r\n", 11);
    EXPECT_EQ(MessageCount(buf), 4);
    std::memcpy(buf, "+O\0K 8 8\r\n", 11);
    EXPECT_EQ(MessageCount(buf), 0);
}

TEST(StatusText, NamesEveryCode) {
    for (ULONG code = 0; code <= 9; code++) {
        std::string text = StatusText(code);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, StatusText(99)) << "code " << code;
    }
    EXPECT_STREQ(StatusText(ST_PASS_REJECTED), "password rejected");
}

/* The server's words as the user sees them beside the status. */
TEST(ServerWords, PrintableWholeCharactersWithoutThePassword) {
    const std::string e = "\xC3\xA9";                  /* é, two bytes */
    const std::string ok80 = std::string(79, 'a') + e; /* 80 characters */
    const struct {
        const char* name;
        std::string reply;
        const char* password;
        std::string words;
    } cases[] = {
        {"response code kept", "-ERR [IN-USE] Mailbox in use\r\n", "s3cret", "[IN-USE] Mailbox in use"},
        {"status word and blanks dropped", "-ERR    [AUTH] no\r\n", "s3cret", "[AUTH] no"},
        {"a bare status word says nothing", "-ERR\r\n", "s3cret", ""},
        {"no line end at a close", "-ERR [LOGIN-DELAY] wait", "s3cret", "[LOGIN-DELAY] wait"},
        {"control characters",
         "-ERR a\x1b[31mb\tc\x7f"
         "d\r\n",
         "s3cret", "a?[31mb?c?d"},
        {"C1 control character",
         "-ERR a\xC2\x9B"
         "b\r\n",
         "s3cret", "a?b"},
        {"bytes that are not UTF-8", "-ERR a\xFF\xC3(b\r\n", "s3cret",
         "a?"
         "?(b"},
        {"UTF-8 kept",
         "-ERR Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC\r\n",
         "s3cret",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC"},
        {"80 characters fit", "-ERR " + ok80 + "\r\n", "s3cret", ok80},
        {"cut at 80 on a whole character", "-ERR " + std::string(79, 'a') + e + e + "\r\n", "s3cret", ok80},
        {"password masked", "-ERR bad password s3cret for s3cret\r\n", "s3cret", "bad password * for *"},
        {"password masked before the cut", "-ERR " + std::string(78, 'b') + "s3cret\r\n", "s3cret",
         std::string(78, 'b') + "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char words[WORDS_SIZE];
        ServerWords(c.reply.c_str(), c.password, words, sizeof words);
        EXPECT_EQ(std::string(words), c.words);
    }
}

}  // namespace
