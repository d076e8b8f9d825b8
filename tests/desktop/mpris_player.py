#!/usr/bin/python3
# A minimal MPRIS media player for tests: owns org.mpris.MediaPlayer2.quilloratest on the session bus.
# Arguments: title artist. Reads commands on stdin: "play", "pause", "stop", "quit".
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PLAYER = "org.mpris.MediaPlayer2.Player"


class Player(dbus.service.Object):
    def __init__(self, bus, title, artist):
        super().__init__(bus, "/org/mpris/MediaPlayer2")
        self.status = "Playing"
        self.meta = dbus.Dictionary({"xesam:title": dbus.String(title),
                                     "xesam:artist": dbus.Array([dbus.String(artist)], signature="s")},
                                    signature="sv")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface != PLAYER:
            raise dbus.exceptions.DBusException("no such interface")
        if prop == "PlaybackStatus":
            return dbus.String(self.status)
        if prop == "Metadata":
            return self.meta
        raise dbus.exceptions.DBusException("no such property")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"PlaybackStatus": dbus.String(self.status), "Metadata": self.meta}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus, sys.argv[1], sys.argv[2])
    name = dbus.service.BusName("org.mpris.MediaPlayer2.quilloratest", bus)
    loop = GLib.MainLoop()

    def on_input(fd, cond):
        # Unbuffered reads: a line left in a file object's buffer would never wake the watch again.
        data = os.read(fd, 4096).decode()
        if not data:
            loop.quit()
            return False
        for line in data.split("\n"):
            line = line.strip()
            if line == "quit":
                loop.quit()
                return False
            if line:
                player.status = {"play": "Playing", "pause": "Paused", "stop": "Stopped"}.get(line, player.status)
                print("ok " + player.status, flush=True)
        return True

    GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    loop.run()
    del name


main()
