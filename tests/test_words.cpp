/*
 * test_words.cpp - the server's words as the user sees them, against a
 * server that echoes the password back in every form the check sent it
 * (as typed, inside a quoted string, as a literal, in another letter
 * case, inside base64 as SASL sends it), and against passwords made of
 * the mask character or of the reply's own characters, whose masking
 * must end.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailcheck/words.h"
#include "support/mail_server.h"

using mailtest::RunBounded;

namespace {

std::string Base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        for (size_t k = 0; k < 4; k++) out += i + k <= bytes.size() ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

/* Every run of base64 text in the words, decoded from each of its first
 * four characters on (in either letter case, as a server could have
 * changed it): whether any decoding holds the password. */
bool DecodesToThePassword(const std::string& words, const std::string& password) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int fold = 0; fold < 3; fold++) {
        std::string text = words;
        for (char& ch : text) {
            if (fold == 1) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            if (fold == 2) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        }
        for (size_t start = 0; start < text.size(); start++) {
            std::string bytes;
            unsigned bits = 0, cbits = 0;
            for (size_t i = start; i < text.size() && digits.find(text[i]) != std::string::npos; i++) {
                bits = (bits << 6) | static_cast<unsigned>(digits.find(text[i]));
                cbits += 6;
                if (cbits >= 8) {
                    cbits -= 8;
                    bytes += static_cast<char>((bits >> cbits) & 0xFF);
                }
            }
            if (bytes.find(password) != std::string::npos) return true;
        }
    }
    return false;
}

std::string Words(const std::string& reply, const std::string& password) {
    char words[WORDS_SIZE];
    ServerWords(reply.c_str(), password.c_str(), words, sizeof words);
    return words;
}

std::string Upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return s;
}

TEST(ServerWords, NoFormOfThePasswordTheCheckSentIsLeft) {
    const std::string pw = R"(pw"se\cret)";
    const std::string quoted = R"("pw\"se\\cret")";
    const std::string literal = "p\xC3\xA4sswort"; /* goes as a literal, not quotable */
    const struct {
        const char* name;
        std::string password;
        std::string reply;
        std::string words;
    } cases[] = {
        {"as typed", pw, "NO you sent " + pw + " again", "you sent * again"},
        {"quoted and escaped", pw, "NO you sent LOGIN \"tester\" " + quoted, "you sent LOGIN \"tester\" \"*\""},
        {"the escaped text alone", pw, "NO [" + quoted.substr(1, quoted.size() - 2) + "]", "[*]"},
        {"upper case", pw, "NO bad password " + Upper(pw), "bad password *"},
        {"upper case, quoted", pw, "NO bad " + Upper(quoted), "bad \"*\""},
        {"mixed case", "Secret99", "-ERR no sEcReT99 here", "no * here"},
        {"a literal's bytes", literal, "NO {9}: " + literal, "{9}: *"},
        {"a literal, upper case", literal, "NO P\xC3\xA4SSWORT", "*"},
        {"twice, next to each other", "s3cret", "-ERR s3crets3cret", "**"},
        {"base64 of the password alone", pw, "NO " + Base64(pw), "*A=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Words(c.reply, c.password), c.words);
    }
}

TEST(ServerWords, NoBase64OfThePasswordIsLeftWhereverItFalls) {
    const std::vector<std::string> passwords = {R"(pw"se\cret)",  "abc", "abcd", "abcde", "placeholder-pw",
                                                "p\xC3\xA4sswort"};
    /* What comes before the password inside the base64 text: SASL
     * PLAIN's empty authorisation and the user name, and every length
     * modulo three. */
    const std::vector<std::string> before = {std::string("\0tester\0", 8), "", "x", "xy", "xyz", "user=t\x01"};
    const std::vector<std::string> after = {"", "\x01\x01", "q", "qr"};
    for (const std::string& pw : passwords)
        for (const std::string& b : before)
            for (const std::string& a : after)
                for (bool upper : {false, true}) {
                    std::string text = Base64(b + pw + a);
                    if (upper) text = Upper(text);
                    std::string words = Words("+ " + text + " and more", pw);
                    SCOPED_TRACE(pw + " behind " + std::to_string(b.size()) + " bytes: " + text + " -> " + words);
                    EXPECT_FALSE(DecodesToThePassword(words, pw));
                    EXPECT_NE(words.find(" and more"), std::string::npos) << "the rest of the words is kept";
                }
}

TEST(ServerWords, PasswordOfOneOrTwoCharactersDropsTheWords) {
    const struct {
        const char* password;
        const char* reply;
        const char* words;
    } cases[] = {
        {"p", "-ERR [AUTH] please try again", ""},
        {"pw", "-ERR [AUTH] wrong", ""},
        {"\xC3\xA9", "-ERR [AUTH] wrong", ""},        /* one character of two bytes */
        {"*", "-ERR [AUTH] wrong", ""},               /* the mask character itself */
        {"abc", "-ERR [AUTH] wrong", "[AUTH] wrong"}, /* three are masked */
        {"", "-ERR [AUTH] wrong", "[AUTH] wrong"},    /* nothing to mask */
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(Words(c.reply, c.password), c.words);
    }
}

/* The masking ends for every password, the mask character and the
 * reply's own characters included, and leaves none of the password
 * behind: not even one that the masks and their neighbours join again. */
TEST(ServerWords, MaskingEndsForEveryPassword) {
    const std::vector<std::string> passwords = {"*",
                                                "**",
                                                "***",
                                                "****",
                                                "*a*",
                                                "a*b",
                                                "?",
                                                "???",
                                                "a?b",
                                                "\x01"
                                                "ab",
                                                "ab\x7f",
                                                "-ERR",
                                                "ERR ",
                                                " ",
                                                "   ",
                                                "aaa",
                                                "\xC2\x9B"
                                                "ab",
                                                ""};
    const std::vector<std::string> replies = {
        "-ERR " + std::string(300, '*'),
        "-ERR aa*bb a*a*a*a ***",
        "-ERR a\x01"
        "b a?b a\x7f"
        "b ?\x01?",
        "-ERR -ERR -ERR ERR ERR",
        "-ERR " + std::string(900, 'a'),
        "-ERR aa**bb \x01\x01"
        "abab\x7f\x7f",
    };
    for (const std::string& pw : passwords)
        for (const std::string& reply : replies) {
            std::string words;
            ASSERT_TRUE(RunBounded([&] { words = Words(reply, pw); }, 10000));
            if (pw.size() < 3) continue;
            std::string safe;
            for (char ch : pw) safe += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ? '?' : ch;
            EXPECT_EQ(Upper(words).find(Upper(safe)), std::string::npos) << "password of " << pw.size();
        }
}

/* The words --check puts on standard error: nothing a status bar reads
 * as markup or a command is left in them. */
TEST(BarSafeWords, LeavesNothingABarInterprets) {
    const struct {
        const char* what;
        const char* words;
        const char* safe;
    } cases[] = {
        {"plain words stay", "[IN-USE] Mailbox in use, try again (later)!",
         "[IN-USE] Mailbox in use, try again (later)!"},
        {"polybar's and lemonbar's action tags", "%{A1:touch /tmp/owned:}click%{A}",
         "??A1:touch /tmp/owned:?click??A?"},
        {"Pango markup", "<span foreground='red'>x</span> &amp;", "?span foreground='red'?x?/span? ?amp;"},
        {"dzen's and conky's commands", "^ca(1,rm x)y^ca() ${exec rm x}", "?ca(1,rm x)y?ca() ??exec rm x?"},
        {"shell and JSON quoting", "`id` $(id) \"q\" \\", "?id? ?(id) ?q? ?"},
        {"tmux's formats", "#(id) #[fg=red]", "?(id) ?[fg=red]"},
        {"letters beyond ASCII stay",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string words = c.words;
        BarSafeWords(words.data());
        EXPECT_EQ(words, c.safe);
    }
}

}  // namespace
