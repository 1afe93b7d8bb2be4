#!/usr/bin/python3
"""A stand-in for logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS), and for the desktop's
screen savers on the session bus (DBUS_SESSION_BUS_ADDRESS).

Usage:
  fake-login1.py [--inhibitors FILE] COMMAND...
      Owns the names the commands need, runs the commands in order, then lets the names go and
      exits: 0 when every command ran, 1 when a name is owned by someone else, 2 on a bad command.
  fake-login1.py [--inhibitors FILE] serve
      Owns org.freedesktop.login1 until its standard input ends or it gets SIGTERM or SIGINT.
      It prints "ready" once it owns the name, then reads one command a line from its standard
      input and prints "done COMMAND" after each (or "failed COMMAND", the reason on stderr).
      Names of the session bus are taken at their first command and kept.

Commands:
  sleep:true, sleep:false         Manager.PrepareForSleep(true/false) on /org/freedesktop/login1
  lock, unlock                    Session.Lock and Session.Unlock of the session c1
                                  (/org/freedesktop/login1/session/c1)
  lockedhint:true, lockedhint:false
                                  the session c1's LockedHint becomes true or false: its
                                  Properties.PropertiesChanged for org.freedesktop.login1.Session
                                  (the session also answers Properties.Get and GetAll)
  screensaver:true, screensaver:false
                                  owns org.freedesktop.ScreenSaver on the session bus and emits
                                  its ActiveChanged(true/false) on /org/freedesktop/ScreenSaver
  gnome-screensaver:true, gnome-screensaver:false
                                  owns org.gnome.ScreenSaver on the session bus and emits its
                                  ActiveChanged(true/false) on /org/gnome/ScreenSaver
  inhibit:refuse, inhibit:allow   Manager.Inhibit refuses with AccessDenied, or hands out
                                  inhibitors again (the default)
  wait:SECONDS                    pauses, answering calls meanwhile

Manager.Inhibit(what, who, why, mode) answers with the write end of a pipe as the inhibitor's
file descriptor; the fake watches the read end, which hangs up once the caller has closed every
copy of it. Each call is appended as one JSON line to FILE (--inhibitors FILE, or the file the
environment variable FAKE_LOGIN1_INHIBITORS names; none: not recorded):
  {"event": "taken", "id": N, "what": ..., "who": ..., "why": ..., "mode": ...}
  {"event": "refused", "id": N, "what": ..., "who": ..., "why": ..., "mode": ...}
  {"event": "released", "id": N}
Calls are answered only while the fake waits: in serve mode all along, otherwise during wait:
and the moment it keeps the names after its last command.
"""

import json
import os
import signal
import sys

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"
MANAGER_PATH = "/org/freedesktop/login1"
SESSION_PATH = "/org/freedesktop/login1/session/c1"


class Usage(Exception):
    pass


class Manager(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, MANAGER_PATH)
        self.record = record
        self.refuse = False
        self.calls = 0

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        self.calls += 1
        number = self.calls
        details = {"id": number, "what": str(what), "who": str(who), "why": str(why),
                   "mode": str(mode)}
        if self.refuse:
            self.record(dict(event="refused", **details))
            raise dbus.exceptions.DBusException(
                "Permission denied", name="org.freedesktop.DBus.Error.AccessDenied")
        read_end, write_end = os.pipe()

        def hung_up(fd, condition):
            self.record({"event": "released", "id": number})
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, hung_up)
        # UnixFd keeps a copy of its own until the answer is sent; ours must go at once, or the
        # read end would never hang up.
        handed = dbus.types.UnixFd(write_end)
        os.close(write_end)
        self.record(dict(event="taken", **details))
        return handed


class Session(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, SESSION_PATH)
        self.locked_hint = False

    @dbus.service.signal(SESSION, signature="")
    def Lock(self):
        pass

    @dbus.service.signal(SESSION, signature="")
    def Unlock(self):
        pass

    def properties(self):
        return dbus.Dictionary({"LockedHint": dbus.Boolean(self.locked_hint)}, signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        found = self.properties() if interface == SESSION else {}
        if name not in found:
            raise dbus.exceptions.DBusException(
                "No such property %s.%s" % (interface, name),
                name="org.freedesktop.DBus.Error.UnknownProperty")
        return found[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface == SESSION else dbus.Dictionary({}, signature="sv")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def set_locked_hint(self, value):
        self.locked_hint = value
        self.PropertiesChanged(SESSION, self.properties(), dbus.Array([], signature="s"))


class FreedesktopScreenSaver(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


class GnomeScreenSaver(dbus.service.Object):
    @dbus.service.signal("org.gnome.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


# The session bus's screen savers by command: well-known name, object path and object.
SCREEN_SAVERS = {
    "screensaver": ("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                    FreedesktopScreenSaver),
    "gnome-screensaver": ("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", GnomeScreenSaver),
}


def own(bus, name):
    reply = bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply not in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER,
                     dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
        sys.stderr.write("fake-login1: %s is owned by someone else\n" % name)
        return False
    return True


def pump(seconds):
    """Answers calls and watches inhibitors for `seconds`."""
    loop = GLib.MainLoop()
    GLib.timeout_add(max(0, int(seconds * 1000)), loop.quit)
    loop.run()


def flag(command, prefix):
    value = command[len(prefix) + 1:]
    if value not in ("true", "false"):
        raise Usage("unknown command %s" % command)
    return value == "true"


class Fake:
    """The objects and names of the buses, each made and taken at its first use."""

    def __init__(self, inhibitors):
        self.inhibitors = inhibitors
        self.system = None
        self.manager = None
        self.session = None
        self.session_bus = None
        self.savers = {}

    def record(self, entry):
        if self.inhibitors:
            with open(self.inhibitors, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

    def logind(self):
        """Owns logind's name on the system bus; False when someone else owns it."""
        if self.system is None:
            self.system = dbus.SystemBus()
            # The objects exist before the name does, so that whoever sees it owned finds them.
            self.manager = Manager(self.system, self.record)
            self.session = Session(self.system)
            if not own(self.system, NAME):
                return False
        return True

    def saver(self, kind):
        if kind not in self.savers:
            if self.session_bus is None:
                self.session_bus = dbus.SessionBus()
            name, path, kind_of_saver = SCREEN_SAVERS[kind]
            saver = kind_of_saver(self.session_bus, path)
            if not own(self.session_bus, name):
                return None
            self.savers[kind] = saver
        return self.savers[kind]

    def run(self, command):
        """Runs one command; False when a name it needs is owned by someone else."""
        kind = command.split(":", 1)[0]
        if kind in SCREEN_SAVERS:
            active = flag(command, kind)
            saver = self.saver(kind)
            if saver is None:
                return False
            saver.ActiveChanged(active)
            self.session_bus.flush()
            return True
        if command.startswith("wait:"):
            try:
                seconds = float(command[len("wait:"):])
            except ValueError:
                raise Usage("unknown command %s" % command) from None
            self.flush()
            pump(seconds)
            return True
        if command not in ("sleep:true", "sleep:false", "lock", "unlock", "lockedhint:true",
                           "lockedhint:false", "inhibit:refuse", "inhibit:allow"):
            raise Usage("unknown command %s" % command)
        if not self.logind():
            return False
        if kind == "sleep":
            self.manager.PrepareForSleep(flag(command, kind))
        elif command == "lock":
            self.session.Lock()
        elif command == "unlock":
            self.session.Unlock()
        elif kind == "lockedhint":
            self.session.set_locked_hint(flag(command, kind))
        else:
            self.manager.refuse = command == "inhibit:refuse"
        self.system.flush()
        return True

    def flush(self):
        for bus in (self.system, self.session_bus):
            if bus is not None:
                bus.flush()

    def let_go(self):
        if self.system is not None:
            self.system.release_name(NAME)
        for kind in self.savers:
            self.session_bus.release_name(SCREEN_SAVERS[kind][0])
        self.flush()


def serve(fake):
    if not fake.logind():
        return 1
    loop = GLib.MainLoop()
    pending = bytearray()

    def answer(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def on_input(fd, condition):
        chunk = os.read(fd, 4096)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            command = line.decode("utf-8", "replace").strip()
            if not command:
                continue
            try:
                ran = fake.run(command)
            except Usage as error:
                sys.stderr.write("fake-login1: %s\n" % error)
                ran = False
            answer(("done " if ran else "failed ") + command)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                      on_input)
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    answer("ready")
    loop.run()
    fake.let_go()
    return 0


def main():
    arguments = sys.argv[1:]
    inhibitors = os.environ.get("FAKE_LOGIN1_INHIBITORS")
    if arguments[:1] == ["--inhibitors"] and len(arguments) >= 2:
        inhibitors = arguments[1]
        arguments = arguments[2:]
    if not arguments:
        sys.stderr.write(__doc__)
        return 2
    # Exporting objects and answering calls need a main loop attached.
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    fake = Fake(inhibitors)
    if arguments == ["serve"]:
        return serve(fake)
    try:
        for command in arguments:
            if not fake.run(command):
                return 1
    except Usage as error:
        sys.stderr.write("fake-login1: %s\n" % error)
        return 2
    # Listeners may check the owner of a name when a signal arrives, and may call in answer to
    # one; keep the names a moment longer.
    fake.flush()
    pump(0.2)
    fake.let_go()
    return 0


if __name__ == "__main__":
    sys.exit(main())
