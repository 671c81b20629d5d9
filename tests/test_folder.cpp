/*
 * test_folder.cpp - a folder behind the server's address: its name as
 * IMAP wants it (modified UTF-7, quoted), the STATUS of that folder
 * against a scripted server, a folder behind a POP3 address, and the real
 * Dovecot counting a folder with spaces and one with letters beyond ASCII.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "mailcheck/folder.h"
#include "support/dovecot.h"
#include "support/mail_server.h"
#include "support/server_check.h"
#include "support/test_certs.h"

using namespace mailtest;
namespace fs = std::filesystem;

namespace {

// Follows the folder part of a server address from text to count. The conversion and quoting
// functions are called directly first; then whole checks run against a scripted TLS server,
// comparing the STATUS command sent and the count taken. A POP3 address with a folder has to fail
// before it connects. The last fixture lays out maildirs on disk for a real Dovecot, whose
// settings SetUp loads into env_, and counts them through the same form of address.
TEST(FolderName, ModifiedUtf7AndQuoting) {
    const struct {
        const char* utf8;
        const char* wire;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"Sent Items", "Sent Items"},
        {"\xc3\x84rger", "&AMQ-rger"},                                                /* Ärger */
        {"Projekte.\xc3\x84rger", "Projekte.&AMQ-rger"},                              /* the separator as typed */
        {"a&b", "a&-b"},                                                              /* RFC 3501's own escape */
        {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", /* RFC 3501's example */
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"\xf0\x9f\x93\xa7 mail", "&2D3c5w- mail"}, /* beyond the BMP: a surrogate pair */
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        CHAR sz[128];
        ASSERT_TRUE(ModifiedUtf7(c.utf8, sz, sizeof sz));
        EXPECT_STREQ(sz, c.wire);
    }
    CHAR sz[64];
    // 0xC3 opens a two-byte sequence and '(' is no continuation byte, so the conversion must
    // report failure instead of passing the bytes on.
    EXPECT_FALSE(ModifiedUtf7("bad \xc3(", sz, sizeof sz)) << "not UTF-8";
    // Three times U+00C4 is 6 bytes of UTF-16, which make 8 base64 characters; with '&', '-' and
    // the closing NUL the result needs 11 bytes, and the function is told it has 8.
    EXPECT_FALSE(ModifiedUtf7("\xc3\x84\xc3\x84\xc3\x84", sz, 8)) << "does not fit";
    ASSERT_TRUE(QuotedImapString("say \"hi\" \\ there", sz, sizeof sz));
    EXPECT_STREQ(sz, "\"say \\\"hi\\\" \\\\ there\"");
    EXPECT_EQ(HostLength("host.example/Sent/2026"), 12u);
    EXPECT_STREQ(HostFolder("host.example/Sent/2026"), "Sent/2026");
    // A bare trailing slash and no slash at all both give an empty string, not a null pointer. The
    // next test shows that an empty folder is asked for as INBOX.
    EXPECT_STREQ(HostFolder("host.example/"), "");
    EXPECT_STREQ(HostFolder("host.example"), "");
}

class Folder : public TlsCheckTest {};

TEST_F(Folder, StatusAsksForTheFolderAndTakesItsAnswer) {
    struct Case {
        const char* server;
        std::string command, answer;
    } cases[] = {
        {"imaps://127.0.0.1/Sent \"Items\"", "a2 STATUS \"Sent \\\"Items\\\"\" (UNSEEN)",
         "* STATUS \"Sent \\\"Items\\\"\" (UNSEEN 7)\r\n"},
        {"imaps://127.0.0.1/\xc3\x84rger", "a2 STATUS \"&AMQ-rger\" (UNSEEN)", "* STATUS &AMQ-rger (UNSEEN 7)\r\n"},
        {"imaps://127.0.0.1/", "a2 STATUS \"INBOX\" (UNSEEN)", "* STATUS inbox (UNSEEN 7)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        /* The answer for INBOX comes first: it is not the folder's count. */
        ScriptedServer srv({Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), ReadLine(), Send("a1 OK in\r\n"), ReadLine(),
                            Send(std::string(c.server).size() > 19 ? "* STATUS INBOX (UNSEEN 2)\r\n" : ""),
                            Send(c.answer + "a2 OK\r\n"), ReadLine(), Close()},
                           &Pki().good);
        CHECKREPORT cr = Check(srv, c.server);
        EXPECT_EQ(cr.ulCode, ST_OK) << cr.szWords;
        EXPECT_EQ(cr.ulCount, 7u);
        // The greeting brings the capability list, so LOGIN is a1 and STATUS is a2, the second
        // line received. The size is asserted first because cmds[1] would otherwise read past the
        // end.
        std::vector<std::string> cmds = srv.Commands();
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_EQ(cmds[1], c.command);
    }
}

TEST_F(Folder, AFolderBehindAPop3AddressIsNineWithItsReason) {
    for (const char* server : {"pop3s://127.0.0.1/Sent", "127.0.0.1/INBOX"}) {
        SCOPED_TRACE(server);
        ScriptedServer srv({Send("+OK hi\r\n"), Silence()}, &Pki().good);
        CHECKFIELDS pf = srv.Fields();
        snprintf(pf.szServer, sizeof pf.szServer, "%s", server);
        CHECKREPORT cr{};
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 5000));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(cr.ulCode, ST_SETTINGS_INCOMPLETE);
        EXPECT_STREQ(cr.szWords, "a POP3 server has one mailbox: no folder after the server");
        EXPECT_NE(err.find("a POP3 server has one mailbox"), std::string::npos) << err;
        // No client is expected, so the result of Finish is not looked at; Accepted() then shows
        // that the refusal came before connecting.
        srv.Finish(100);
        EXPECT_EQ(srv.Accepted(), 0);
    }
}

/* ---- The real Dovecot ---- */

class FolderDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LoadDovecotEnv(&env_)) return;
        setenv("SSL_CERT_FILE", env_.caFile.c_str(), 1);
        setenv("SSL_CERT_DIR", env_.dir.c_str(), 1);
    }
    /* A maildir++ folder (its name on disk in modified UTF-7, '.' the
     * separator) with n new messages, as the server's own would be. */
    void MakeFolder(const std::string& user, const std::string& wireName, int n) {
        fs::path md = fs::path(env_.dir) / "mail" / user / ("." + wireName);
        for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(md / sub);
        // Files placed in new carry no flags, so each one counts as unseen; the running number
        // keeps the names apart.
        for (int i = 0; i < n; i++)
            std::ofstream(md / "new" / ("1700000000.F" + std::to_string(i) + ".xmel"))
                << "From: a@localhost\r\nSubject: " << i << "\r\n\r\nbody\r\n";
        std::error_code ec;
        // The iterator does not yield the directory it starts from, which is why that one gets its
        // own chown after the loop. Failure of either call is ignored.
        for (const auto& e : fs::recursive_directory_iterator(md.parent_path()))
            (void)!chown(e.path().c_str(), 65534, 65534);
        (void)!chown(md.parent_path().c_str(), 65534, 65534);
    }
    DovecotEnv env_;
};

TEST_F(FolderDovecot, FoldersWithSpacesAndLettersBeyondAsciiAreCounted) {
    XMEL_DOVECOT_OR_SKIP(env_);
    ASSERT_FALSE(env_.imapPort.empty()) << "the instance has no IMAP";
    const std::string user = "folder-user";
    ASSERT_TRUE(MakeMailbox(env_, user, 1));
    // Inbox and folders hold 1, 2, 3 and 4 messages, so a count taken from the wrong mailbox
    // cannot pass for the right one.
    MakeFolder(user, "Sent Items", 2);
    MakeFolder(user, "&AMQ-rger", 3);
    MakeFolder(user, "Projekte.&AMQ-rger", 4);
    struct Case {
        std::string server, port;
        ULONG count;
    } cases[] = {
        {"imap://" + env_.host + "/Sent Items", env_.imapPort, 2},
        {"imaps://" + env_.host + "/\xc3\x84rger", env_.imapsPort, 3},
        {"imaps://localhost/Projekte.\xc3\x84rger", env_.imapsPort, 4},
        {"imaps://" + env_.host + "/", env_.imapsPort, 1},
        {"imaps://" + env_.host + "/No Such Folder", env_.imapsPort, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        CheckOutcome o = RunCheck(DovecotFields(env_, c.server, c.port, user, env_.password), 60000);
        // The missing folder must fail at STATUS; its count of 0 in the table is not compared.
        if (c.server.find("No Such") != std::string::npos) {
            EXPECT_EQ(o.code, ST_STAT_REJECTED);
            continue;
        }
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, c.count);
    }
}

}  // namespace
