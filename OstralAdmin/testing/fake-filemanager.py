#!/usr/bin/python3
"""A file manager for tests: owns org.freedesktop.FileManager1 on the session bus.

ShowItems, ShowFolders and ShowItemProperties answer at once and append each call as one JSON
line ({"call", "uris", "startup_id"}) to the log file; nothing is shown.

Usage: fake-filemanager.py LOGFILE
"""

import json
import sys

import dbus
import dbus.service

import fake_session_service

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, PATH)
        self.log_path = log_path

    def record(self, call, uris, startup_id):
        line = json.dumps({"call": call, "uris": [str(uri) for uri in uris],
                           "startup_id": str(startup_id)}, sort_keys=True)
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(line + "\n")

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        self.record("ShowItems", uris, startup_id)

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        self.record("ShowFolders", uris, startup_id)

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItemProperties(self, uris, startup_id):
        self.record("ShowItemProperties", uris, startup_id)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: fake-filemanager.py LOGFILE\n")
        return 2
    return fake_session_service.serve(NAME, lambda bus: FileManager(bus, sys.argv[1]))


if __name__ == "__main__":
    sys.exit(main())
