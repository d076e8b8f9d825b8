"""The phone's screen view of a wlroots desktop: the real host on a headless sway session copies the output
through the compositor's screen copy, granted without a dialog. Its tv.frame lines show the GTK4 observer
window's known colours where they are, at once on a still screen, at rate while the window animates and none
while it is still; every subscription again gets its frame while other processes keep the processors busy; the
lens follows where the host's own pointer went; and the pairing window's cover goes from a still screen's view
once the window is closed."""
import base64
import os
import subprocess
import sys
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import Observer  # noqa: E402
from test_screen_view import decode_rgb  # noqa: E402
from test_wayland_screen_view import BLUE, GREEN, RED, YELLOW, item, near, pixel  # noqa: E402
from test_pairing_code_privacy import DECK, CodeChecks  # noqa: E402
from test_wlroots_input import start_host  # noqa: E402
from sway_session import SwaySession  # noqa: E402
import wayland_host  # noqa: E402

SESSION = None


class CpuLoad:
    """Busy loops beside the test, one a process, each ending by itself after `seconds` at the latest."""

    def __init__(self, n, seconds):
        loop = "import time\nend = time.monotonic() + %f\nwhile time.monotonic() < end:\n    pass\n" % seconds
        self.procs = [subprocess.Popen([sys.executable, "-c", loop]) for _ in range(n)]

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()


def wait_log_count(host, text, n, timeout=10):
    """True once the host's log holds `text` at least n times."""
    deadline = time.time() + timeout
    while host.log().count(text) < n:
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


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

    def test_every_subscription_again_gets_a_frame_while_the_cpus_are_busy(self):
        load = CpuLoad(max(4, (os.cpu_count() or 1) // 2), 150)
        self.addCleanup(load.stop)
        missed = []
        for i in range(20):
            unsubscribed = self.host.log().count("tv unsubscribed")
            if i % 2:
                # As the phone does it: the pointer brought in at an edge and moved, then the view asked for.
                self.phone.send({"t": "edge.enter", "from": "left", "y": 0.1})
                self.phone.send({"t": "mm", "dx": -5000, "dy": -5000})
                self.phone.send({"t": "tv.sub", "w": 360, "h": 480, "z": 1.0, "f": "cursor"})
            else:
                self.phone.send({"t": "tv.sub", "w": 640, "h": 360, "z": 1.0, "f": "full"})
            try:
                self.phone.recv("tv.frame", timeout=10)
            except TimeoutError:
                missed.append(i)
            if not i % 2:
                # The window animates a moment and stops: the stream then waits for a change that never comes.
                for on in ("1", "0"):
                    seen = len(self.observer.events)
                    self.observer.command("animate", "square" if on == "1" else "0")
                    self.assertTrue(self.observer.wait(lambda: ["animating", on] in self.observer.events[seen:], 5))
                    if on == "1":
                        self.phone.recv("tv.frame", timeout=5)
                self.phone.drain("tv.frame", 0.5)
            self.phone.send({"t": "tv.unsub"})
            self.assertTrue(wait_log_count(self.host, "tv unsubscribed", unsubscribed + 1))
            self.phone.drain("tv.frame", 0.2)
        self.assertEqual(missed, [], "subscriptions without a frame within 10 s (%d of 20 got one): %s" %
                         (20 - len(missed), self.host.log()[-3000:]))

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


def quadrant(x, y, w, h):
    """The observer window's colour at frame pixel (x, y) of a w x h frame of the whole output."""
    return (RED, GREEN, BLUE, YELLOW)[(2 if y >= h // 2 else 0) + (1 if x >= w // 2 else 0)]


class WlrootsCoverTakenOff(CodeChecks, unittest.TestCase):
    """The pairing window with a code shows while the phone watches; once it is closed and the screen is still,
    the phone's view shows the screen uncovered without anything on it changing again."""

    def setUp(self):
        self.stranger = None
        self.host = start_host(SESSION)
        self.display = SESSION.env["DISPLAY"]
        try:
            self.phone = wayland_host.pair(SESSION, self.host, "Test Phone")
            self.observer = Observer(SESSION)
            self.phone.reconnect()
        except BaseException:
            self.host.stop()
            raise

    def tearDown(self):
        if self.stranger:
            self.stranger.close()
        self.phone.close()
        self.observer.close()
        self.host.stop()

    def last_frame(self, seconds):
        """The last frame that came within `seconds`, decoded; None when none came."""
        frame, deadline = None, time.time() + seconds
        while time.time() < deadline:
            try:
                frame = self.phone.recv("tv.frame", timeout=max(0.05, deadline - time.time()))
            except TimeoutError:
                break
        return decode_rgb(base64.b64decode(frame["d"]), frame["w"], frame["h"]) if frame else None

    def test_the_view_shows_the_screen_again_once_the_window_is_closed_on_a_still_screen(self):
        self.begin_pairing()
        self.come_back()
        w, h = 640, 360
        self.phone.send({"t": "tv.sub", "w": w, "h": h, "z": 1.0, "f": "full"})
        covered = self.last_frame(2.0)
        self.assertIsNotNone(covered, "no frame while the pairing window showed")
        wx, wy, ww, wh = (v // 2 for v in self.window)  # the output's 1280x720 in a 640x360 frame
        inside = [(wx + ww // 4, wy + wh // 4), (wx + 3 * ww // 4, wy + wh // 4), (wx + ww // 4, wy + 3 * wh // 4),
                  (wx + 3 * ww // 4, wy + 3 * wh // 4)]
        for p in inside:
            self.assertTrue(near(pixel(covered, w, *p), DECK), (p, pixel(covered, w, *p)))

        self.host.close_window("Pair a phone")
        # What the closing changed comes at once; the cover goes a moment later, when nothing changes any more.
        rgb = self.last_frame(2.0) or covered  # what the phone shows
        for p in inside + [(160, 90), (480, 90), (160, 270), (480, 270)]:
            want = quadrant(p[0], p[1], w, h)
            self.assertTrue(near(pixel(rgb, w, *p), want), (p, pixel(rgb, w, *p), want, self.host.log()[-1500:]))


if __name__ == "__main__":
    unittest.main()
