#!/usr/bin/python3
"""A notification server for tests: owns org.freedesktop.Notifications on the session bus.

Notify answers with increasing ids (or the id it replaces), CloseNotification emits
NotificationClosed(id, 3) as a real server does, and every call is appended as one JSON line to
the log file. The test-control interface org.freedesktop.Notifications.Test lets a test click a
notification: InvokeAction(id, key) emits ActionInvoked and then NotificationClosed(id, 2) from
the owner of the name, which is the only sender libnotify listens to. Calls() returns the log.

Usage: fake-notifyd.py LOGFILE
"""

import json
import sys

import dbus
import dbus.service

import fake_session_service

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST = "org.freedesktop.Notifications.Test"


def plain(value):
    """A D-Bus value as a JSON-friendly Python value."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                          dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(item) for item in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(key): plain(item) for key, item in value.items()}
    return str(value)


class InvalidId(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Notifications.InvalidId"


class Server(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, PATH)
        self.log_path = log_path
        self.calls = []
        self.next_id = 1
        self.open = set()

    def record(self, entry):
        line = json.dumps(entry, sort_keys=True)
        self.calls.append(line)
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(line + "\n")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        if replaces_id != 0 and replaces_id in self.open:
            notification_id = int(replaces_id)
        else:
            notification_id = self.next_id
            self.next_id += 1
        self.open.add(notification_id)
        self.record({
            "call": "Notify", "id": notification_id, "app_name": str(app_name),
            "replaces_id": int(replaces_id), "app_icon": str(app_icon),
            "summary": str(summary), "body": str(body), "actions": plain(actions),
            "hints": plain(hints), "timeout": int(timeout),
        })
        return dbus.UInt32(notification_id)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.record({"call": "CloseNotification", "id": int(notification_id)})
        if notification_id not in self.open:
            raise InvalidId("no notification with id %d" % notification_id)
        self.open.discard(int(notification_id))
        self.NotificationClosed(notification_id, dbus.UInt32(3))

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake-notifyd", "Ostral tests", "1.0", "1.2")

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.method(TEST, in_signature="us", out_signature="")
    def InvokeAction(self, notification_id, action_key):
        self.record({"call": "InvokeAction", "id": int(notification_id), "key": str(action_key)})
        self.ActionInvoked(notification_id, action_key)
        self.open.discard(int(notification_id))
        self.NotificationClosed(notification_id, dbus.UInt32(2))

    @dbus.service.method(TEST, in_signature="", out_signature="as")
    def Calls(self):
        return self.calls


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: fake-notifyd.py LOGFILE\n")
        return 2
    return fake_session_service.serve(NAME, lambda bus: Server(bus, sys.argv[1]))


if __name__ == "__main__":
    sys.exit(main())
