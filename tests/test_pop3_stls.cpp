/*
 * test_pop3_stls.cpp - TLS started with STLS on a plain port, against
 * scripted servers on loopback that start plain and run the handshake
 * where their script says (certificates of the throwaway CA of
 * test_certs.h).
 *
 * What a user relies on: a server that offers STLS gets the password only
 * inside TLS; once STLS was offered nothing but the STLS line goes out in
 * plain text, whatever goes wrong afterwards (refusal, injected bytes, a
 * bad certificate); a server that offered it before and does not now gets
 * no password; a server that knows no CAPA, or lists no STLS, gets the
 * plain conversation as before.  Each case also ends its threads and
 * closes its socket.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "platform/sockets.h"
#include "support/mail_server.h"
#include "support/server_check.h"
#include "support/test_certs.h"

using namespace mailtest;

namespace {

// STLS stands fourth of five capabilities, so a client that looked only at the first or the last
// line would miss it. The line with the lone dot ends the list.
const char kCapaStls[] = "+OK capabilities follow\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nSTLS\r\nUSER\r\n.\r\n";
const char kCapaPlain[] = "+OK capabilities follow\r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n";

/* Greeting, the client's CAPA, the given capability list. */
std::vector<Step> Offer(const std::string& capa, std::vector<Step> tail) {
    // OwnCapa() comes first because this script answers the client's CAPA itself, with the
    // Send(capa) behind the ReadLine. When capa has no dot line, the client is still waiting for
    // the end of the list as the steps of tail begin.
    std::vector<Step> s = {OwnCapa(), Send("+OK ready\r\n"), ReadLine(), Send(capa)};
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}

/* The list the server gives when it is asked again inside TLS. */
const char kCapaInTls[] = "+OK capabilities follow\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nUSER\r\n.\r\n";

/* The rest of a good conversation after the greeting (USER on). */
std::vector<Step> LoginTail(const std::string& statReply) {
    // The four ReadLine steps take USER, PASS, STAT and QUIT, with one reply behind each. They
    // name no expected command, so a test that cares what the client sent has to compare
    // Commands() or PlainCommands() itself.
    return {ReadLine(), Send("+OK\r\n"),     ReadLine(), Send("+OK logged in\r\n"), ReadLine(), Send(statReply),
            ReadLine(), Send("+OK bye\r\n"), Close()};
}

/* The rest of a good conversation after the handshake: the list asked
 * again, then the login. */
std::vector<Step> TlsTail(const std::string& statReply) {
    return Join({ReadLine(), Send(kCapaInTls)}, LoginTail(statReply));
}

class Pop3Stls : public TlsCheckTest {};

TEST_F(Pop3Stls, OfferedStlsCarriesTheWholeLoginInsideTls) {
    const struct {
        const char* name;
        std::string capa;
        const char* server;
    } cases[] = {
        {"by address", kCapaStls, "127.0.0.1"},
        {"by name, with SNI", kCapaStls, "localhost"},
        {"capability in lower case", "+OK\r\nstls\r\n.\r\n", "127.0.0.1"},
        {"capability list split over segments", "+OK\r\nTOP\r\nST", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> offer = Offer(c.capa, {});
        if (c.capa == "+OK\r\nTOP\r\nST") offer = Join(offer, {Pause(30), Send("LS\r\n"), Pause(30), Send(".\r\n")});
        ScriptedServer srv(
            Join(Join(offer, {ReadLine(), Send("+OK begin TLS\r\n"), StartTls()}), TlsTail("+OK 8 80\r\n")),
            &Pki().good);
        CHECKREPORT cr = Check(srv, c.server);
        EXPECT_EQ(cr.ulCode, ST_OK);
        EXPECT_EQ(cr.ulCount, 8u);
        EXPECT_TRUE(cr.fTlsOffered);
        EXPECT_TRUE(srv.HandshakeDone());
        EXPECT_EQ(srv.PlainCommands(), (std::vector<std::string>{"CAPA", "STLS"}));
        EXPECT_EQ(srv.Commands(),
                  (std::vector<std::string>{"CAPA", "STLS", "CAPA", "USER tester", "PASS *", "STAT", "QUIT"}));
        EXPECT_EQ(srv.Sni(), std::string(c.server) == "localhost" ? "localhost" : "");
    }
}

// One way for the server to go wrong after it has listed STLS. The fields from code on are what
// the check must report; words is empty where the server gave no refusal text to show.
struct FailCase {
    const char* name;
    std::vector<Step> script;
    ULONG code;
    bool tlsOffered;
    std::vector<std::string> plain; /* what the client sent in plain text */
    const char* words;
};

TEST_F(Pop3Stls, AfterTheOfferNothingElseGoesOutInPlainText) {
    const std::vector<std::string> capaStls = {"CAPA", "STLS"};
    const FailCase cases[] = {
        {"STLS refused", Offer(kCapaStls, {ReadLine(), Send("-ERR [SYS/TEMP] TLS is resting\r\n"), Silence()}),
         ST_CONNECT_FAILED, true, capaStls, "[SYS/TEMP] TLS is resting"},
        {"no reply to STLS", Offer(kCapaStls, {ReadLine(), Silence()}), ST_CONNECT_FAILED, true, capaStls, ""},
        {"close at STLS", Offer(kCapaStls, {ReadLine(), Close()}), ST_CONNECT_FAILED, true, capaStls, ""},
        /* The STARTTLS injection: plain bytes behind the go-ahead, meant
         * to be read as a reply inside TLS later. */
        {"plain bytes in the go-ahead's segment",
         Offer(kCapaStls, {ReadLine(), Send("+OK begin TLS\r\n+OK user fine\r\n"), StartTls()}), ST_CONNECT_FAILED,
         true, capaStls, ""},
        {"plain bytes after the go-ahead",
         Offer(kCapaStls, {ReadLine(), Send("+OK begin TLS\r\n"), Send("+OK user fine\r\n"), StartTls()}),
         ST_CONNECT_FAILED, true, capaStls, ""},
        {"plain bytes a moment after the go-ahead",
         Offer(kCapaStls, {ReadLine(), Send("+OK begin TLS\r\n"), Pause(50), Send("+OK user fine\r\n"), StartTls()}),
         ST_CONNECT_FAILED, true, capaStls, ""},
        {"STLS listed, the list never ends",
         Offer("+OK\r\nSTLS\r\nTOP\r\n", {Drip(std::string(200, 'X') + "\r\n", 10), Silence()}),
         ST_CONNECT_FAILED,
         true,
         {"CAPA"},
         ""},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A script with a StartTls step gets a good certificate. If the handshake does not take
        // place there, the reason is the client's refusal to go on and not a server unable to do
        // TLS.
        bool late =
            std::any_of(c.script.begin(), c.script.end(), [](const Step& st) { return st.act == Act::StartTls; });
        ScriptedServer srv(c.script, late ? &Pki().good : nullptr);
        CHECKREPORT cr = Check(srv);
        EXPECT_EQ(cr.ulCode, c.code);
        EXPECT_EQ(cr.ulCount, 0u);
        // The offer counts as soon as the STLS line is read. In the last case the list never
        // reaches its dot, yet the report still says offered and the code is ST_CONNECT_FAILED.
        EXPECT_EQ(cr.fTlsOffered, c.tlsOffered ? TRUE : FALSE);
        EXPECT_STREQ(cr.szWords, c.words);
        EXPECT_FALSE(srv.HandshakeDone());
        EXPECT_EQ(srv.PlainCommands(), c.plain);
        EXPECT_FALSE(srv.SawPassword("placeholder-pw"));
        EXPECT_TRUE(srv.ClientClosed());
    }
}

TEST_F(Pop3Stls, BadCertificateAfterStlsGivesTwoBeforeTheUserName) {
    const TestPki& pki = Pki();
    const struct {
        const char* name;
        const TlsIdentity* id;
        const char* server;
    } cases[] = {
        {"certificate for another name", &pki.wrongName, "localhost"},
        {"certificate without the address", &pki.wrongName, "127.0.0.1"},
        {"self-signed certificate", &pki.selfSigned, "127.0.0.1"},
        {"expired certificate", &pki.expired, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(
            Join(Offer(kCapaStls, {ReadLine(), Send("+OK begin TLS\r\n"), StartTls()}), TlsTail("+OK 1 1\r\n")), c.id);
        CHECKREPORT cr = Check(srv, c.server);
        EXPECT_EQ(cr.ulCode, ST_CONNECT_FAILED);
        EXPECT_TRUE(cr.fTlsOffered) << "the offer is remembered even when TLS then fails";
        EXPECT_FALSE(srv.HandshakeDone());
        EXPECT_EQ(srv.PlainCommands(), (std::vector<std::string>{"CAPA", "STLS"}));
        EXPECT_FALSE(srv.SawPassword("placeholder-pw"));
    }
}

// The capability has to match as a whole name: XSTLS and STLSX both contain the letters STLS and
// must not count as an offer. A refused CAPA is no failure either; the check goes on with USER and
// reads 4 from "+OK 4 40".
TEST_F(Pop3Stls, ServerWithoutStlsGetsThePlainConversation) {
    const struct {
        const char* name;
        std::string capa;
    } cases[] = {
        {"CAPA unknown", "-ERR unknown command\r\n"},
        {"no STLS in the list", kCapaPlain},
        {"STLS only inside another name", "+OK\r\nXSTLS\r\nSTLSX\r\n.\r\n"},
        {"empty list", "+OK\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(Join(Offer(c.capa, {}), LoginTail("+OK 4 40\r\n")));
        CHECKREPORT cr = Check(srv);
        EXPECT_EQ(cr.ulCode, ST_OK);
        EXPECT_EQ(cr.ulCount, 4u);
        EXPECT_FALSE(cr.fTlsOffered);
        EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "USER tester", "PASS *", "STAT", "QUIT"}));
    }
}

// The limit has to cover the CAPA reply as a whole. If each line started it afresh, the server
// that keeps dripping lines would hold the check open far longer.
TEST_F(Pop3Stls, CapaThatNeverEndsIsBoundByTheReplyLimit) {
    const struct {
        const char* name;
        std::vector<Step> script;
    } cases[] = {
        {"silence after the first line", Offer("+OK\r\nTOP\r\n", {Silence()})},
        {"lines for ever", Offer("+OK\r\n", {Drip(std::string(400, 'A') + "\r\n", 3), Silence()})},
        {"no reply to CAPA", Offer("", {Silence()})},
        {"more lines than any list has", Offer("+OK\r\n", {Send([] {
                                                               // 200 lines of 7 bytes, 1400 bytes in one Send and
                                                               // no dot line behind them: here the length of the
                                                               // list is put to the test, not its slowness.
                                                               std::string s;
                                                               for (int i = 0; i < 200; i++) s += "X-CAP\r\n";
                                                               return s;
                                                           }()),
                                                           Silence()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.script);
        uint64_t t0 = NowMs();
        CHECKREPORT cr = Check(srv);
        // With no STLS line seen, an unfinished list gives ST_USER_REJECTED. The same failure
        // after an STLS line gives ST_CONNECT_FAILED, as in the last FailCase above.
        EXPECT_EQ(cr.ulCode, ST_USER_REJECTED);
        // The 3000 ms leave two seconds of slack over the 1 s limit for a slow machine, and still
        // catch a limit that is renewed with each line.
        EXPECT_LT(NowMs() - t0, 3000u) << "the reply limit (1 s here) did not hold";
        EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA"}));
    }
}

TEST_F(Pop3Stls, GuardedServerThatNoLongerOffersStlsGetsNoPassword) {
    const struct {
        const char* name;
        std::string capa;
    } cases[] = {
        {"CAPA now unknown", "-ERR unknown command\r\n"},
        {"STLS gone from the list", kCapaPlain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(Join(Offer(c.capa, {}), LoginTail("+OK 4 40\r\n")));
        ::testing::internal::CaptureStderr();
        CHECKREPORT cr = Check(srv, "127.0.0.1", TRUE);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(cr.ulCode, ST_CONNECT_FAILED);
        EXPECT_FALSE(cr.fTlsOffered);
        EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA"}));
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("offered STLS before"), std::string::npos) << err;
        EXPECT_EQ(err.find("placeholder-pw"), std::string::npos);
    }
    /* The same server with its offer back is checked as before. */
    ScriptedServer srv(Join(Offer(kCapaStls, {ReadLine(), Send("+OK\r\n"), StartTls()}), TlsTail("+OK 2 2\r\n")),
                       &Pki().good);
    CHECKREPORT cr = Check(srv, "127.0.0.1", TRUE);
    EXPECT_EQ(cr.ulCode, ST_OK);
    EXPECT_EQ(cr.ulCount, 2u);
}

/* Inside TLS the list is asked again and only that one holds: what the
 * plain list named is forgotten. */
TEST_F(Pop3Stls, ListAskedAgainInsideTlsDecidesWhatIsSentAhead) {
    const char kPlainAhead[] = "+OK\r\nSTLS\r\nUSER\r\nPIPELINING\r\n.\r\n";
    const char kTlsAhead[] = "+OK\r\nUSER\r\nPIPELINING\r\n.\r\n";
    const std::vector<Step> upgrade = {ReadLine(), Send("+OK begin TLS\r\n"), StartTls(), ReadLine()};
    {
        SCOPED_TRACE("sent ahead in plain text only: not inside TLS");
        ScriptedServer srv(
            Join(Offer(kPlainAhead, upgrade), {Send(kCapaInTls), ReadLine(), Send("-ERR who?\r\n"), Silence()}),
            &Pki().good);
        CHECKREPORT cr = Check(srv);
        EXPECT_EQ(cr.ulCode, ST_USER_REJECTED);
        EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "STLS", "CAPA", "USER tester"}));
        EXPECT_FALSE(srv.SawPassword("placeholder-pw"));
    }
    {
        SCOPED_TRACE("sent ahead inside TLS only");
        ScriptedServer srv(Join(Offer(kCapaStls, upgrade), {Send(kTlsAhead), ReadLine(), ReadLine(), ReadLine(),
                                                            Send("+OK\r\n+OK\r\n+OK 6 60\r\n"), ReadLine(), Silence()}),
                           &Pki().good);
        CHECKREPORT cr = Check(srv);
        EXPECT_EQ(cr.ulCode, ST_OK);
        EXPECT_EQ(cr.ulCount, 6u);
        EXPECT_EQ(srv.PlainCommands(), (std::vector<std::string>{"CAPA", "STLS"}));
        EXPECT_EQ(srv.Commands(),
                  (std::vector<std::string>{"CAPA", "STLS", "CAPA", "USER tester", "PASS *", "STAT", "QUIT"}));
    }
}

TEST_F(Pop3Stls, ImplicitTlsPortAsksCapaInsideTlsAndSendsNoStls) {
    /* A list that names STLS inside TLS from the first byte is no offer. */
    ScriptedServer srv(Join(Offer(kCapaStls, {}), LoginTail("+OK 5 5\r\n")), &Pki().good);
    sock_set_test_tls_port(srv.Port());
    CHECKREPORT cr = Check(srv);
    sock_set_test_tls_port(0);
    EXPECT_EQ(cr.ulCode, ST_OK);
    EXPECT_EQ(cr.ulCount, 5u);
    EXPECT_FALSE(cr.fTlsOffered);
    EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "USER tester", "PASS *", "STAT", "QUIT"}));
}

}  // namespace
