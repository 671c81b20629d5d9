#!/usr/bin/python3
# notify_server.py - a notification server of the tests' own on the
# session bus (org.freedesktop.Notifications): it logs each Notify call as
# one JSON line to LOG and answers a notification that has a default
# action with that action, as a click on it would.
#
# With "held" a notification waits for its click as on a desktop: SIGUSR1
# clicks the newest one (its default action, then it closes as dismissed
# by the user, as notification daemons do).
#
# With "silent" it takes the calls and never answers them, as a server
# that hangs.
#
#   notify_server.py LOG markup|plain|silent [held]
import json
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
log = open(sys.argv[1], "a")
markup = sys.argv[2] == "markup"
held = len(sys.argv) > 3 and sys.argv[3] == "held"
silent = sys.argv[2] == "silent"


class Server(dbus.service.Object):
    last = 0

    @dbus.service.method(IFACE, in_signature="", out_signature="as", async_callbacks=("reply", "error"))
    def GetCapabilities(self, reply, error):
        log.write(json.dumps({"asked": "GetCapabilities"}) + "\n")
        log.flush()
        if not silent:
            reply(["body", "actions"] + (["body-markup"] if markup else []))

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("xmel-tests", "xmel", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.last += 1
        log.write(json.dumps({"app": str(app), "icon": str(icon), "summary": str(summary), "body": str(body),
                              "actions": [str(a) for a in actions], "id": self.last}) + "\n")
        log.flush()
        if "default" in actions and not held:
            GLib.timeout_add(100, self.Click)
        return self.last

    def Click(self):
        self.ActionInvoked(self.last, "default")
        return False

    def ClickAndClose(self):
        if self.last:
            log.write(json.dumps({"clicked": self.last}) + "\n")
            log.flush()
            self.ActionInvoked(self.last, "default")
            self.NotificationClosed(self.last, 2)
        return True

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


bus = dbus.SessionBus()
name = dbus.service.BusName(IFACE, bus)
server = Server(bus, "/org/freedesktop/Notifications")
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, server.ClickAndClose)
log.write("ready\n")
log.flush()
GLib.MainLoop().run()
