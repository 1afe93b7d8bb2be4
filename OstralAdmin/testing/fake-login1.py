#!/usr/bin/python3
"""A stand-in for logind on the system bus: owns org.freedesktop.login1, emits the signals named
on the command line in order, then lets the name go and exits.

Commands: sleep:true and sleep:false emit Manager.PrepareForSleep(true/false) on
/org/freedesktop/login1; lock and unlock emit Session.Lock and Session.Unlock on
/org/freedesktop/login1/session/c1; wait:SECONDS pauses. screensaver:true and screensaver:false
stand in for the desktop's screen saver instead: on the session bus (DBUS_SESSION_BUS_ADDRESS)
they own org.freedesktop.ScreenSaver and emit its ActiveChanged(true/false).

Usage: fake-login1.py COMMAND...   (the bus is the one DBUS_SYSTEM_BUS_ADDRESS names)
"""

import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service

NAME = "org.freedesktop.login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"


class Manager(dbus.service.Object):
    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass


class Session(dbus.service.Object):
    @dbus.service.signal(SESSION, signature="")
    def Lock(self):
        pass

    @dbus.service.signal(SESSION, signature="")
    def Unlock(self):
        pass


class ScreenSaver(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


def screensaver(active):
    bus = dbus.SessionBus()
    saver = ScreenSaver(bus, "/org/freedesktop/ScreenSaver")
    name = "org.freedesktop.ScreenSaver"
    if bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) not in (
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
        sys.stderr.write("fake-login1: %s is owned by someone else\n" % name)
        return 1
    saver.ActiveChanged(active)
    bus.flush()
    time.sleep(0.2)
    bus.release_name(name)
    bus.flush()
    return 0


def main():
    commands = sys.argv[1:]
    if not commands:
        sys.stderr.write(__doc__)
        return 2
    if commands in (["screensaver:true"], ["screensaver:false"]):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        return screensaver(commands[0] == "screensaver:true")
    # Exporting objects needs a main loop attached, even though this one never runs it.
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    manager = Manager(bus, "/org/freedesktop/login1")
    session = Session(bus, "/org/freedesktop/login1/session/c1")
    reply = bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply not in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER,
                     dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
        sys.stderr.write("fake-login1: %s is owned by someone else\n" % NAME)
        return 1
    for command in commands:
        if command == "sleep:true":
            manager.PrepareForSleep(True)
        elif command == "sleep:false":
            manager.PrepareForSleep(False)
        elif command == "lock":
            session.Lock()
        elif command == "unlock":
            session.Unlock()
        elif command.startswith("wait:"):
            bus.flush()
            time.sleep(float(command[len("wait:"):]))
        else:
            sys.stderr.write("fake-login1: unknown command %s\n" % command)
            return 2
    bus.flush()
    # Listeners may check the owner of the name when a signal arrives; keep it a moment longer.
    time.sleep(0.2)
    bus.release_name(NAME)
    bus.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
