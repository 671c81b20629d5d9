#!/usr/bin/python3
# notify_server.py - a notification server of the tests' own on the
# session bus (org.freedesktop.Notifications): it logs each Notify call as
# one JSON line to LOG and answers a notification that has a default
# action with that action, as a click on it would.
#
#   notify_server.py LOG markup|plain
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
log = open(sys.argv[1], "a")
markup = sys.argv[2] == "markup"


class Server(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"] + (["body-markup"] if markup else [])

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("xmel-tests", "xmel", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        log.write(json.dumps({"app": str(app), "icon": str(icon), "summary": str(summary), "body": str(body),
                              "actions": [str(a) for a in actions]}) + "\n")
        log.flush()
        if "default" in actions:
            GLib.timeout_add(100, self.Click)
        return 1

    def Click(self):
        self.ActionInvoked(1, "default")
        return False

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass


bus = dbus.SessionBus()
name = dbus.service.BusName(IFACE, bus)
Server(bus, "/org/freedesktop/Notifications")
log.write("ready\n")
log.flush()
GLib.MainLoop().run()
