"""The phone's screen view of a Wayland desktop: the real host on a headless GNOME session, after the one
"Remote desktop" consent, sends tv.frame lines that show the GTK4 observer window's known colours where they are,
at the configured rate while the window animates and none while it is still, with the pointer where the cursor
metadata puts it; the lens follows that pointer. The desktop ending the session turns the screen grant off and
the phone hears it."""
import base64
import os
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import GnomeSession  # noqa: E402
from test_screen_view import decode_rgb  # noqa: E402
import wayland_host  # noqa: E402

SESSION = None
RED, GREEN, BLUE, YELLOW = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)


def setUpModule():
    global SESSION
    SESSION = GnomeSession()
    os.environ["XAUTHORITY"] = SESSION.env["XAUTHORITY"]


def tearDownModule():
    SESSION.stop()


def item(perms, ident):
    return next(i for i in perms["items"] if i["id"] == ident)


def near(rgb, want, tol=40):
    return max(abs(a - b) for a, b in zip(rgb, want)) <= tol


def pixel(rgb, w, x, y):
    return tuple(rgb[(y * w + x) * 3:(y * w + x) * 3 + 3])


class WaylandScreenView(unittest.TestCase):
    """One host, one consent, one observer window (mapped first: mutter keeps a window that maps after input it
    saw below the focused one)."""

    @classmethod
    def setUpClass(cls):
        cls.observer = SESSION.observer()
        cls.host = wayland_host.start_host(SESSION)
        try:
            cls.phone = wayland_host.pair(SESSION, cls.host, "Test Phone")
            consent = SESSION.answer_consent(allow=True)
            cls.phone.reconnect()
            cls.first_screen = item(cls.phone.recv("perms"), "screen")["granted"]
            deadline = time.time() + 30
            while True:
                m = cls.phone.recv("perms", timeout=max(0.1, deadline - time.time()))
                if item(m, "screen")["granted"]:
                    break
            cls.consent_answer = consent.communicate(timeout=30)[0].decode()
        except BaseException:
            cls.host.stop()
            cls.observer.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.phone.close()
        cls.observer.close()
        cls.host.stop()

    def subscribe(self, w, h, follow, z=1.0):
        self.phone.send({"t": "tv.sub", "w": w, "h": h, "z": z, "f": follow})
        self.addCleanup(self.unsubscribe)

    def unsubscribe(self):
        self.phone.send({"t": "tv.unsub"})
        self.assertTrue(self.host.wait_log("tv unsubscribed"))
        self.phone.drain("tv.frame")
        self.phone.drain("tv.state", 0.1)

    def frame_after(self, seconds):
        """The newest frame that came at least `seconds` from now (the stream settles on what it shows)."""
        deadline = time.time() + seconds
        try:
            frame = self.phone.recv("tv.frame", timeout=10)
        except TimeoutError:
            self.fail("no frame: " + self.host.log()[-3000:] + self.host.stderr())
        while time.time() < deadline:
            try:
                frame = self.phone.recv("tv.frame", timeout=max(0.05, deadline - time.time()))
            except TimeoutError:
                break
        w, h = frame["w"], frame["h"]
        return w, h, decode_rgb(base64.b64decode(frame["d"]), w, h)

    def pointer_to(self, dx, dy):
        # Far past the edge: the pointer stops in the corner, wherever it was.
        self.phone.send({"t": "mm", "dx": dx, "dy": dy})

    def test_a_consent_grants_the_screen_with_input(self):
        self.assertIn("answered", self.consent_answer)
        self.assertFalse(self.first_screen)  # asked for when the session opened, not before
        self.assertIn("screen capture: the desktop shares its screen", self.host.log())

    def test_full_view_shows_the_window_at_rate_while_animating_and_nothing_while_still(self):
        self.pointer_to(-5000, -5000)
        self.subscribe(640, 360, "full")
        w, h, rgb = self.frame_after(1.0)
        self.assertEqual((w, h), (640, 360))
        for (x, y), want in [((160, 90), RED), ((480, 90), GREEN), ((160, 270), BLUE), ((400, 300), YELLOW)]:
            self.assertTrue(near(pixel(rgb, w, x, y), want), ((x, y), pixel(rgb, w, x, y), want))
        # The pointer in the top-left corner, as its metadata says: the arrow drawn there, over red.
        self.assertTrue(any(not near(pixel(rgb, w, x, y), RED) for x in range(1, 8) for y in range(1, 10)))

        self.observer.command("animate", "1")
        self.assertTrue(self.observer.wait(lambda: ["animating", "1"] in self.observer.events, 5))
        self.phone.recv("tv.frame", timeout=5)
        time.sleep(0.3)
        self.phone.drain("tv.frame", 0.0)
        start, n = time.time(), 0
        while time.time() - start < 2.0:
            self.phone.recv("tv.frame", timeout=2)
            n += 1
        # Frames keep coming; their rate follows the compositor's draw rate too, so it is the benchmark's figure
        # (bench/bench_wayland_capture.py), measured beside the window's own rate.
        self.assertGreaterEqual(n / (time.time() - start), 10)

        self.observer.command("animate", "0")
        self.assertTrue(self.observer.wait(lambda: ["animating", "0"] in self.observer.events, 5))
        self.phone.drain("tv.frame", 0.5)
        with self.assertRaises(TimeoutError):
            self.phone.recv("tv.frame", timeout=1.0)

    def test_lens_follows_the_pointer_the_metadata_gives(self):
        self.pointer_to(-5000, -5000)
        self.subscribe(360, 480, "cursor")
        # Top left: the lens is the 360x480 points there, red above the middle line, blue below it.
        w, h, rgb = self.frame_after(1.0)
        self.assertEqual((w, h), (360, 480))
        for (x, y), want in [((200, 100), RED), ((300, 340), RED), ((200, 400), BLUE), ((50, 470), BLUE)]:
            self.assertTrue(near(pixel(rgb, w, x, y), want), ((x, y), pixel(rgb, w, x, y), want))

        # Bottom right: the lens follows, green above the middle line and yellow below.
        self.pointer_to(5000, 5000)
        deadline = time.time() + 10
        while True:
            state = self.phone.recv("tv.state", timeout=max(0.1, deadline - time.time()))
            if state.get("cx", 0) > 0.95 and state.get("cy", 0) > 0.95:
                break
        w, h, rgb = self.frame_after(1.0)
        for (x, y), want in [((100, 50), GREEN), ((300, 100), GREEN), ((100, 400), YELLOW), ((300, 200), YELLOW)]:
            self.assertTrue(near(pixel(rgb, w, x, y), want), ((x, y), pixel(rgb, w, x, y), want))

    def test_zzz_desktop_ending_the_session_turns_the_screen_off(self):
        # Last of all (by name): the desktop stops the session that shares the screen.
        self.subscribe(320, 180, "full")
        self.phone.recv("tv.frame", timeout=10)
        self.assertTrue(SESSION.stop_remote_desktop_sessions())
        deadline = time.time() + 10
        while True:
            m = self.phone.recv("perms", timeout=max(0.1, deadline - time.time()))
            if not item(m, "screen")["granted"]:
                break
        self.assertTrue(self.host.wait_log("tv: capture stopped by the system"))
        # The capture's restart finds no screen shared, and its retry no grant: it gives up.
        self.assertEqual(self.phone.recv("tv.err", timeout=5)["err"], "capture")
        self.assertEqual(self.phone.recv("tv.err", timeout=5)["err"], "noperm")
        # A new subscription is answered as without the grant.
        self.phone.drain("tv.frame")
        self.phone.send({"t": "tv.sub", "w": 320, "h": 180, "z": 1.0, "f": "full"})
        self.assertEqual(self.phone.recv("tv.err", timeout=5)["err"], "noperm")


if __name__ == "__main__":
    unittest.main()
