"""The real host on a headless sway whose desktop portal offers remote desktop (a backend for another desktop,
installed beside sway): the host makes a session there first, which asks nothing, and closes it at once. Where
the portal cannot make one (it fails, refuses the call, or never answers) keys go through the compositor's own
virtual devices, the log says why, and a paired phone types into a native window; where it can, the portal is
kept and the session it made is not left open."""
import json
import os
import signal
import subprocess
import time
import unittest

import hostproc

hostproc.isolate()

import dbus  # noqa: E402

from gnome_session import SYSTEM_PYTHON, Observer  # noqa: E402
from session_rig import die_with_parent  # noqa: E402
from sway_session import SwaySession  # noqa: E402
from test_wlroots_input import typed  # noqa: E402
import wayland_host  # noqa: E402

SESSION = None
OBSERVER = None
FAKE_PORTAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "fake_portal.py")
PORTAL = ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
WLROOTS_LINE = ("input: Wayland session (XDG_SESSION_TYPE is wayland, wlroots) — the compositor offers virtual "
                "keyboard and pointer, and its desktop portal offers remote desktop but could not make its session "
                "(%s): keys and pointer go through the wlroots virtual devices")
KEPT_LINE = ("input: the desktop portal made a remote-desktop session (closed again at once), so it is used rather "
             "than the compositor's virtual devices")
PORTAL_PATH = "keys and pointer go through the desktop portal"


class FakePortal:
    """tests/support/fake_portal.py on the session's bus, with those parameters; ready when it answers."""

    def __init__(self, session, params, timeout=15):
        self.bus = dbus.bus.BusConnection(session.env["DBUS_SESSION_BUS_ADDRESS"])
        self.proc = subprocess.Popen([SYSTEM_PYTHON, "-m", "dbusmock", "--template", FAKE_PORTAL, "-p",
                                      json.dumps(params)], env=session.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=die_with_parent)
        deadline = time.time() + timeout
        while True:
            try:
                self.log()  # newer dbusmock owns the name before its template has added the portal
                return
            except dbus.DBusException:
                if time.time() > deadline or self.proc.poll() is not None:
                    self.stop()
                    raise
                time.sleep(0.05)

    def _call(self, method):
        return [str(v) for v in self.bus.get_object(*PORTAL).get_dbus_method(method, "org.freedesktop.DBus.Mock")()]

    def log(self):
        return self._call("Log")

    def sessions(self):
        return self._call("Sessions")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        if self.bus:
            self.bus.close()
            self.bus = None


def setUpModule():
    global SESSION, OBSERVER
    SESSION = SwaySession()
    OBSERVER = Observer(SESSION)


def tearDownModule():
    OBSERVER.close()
    SESSION.stop()


class PortalThatCannotMakeItsSession(unittest.TestCase):
    def test_the_host_probes_the_portal_and_falls_back_to_the_compositor(self):
        cases = [  # the fake portal's CreateSession -> why the log gives (None: the portal is kept)
            ("fails", "CreateSession answered 2, failed"),
            ("error", "CreateSession: Remote desktop sessions are not available here"),
            ("silent", "no answer to CreateSession within 3 s"),
            ("answers", None),
        ]
        for how, why in cases:
            with self.subTest(create_session=how):
                portal = FakePortal(SESSION, {"create_session": how})
                self.addCleanup(portal.stop)
                host = hostproc.Host(session=SESSION)
                self.addCleanup(host.stop)
                host.wait_listening(timeout=20)
                self.assertTrue(host.wait_log("keys and pointer go through"), host.log()[-3000:])
                log = host.log()
                self.assertEqual([e for e in portal.log() if "CreateSession" in e], ["first CreateSession"])
                self.assertEqual(portal.sessions(), [])
                if why is None:
                    self.assertIn(KEPT_LINE, log)
                    self.assertIn(PORTAL_PATH, log)
                    self.assertNotIn("wlroots virtual devices", log)
                else:
                    self.assertEqual(log.count(WLROOTS_LINE % why), 1, log[-3000:])
                    self.assertNotIn(PORTAL_PATH, log)
                    host.close_window("Quillora Host")
                    phone = wayland_host.pair(SESSION, host, "Test Phone")
                    self.addCleanup(phone.close)
                    phone.reconnect()
                    phone.recv("perms")
                    self.assertTrue(OBSERVER.wait(OBSERVER.active, 10))
                    OBSERVER.clear()
                    phone.send({"t": "text", "s": "oké"})
                    want = [ord("o"), ord("k"), 0xe9]
                    self.assertTrue(OBSERVER.wait(lambda: len(typed(OBSERVER)) >= len(want)), OBSERVER.events[-20:])
                    self.assertEqual(typed(OBSERVER), want)
                    phone.close()
                host.stop()
                portal.stop()


if __name__ == "__main__":
    unittest.main()
