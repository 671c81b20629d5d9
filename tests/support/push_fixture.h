/*
 * push_fixture.h - the push link as the window meets it: the real window
 * procedure on the headless backend and the virtual clock (app_harness.h)
 * with an IMAP profile, and the waits a test of the link needs.
 *
 * The link's thread talks to real sockets in real time; its schedule
 * (the re-issue, the back-off, the hour after a rejected login) runs on
 * the window's timer, so a test moves it with AdvanceMs and never sleeps
 * for it.  The waits here are bounded waits for the link's thread to get
 * somewhere, never a stand-in for the schedule.
 */
#ifndef XMEL_TEST_PUSH_FIXTURE_H
#define XMEL_TEST_PUSH_FIXTURE_H

#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "mailcheck/push.h"
#include "support/app_harness.h"
#include "support/mail_server.h"

namespace xmeltest {

class PushFixture : public AppFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Starts the window with an IMAP profile of these fields (push on
     * unless pushOff; a password command when one is given: the keys are
     * stored before the start). */
    void StartImap(const std::string& server, const std::string& port, const std::string& user,
                   const std::string& password, bool pushOff = false, ULONG pollMinutes = 10,
                   const char* passwordCommand = nullptr);
    /* Waits until the window has heard the link's state be `state`
     * (dispatching meanwhile). */
    bool WaitState(ULONG state, int ms = 10000);
    /* Waits for a report with this count from the link (its poll
     * POLL_PUSH) behind the first `after` reports. */
    bool WaitPushCount(ULONG count, size_t after = 0, int ms = 10000);
    /* Waits until the link holds n connections. */
    bool WaitConnections(ULONG n, int ms = 10000);
    /* Waits until srv has received a line that starts with `start` (a tag
     * and a space skipped), the `nth` such line counted from 1. */
    static bool WaitLine(mailtest::ScriptedServer& srv, const std::string& start, int nth = 1, int ms = 10000);
    /* The lines srv received, tags taken off. */
    static std::vector<std::string> Untagged(mailtest::ScriptedServer& srv);
    /* State messages the window received so far. */
    size_t StateMessages() const { return CountMessages(UM_PUSHSTATE); }
    /* The reports that came over the link. */
    size_t PushReports() const;

    /* Profile keys StartImap stores beside the ones it sets itself. */
    std::vector<std::pair<std::string, std::string>> extras_;
};

/* The script of a server that lists IDLE in its greeting, takes the login,
 * EXAMINE and the count (`unseen`), and starts IDLE (tags a1 to a4); then
 * `tail`. */
std::vector<mailtest::Step> IdleScript(int unseen, std::vector<mailtest::Step> tail = {});
/* The reply to a count with this tag. */
std::string StatusReply(const std::string& tag, int unseen);

}  // namespace xmeltest

#endif
