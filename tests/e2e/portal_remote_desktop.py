"""A small client of the desktop portal's RemoteDesktop interface (dbus-python), for tests that drive a desktop's
portal directly rather than through the host:

    rd = RemoteDesktop(env)                        # env: the session's (its bus)
    token = rd.open(persist=True)                  # CreateSession, SelectDevices, Start; the restore token
    rd.key(0x61, True); rd.motion(10, 0); rd.button(BTN_LEFT, True); rd.axis(0, 15); rd.axis_discrete(0, 1)
    rd.close()

open() raises PortalError with the response code when a step is refused (1: the user cancelled, 2: other).
Run with Debian's python3 (dbus, gi).
"""
import secrets

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DEST = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.RemoteDesktop"
KEYBOARD, POINTER = 1, 2
BTN_LEFT, BTN_RIGHT = 0x110, 0x111


class PortalError(RuntimeError):
    def __init__(self, step, code):
        super().__init__("%s answered %d" % (step, code))
        self.step, self.code = step, code


class RemoteDesktop:
    def __init__(self, env):
        DBusGMainLoop(set_as_default=True)
        self.bus = dbus.bus.BusConnection(env["DBUS_SESSION_BUS_ADDRESS"])
        self.portal = dbus.Interface(self.bus.get_object(DEST, PATH), IFACE)
        self.session = None
        self.devices = 0

    def version(self):
        return int(self.bus.get_object(DEST, PATH).Get(IFACE, "version",
                                                        dbus_interface="org.freedesktop.DBus.Properties"))

    def _request(self, step, call, options, timeout):
        """Calls a Request-returning method and waits for its Response; the results."""
        token = "quillora" + secrets.token_hex(4)
        options["handle_token"] = token
        sender = self.bus.get_unique_name()[1:].replace(".", "_")
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)
        loop = GLib.MainLoop()
        answer = {}

        def on_response(code, results):
            answer["code"], answer["results"] = int(code), results
            loop.quit()
        match = self.bus.add_signal_receiver(on_response, "Response", "org.freedesktop.portal.Request", DEST, path)
        try:
            call(dbus.Dictionary(options, signature="sv"))
            timer = GLib.timeout_add(int(timeout * 1000), loop.quit)
            loop.run()
            if "code" in answer:
                GLib.source_remove(timer)
        finally:
            match.remove()
        if "code" not in answer:
            raise PortalError(step, -1)
        if answer["code"] != 0:
            raise PortalError(step, answer["code"])
        return answer["results"]

    def open(self, persist=False, restore_token=None, timeout=30):
        """Makes and starts an input-only session (keyboard and pointer); the restore token Start returned,
        if any."""
        r = self._request("CreateSession", lambda o: self.portal.CreateSession(o),
                          {"session_handle_token": "quillora" + secrets.token_hex(4)}, timeout)
        self.session = str(r["session_handle"])
        opts = {"types": dbus.UInt32(KEYBOARD | POINTER)}
        if persist:
            opts["persist_mode"] = dbus.UInt32(2)
        if restore_token:
            opts["restore_token"] = restore_token
        self._request("SelectDevices", lambda o: self.portal.SelectDevices(self.session, o), opts, timeout)
        r = self._request("Start", lambda o: self.portal.Start(self.session, "", o), {}, timeout)
        self.devices = int(r.get("devices", 0))
        token = r.get("restore_token")
        return str(token) if token else None

    def close(self):
        if self.session:
            try:
                self.bus.get_object(DEST, self.session).Close(dbus_interface="org.freedesktop.portal.Session")
            except dbus.DBusException:
                pass
            self.session = None

    def _o(self):
        return dbus.Dictionary({}, signature="sv")

    def keysym(self, keysym, pressed):
        self.portal.NotifyKeyboardKeysym(self.session, self._o(), dbus.Int32(keysym), dbus.UInt32(int(pressed)))

    def keycode(self, code, pressed):
        self.portal.NotifyKeyboardKeycode(self.session, self._o(), dbus.Int32(code), dbus.UInt32(int(pressed)))

    def motion(self, dx, dy):
        self.portal.NotifyPointerMotion(self.session, self._o(), dbus.Double(dx), dbus.Double(dy))

    def button(self, button, pressed):
        self.portal.NotifyPointerButton(self.session, self._o(), dbus.Int32(button), dbus.UInt32(int(pressed)))

    def axis(self, dx, dy, finish=True):
        self.portal.NotifyPointerAxis(self.session, dbus.Dictionary({"finish": dbus.Boolean(finish)},
                                                                      signature="sv"),
                                      dbus.Double(dx), dbus.Double(dy))

    def axis_discrete(self, axis, steps):
        self.portal.NotifyPointerAxisDiscrete(self.session, self._o(), dbus.UInt32(axis), dbus.Int32(steps))

    def flush(self):
        """Returns once the portal has handled every call before it (its calls are handled in order)."""
        self.version()

