"""The phone's screen view of a wlroots desktop: the real host on a headless sway session copies the output
through the compositor's screen copy, granted without a dialog. Its tv.frame lines show the GTK4 observer
window's known colours where they are, at once on a still screen, at rate while the window animates and none
while it is still; the lens follows where the host's own pointer went."""
import base64
import os
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import Observer  # noqa: E402
from test_screen_view import decode_rgb  # noqa: E402
from test_wayland_screen_view import BLUE, GREEN, RED, YELLOW, item, near, pixel  # noqa: E402
from test_wlroots_input import start_host  # noqa: E402
from sway_session import SwaySession  # noqa: E402
import wayland_host  # noqa: E402

SESSION = None


def setUpModule():
    global SESSION
    SESSION = SwaySession()


def tearDownModule():
    SESSION.stop()


class WlrootsScreenView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = start_host(SESSION)
        try:
            cls.phone = wayland_host.pair(SESSION, cls.host, "Test Phone")
            # Mapped once the host's windows are gone, so that it has the whole output.
            cls.observer = Observer(SESSION)
            cls.phone.reconnect()
            cls.screen = item(cls.phone.recv("perms"), "screen")
        except BaseException:
            cls.host.stop()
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

    def frame_after(self, seconds, first_within=10):
        deadline = time.time() + seconds
        try:
            frame = self.phone.recv("tv.frame", timeout=first_within)
        except TimeoutError:
            self.fail("no frame: " + self.host.log()[-3000:] + self.host.stderr())
        while time.time() < deadline:
            try:
                frame = self.phone.recv("tv.frame", timeout=max(0.05, deadline - time.time()))
            except TimeoutError:
                break
        w, h = frame["w"], frame["h"]
        return w, h, decode_rgb(base64.b64decode(frame["d"]), w, h)

    def test_the_screen_is_granted_without_asking(self):
        self.assertTrue(self.screen["granted"], self.screen)
        self.assertEqual(self.screen["pane"], "Offered by the compositor")

    def test_full_view_shows_the_window_at_once_at_rate_while_animating_and_nothing_while_still(self):
        time.sleep(0.5)  # the window drawn: the screen is still
        self.subscribe(640, 360, "full")
        w, h, rgb = self.frame_after(0.0, first_within=2)  # the first copy needs no damage
        self.assertEqual((w, h), (640, 360))
        for (x, y), want in [((160, 90), RED), ((480, 90), GREEN), ((160, 270), BLUE), ((400, 300), YELLOW)]:
            self.assertTrue(near(pixel(rgb, w, x, y), want), ((x, y), pixel(rgb, w, x, y), want))

        self.observer.command("animate", "square")  # a 64x64 square alone, a new grey on every frame
        self.assertTrue(self.observer.wait(lambda: ["animating", "1"] in self.observer.events, 5))
        self.phone.recv("tv.frame", timeout=5)
        time.sleep(0.3)
        self.phone.drain("tv.frame", 0.0)
        start, n = time.time(), 0
        while time.time() - start < 2.0:
            self.phone.recv("tv.frame", timeout=2)
            n += 1
        self.assertGreaterEqual(n / (time.time() - start), 25, self.host.log()[-2500:])

        self.observer.command("animate", "0")
        self.assertTrue(self.observer.wait(lambda: ["animating", "0"] in self.observer.events, 5))
        self.phone.drain("tv.frame", 0.5)
        with self.assertRaises(TimeoutError):
            self.phone.recv("tv.frame", timeout=1.0)

    def test_lens_follows_where_the_host_s_pointer_went(self):
        # Placed once (the compositor says nowhere where the pointer is), then moved far past the corner.
        self.phone.send({"t": "edge.enter", "from": "left", "y": 0.1})
        self.phone.send({"t": "mm", "dx": -5000, "dy": -5000})
        self.subscribe(360, 480, "cursor")
        w, h, rgb = self.frame_after(1.0)
        self.assertEqual((w, h), (360, 480))
        for (x, y), want in [((200, 100), RED), ((300, 340), RED), ((200, 400), BLUE), ((50, 470), BLUE)]:
            self.assertTrue(near(pixel(rgb, w, x, y), want), ((x, y), pixel(rgb, w, x, y), want))

        self.phone.send({"t": "mm", "dx": 5000, "dy": 5000})
        deadline = time.time() + 10
        while True:
            state = self.phone.recv("tv.state", timeout=max(0.1, deadline - time.time()))
            if state.get("cx", 0) > 0.95 and state.get("cy", 0) > 0.95:
                break
        w, h, rgb = self.frame_after(1.0)
        for (x, y), want in [((100, 50), GREEN), ((300, 100), GREEN), ((100, 400), YELLOW), ((300, 200), YELLOW)]:
            self.assertTrue(near(pixel(rgb, w, x, y), want), ((x, y), pixel(rgb, w, x, y), want))


if __name__ == "__main__":
    unittest.main()
