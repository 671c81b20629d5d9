/*
 * push_fixture.cpp - the fixture of push_fixture.h.
 */
#include "support/push_fixture.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "common/xmel.h"
#include "platform/pmshapi.h"
#include "settings/extras.h"

using namespace mailtest;

namespace xmeltest {

namespace {

template <typename Idle, typename Pred>
bool WaitFor(Idle idle, Pred pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        idle();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

void PushFixture::SetUp() {
    AppFixture::SetUp();
    CHECKLIMITS pl = ShortLimits(3000, 8000);
    SetCheckLimits(&pl);
}

void PushFixture::TearDown() {
    AppFixture::TearDown();
    SetCheckLimits(nullptr);
    SetTestImapPorts(0, 0);
    ExtrasForget();
}

void PushFixture::StartImap(const std::string& server, const std::string& port, const std::string& user,
                            const std::string& password, bool pushOff, ULONG pollMinutes, const char* passwordCommand) {
    SETTINGS rec = DefaultRecord();
    rec.ulPollMinutes = pollMinutes;
    snprintf(rec.szServer, sizeof rec.szServer, "%s", server.c_str());
    snprintf(rec.szPort, sizeof rec.szPort, "%s", port.c_str());
    snprintf(rec.szUser, sizeof rec.szUser, "%s", user.c_str());
    snprintf(rec.szPassword, sizeof rec.szPassword, "%s", password.c_str());
    profile_ = dir_.File("XMEL.INI");
    WriteRecord(profile_, rec);
    HINI h = PrfOpenProfile(0, profile_.c_str());
    if (pushOff) {
        EXPECT_TRUE(ExtraWrite(h, FindExtraKey(EXTRA_PUSH), "off"));
    }
    if (passwordCommand) {
        EXPECT_TRUE(ExtraWrite(h, FindExtraKey(EXTRA_PASSWORD_COMMAND), passwordCommand));
    }
    for (const auto& extra : extras_)
        EXPECT_TRUE(ExtraWrite(h, FindExtraKey(extra.first.c_str()), extra.second.c_str()));
    PrfCloseProfile(h);
    Start(&rec);
}

bool PushFixture::WaitState(ULONG state, int ms) {
    return WaitFor([this] { Idle(); }, [&] { return PushState() == state; }, ms);
}

size_t PushFixture::PushReports() const {
    size_t n = 0;
    for (const Report& r : reports_)
        if (r.poll == POLL_PUSH) ++n;
    return n;
}

bool PushFixture::WaitPushCount(ULONG count, size_t after, int ms) {
    return WaitFor([this] { Idle(); },
                   [&] {
                       for (size_t i = after; i < reports_.size(); ++i)
                           if (reports_[i].poll == POLL_PUSH && reports_[i].code == ST_OK && reports_[i].count == count)
                               return true;
                       return false;
                   },
                   ms);
}

bool PushFixture::WaitConnections(ULONG n, int ms) {
    return WaitFor([this] { Idle(); }, [&] { return PushConnections() == n; }, ms);
}

std::vector<std::string> PushFixture::Untagged(ScriptedServer& srv) {
    std::vector<std::string> out;
    for (std::string line : srv.Commands()) {
        size_t sp = line.find(' ');
        if (line.size() > 1 && line[0] == 'a' && sp != std::string::npos) line = line.substr(sp + 1);
        out.push_back(line);
    }
    return out;
}

bool PushFixture::WaitLine(ScriptedServer& srv, const std::string& start, int nth, int ms) {
    return WaitFor([] {},
                   [&] {
                       int seen = 0;
                       for (const std::string& line : Untagged(srv))
                           if (line.rfind(start, 0) == 0) ++seen;
                       return seen >= nth;
                   },
                   ms);
}

std::string StatusReply(const std::string& tag, int unseen) {
    return "* STATUS INBOX (UNSEEN " + std::to_string(unseen) + ")\r\n" + tag + " OK done\r\n";
}

std::vector<Step> IdleScript(int unseen, std::vector<Step> tail) {
    std::vector<Step> s = {
        Send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"),
        ReadLine(),
        Send("a1 OK logged in\r\n"),
        ReadLine(),
        Send("* 5 EXISTS\r\n* 0 RECENT\r\na2 OK [READ-ONLY] examined\r\n"),
        ReadLine(),
        Send(StatusReply("a3", unseen)),
        ReadLine(),
        Send("+ idling\r\n"),
    };
    return Join(s, tail);
}

}  // namespace xmeltest
