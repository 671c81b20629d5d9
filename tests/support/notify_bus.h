/*
 * notify_bus.h - a private session bus (dbus-daemon --session with a
 * configuration that starts nothing by itself, so the desktop's own
 * notification daemon is never activated) and the tests' notification
 * server on it (support/notify_server.py), which logs every notification
 * it gets as one JSON line.
 *
 * StartBus sets DBUS_SESSION_BUS_ADDRESS of this process to the bus;
 * Stop (and the end of the object) ends both by their ids and unsets it,
 * and so does the end of this process.
 */
#ifndef XMEL_TEST_NOTIFY_BUS_H
#define XMEL_TEST_NOTIFY_BUS_H

#include <sys/types.h>

#include <string>

namespace xmeltest {

class NotifyBus {
public:
    NotifyBus() = default;
    ~NotifyBus() { Stop(); }
    NotifyBus(const NotifyBus&) = delete;
    NotifyBus& operator=(const NotifyBus&) = delete;

    /* The bus, its configuration in folder dir; false when it did not
     * start. */
    bool StartBus(const std::string& dir);
    /* The server on it, "markup" or "plain" (whether it reads markup in
     * bodies); held: it clicks only when Click says so, else it clicks
     * each notification with a default action at once.  Its log goes to
     * dir; false when it did not say it was ready. */
    bool StartServer(const std::string& mode, bool held = false);
    void StopServer();
    void Stop();

    /* Clicks the newest notification of a held server, and closes it. */
    bool Click();

    const std::string& address() const { return address_; }
    const std::string& log() const { return log_; }
    std::string LogText() const;
    /* Waits (a real component: up to 10 s) until the log holds text. */
    bool WaitLog(const std::string& text) const;

private:
    std::string dir_, address_, log_;
    pid_t bus_ = -1, server_ = -1;
};

}  // namespace xmeltest

#endif
