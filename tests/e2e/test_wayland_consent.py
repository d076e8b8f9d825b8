"""The desktop's "Remote desktop" consent across host starts, on a headless GNOME session. Where the portal can
remember it (RemoteDesktop version 2 or later: GNOME 45 and later), the first phone session asks once, a second
host start with the paired phone asks nothing and input and the screen work, a token the portal no longer takes
asks once, and a session the desktop stops is not made again within that phone session but is at the next one.
Where it cannot (version 1: GNOME 43), every host start asks again, as before."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import GnomeSession, SYSTEM_PYTHON, HERE  # noqa: E402
from phone import granted, recv_input  # noqa: E402
import wayland_host  # noqa: E402

SESSION = None
ASKING = "input control: asking the desktop for keyboard and pointer"
ALLOWED = "input control: the desktop allowed keyboard and pointer"
WIZARD = "Set up Quillora Host"


def setUpModule():
    global SESSION
    SESSION = GnomeSession()
    os.environ["XAUTHORITY"] = SESSION.env["XAUTHORITY"]


def tearDownModule():
    SESSION.stop()


def dialog_shows(timeout):
    """Whether a "Remote desktop" dialog shows within timeout seconds (nothing is answered)."""
    r = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "portal_consent.py"), "dump", str(timeout)],
                       env=SESSION.env, capture_output=True, text=True, timeout=timeout + 30)
    return r.returncode == 0


class RememberedConsent(unittest.TestCase):
    """Host starts that share one home folder (its paired phone, its kept token), one after another."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quillora-consent-")
        self.env, self.token = hostproc.shared_home(self.tmp)
        self.host = None
        self.phone = None
        self.observer = SESSION.observer()

    def tearDown(self):
        if self.phone:
            self.phone.close()
        self.observer.close()
        if self.host:
            self.host.stop()  # its portal sessions end with it
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_host(self, step_open=True):
        """step_open: the desktop keeps no consent, so the set-up window opens; with a kept one it must not."""
        if self.host:
            self.host.stop()
        self.host = hostproc.Host(session=SESSION, env=self.env)
        self.host.wait_listening()
        self.host.close_window("Quillora Host")
        if step_open:
            self.host.close_window(WIZARD)
        else:
            # It would open 0.8 s after the menu window appeared.
            deadline = time.monotonic() + 2.5
            while time.monotonic() < deadline:
                self.assertFalse(self.window_shown(WIZARD), "the set-up window opened with nothing left to do")
                time.sleep(0.1)
        time.sleep(1)
        # Never at host start: only a phone's session asks.
        self.assertNotIn(ASKING, self.host.log())
        return self.host

    def window_shown(self, title):
        env = dict(os.environ, DISPLAY=self.host.env["DISPLAY"], XAUTHORITY=self.host.env.get("XAUTHORITY", ""))
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], env=env,
                           capture_output=True, timeout=10)
        return bool(r.stdout.split())

    def first_consent(self):
        self.start_host()
        self.phone = wayland_host.pair(SESSION, self.host, "Test Phone")
        consent = SESSION.answer_consent(allow=True)
        self.phone.reconnect()
        recv_input(self.phone, True)
        self.assertIn("answered", consent.communicate(timeout=30)[0].decode())

    def second_start_without_dialog(self):
        self.phone.close()
        self.start_host(step_open=False)
        self.phone.reconnect()
        self.last_perms = recv_input(self.phone, True)[-1]
        self.assertTrue(self.host.wait_log(ALLOWED))
        self.assertTrue(self.host.wait_log("input control: passing the remembered consent"))

    def type_and_see(self, ch):
        self.observer.wait(self.observer.active, 10)
        self.observer.clear()
        self.phone.send({"t": "key", "c": ch})
        self.assertTrue(self.observer.wait(
            lambda: any(e[0] == "press" and int(e[1], 16) == ord(ch) for e in self.observer.of("key")), 10),
            self.observer.events[-20:])

    def test_a_second_host_start_asks_nothing_and_input_and_the_screen_work(self):
        if not SESSION.remembers_consent:
            self.skipTest("this portal cannot remember a consent (RemoteDesktop version 1)")
        self.first_consent()
        self.assertTrue(os.path.exists(self.token))
        self.assertEqual(os.stat(self.token).st_mode & 0o777, 0o600)
        with open(self.token) as f:
            first = f.read().strip()
        self.assertTrue(first)
        self.assertNotIn(first, self.host.log())
        self.second_start_without_dialog()
        self.assertFalse(dialog_shows(2))
        # What Start gave is kept again (GNOME hands the same token back for a restored session).
        with open(self.token) as f:
            self.assertTrue(f.read().strip())
        self.type_and_see("r")
        # The screen view, under the same remembered consent.
        self.assertTrue(granted(self.last_perms, "screen"))
        self.phone.send({"t": "tv.sub", "w": 320, "h": 180, "z": 1.0, "f": True})
        frame = self.phone.recv("tv.frame", timeout=20)
        self.assertGreater(len(frame["d"]), 0)
        self.phone.send({"t": "tv.unsub"})

    def test_a_stale_token_asks_once(self):
        if not SESSION.remembers_consent:
            self.skipTest("this portal cannot remember a consent (RemoteDesktop version 1)")
        for stale in ("0b7e1b8c-3f6f-4c5e-9a43-5d0c1c6f2a11", "not-a-token-the-portal-gave"):
            with self.subTest(stale=stale):
                self.stale_token_asks_once(stale)

    def stale_token_asks_once(self, stale):
        if self.host is None:
            self.first_consent()
        self.phone.close()
        with open(self.token, "w") as f:
            f.write(stale)
        os.chmod(self.token, 0o600)
        # A kept token, stale or not, starts the next session without the user: nothing is asked at start.
        self.start_host(step_open=False)
        consent = SESSION.answer_consent(allow=True)
        self.phone.reconnect()
        try:
            recv_input(self.phone, True)
        except TimeoutError:
            self.fail(self.host.log()[-3000:] + consent.communicate(timeout=30)[0].decode())
        self.assertIn("answered", consent.communicate(timeout=30)[0].decode())
        self.assertFalse(dialog_shows(1))  # once
        self.assertIn("input control: passing the remembered consent", self.host.log())
        with open(self.token) as f:
            self.assertNotEqual(f.read(), stale)

    def test_a_session_the_desktop_stops_is_remade_at_the_next_phone_session(self):
        if not SESSION.remembers_consent:
            self.skipTest("this portal cannot remember a consent (RemoteDesktop version 1)")
        self.first_consent()
        self.assertTrue(SESSION.stop_remote_desktop_sessions())
        recv_input(self.phone, False, timeout=10)
        # Not within this phone session.
        time.sleep(2)
        self.phone.send({"t": "ping"})
        self.phone.recv("pong")
        self.assertEqual(SESSION.remote_desktop_sessions(), [])
        self.assertEqual(self.host.log().count(ASKING), 1)
        # The next one makes it again, silently, and tells the phone.
        self.phone.close()
        self.phone.reconnect()
        recv_input(self.phone, True)
        self.assertEqual(self.host.log().count(ASKING), 2)
        self.assertFalse(dialog_shows(2))
        self.type_and_see("s")

    def test_without_memory_every_host_start_asks(self):
        if SESSION.remembers_consent:
            self.skipTest("this portal remembers the consent")
        self.first_consent()
        self.assertFalse(os.path.exists(self.token))
        self.phone.close()
        self.start_host()
        consent = SESSION.answer_consent(allow=True)
        self.phone.reconnect()
        recv_input(self.phone, True)
        self.assertIn("answered", consent.communicate(timeout=30)[0].decode())
        self.assertIn("cannot remember the consent", self.host.log())


if __name__ == "__main__":
    unittest.main()
