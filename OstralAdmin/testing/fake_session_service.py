"""The life of a fake service on the session bus, shared by the test fakes: export the object,
then take the well-known name (so that whoever sees it owned finds the object exported), and run
until SIGTERM, SIGINT or the bus going away."""

import signal

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib


def serve(name, make_object):
    """Runs the service `name` whose object `make_object(bus)` exports; returns the exit status."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    exported = make_object(bus)
    loop = GLib.MainLoop()
    owned = dbus.service.BusName(name, bus, do_not_queue=True)
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    bus.add_signal_receiver(loop.quit, signal_name="Disconnected",
                            dbus_interface="org.freedesktop.DBus.Local")
    loop.run()
    del owned, exported
    return 0
