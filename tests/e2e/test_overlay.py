"""A paired phone drives the real host's presentation overlay on a private X server with a compositor, read
back from the screen's pixels: the blank covers, the spotlight's dimming and its glide, "off", ink and its
clearing, the real pointer's glide, and a lost phone taking everything off the screen."""
import subprocess
import time
import unittest

import hostproc

hostproc.isolate()

from phone import paired_phone  # noqa: E402
import xclient  # noqa: E402

BLACK, WHITE, RED, GREY = (0, 0, 0), (255, 255, 255), (255, 0, 0), (128, 128, 128)


class Overlay(unittest.TestCase):
    def setUp(self):
        self.host = hostproc.Host()
        self.addCleanup(self.host.stop)
        self.host.wait_listening()
        self.display = self.host.env["DISPLAY"]
        self.compositor = subprocess.Popen(["xcompmgr"], env=self.host.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        self.addCleanup(self.compositor.wait, 10)
        self.addCleanup(self.compositor.terminate)
        deadline = time.time() + 10
        while not xclient.selection_owner(self.display, "_NET_WM_CM_S0") and time.time() < deadline:
            time.sleep(0.02)
        self.assertTrue(xclient.selection_owner(self.display, "_NET_WM_CM_S0"), "xcompmgr did not start")
        self.addCleanup(xclient.Backdrop(self.display, GREY).close)
        self.wait_pixels({(960, 540): GREY}, tolerance=0, timeout=10)
        try:
            self.phone = paired_phone(self.host)
        except OSError:
            self.fail("no phone link: host %s, %s" % (self.host.proc.poll(), self.host.stderr()))
        self.addCleanup(self.phone.close)
        self.phone.recv("perms")

    def bare_screen(self, points):
        """The screen at `points` without the overlay: the backdrop."""
        self.wait_pixels({p: GREY for p in points}, tolerance=0)
        return {p: GREY for p in points}

    def wait_pixels(self, expected, tolerance=3, timeout=5):
        """Waits until the screen shows `expected` ({(x, y): (r, g, b)}) within `tolerance` per channel."""
        points = list(expected)
        deadline = time.time() + timeout
        while True:
            seen = dict(zip(points, xclient.root_pixels(self.display, points)))
            if all(max(abs(a - b) for a, b in zip(seen[p], expected[p])) <= tolerance for p in points):
                return
            if time.time() > deadline:
                self.fail("screen shows %s, expected %s" % (seen, expected))
            time.sleep(0.02)

    def test_modes_show_on_screen_and_off_restores_it(self):
        centre, spot, far, later, corner = (960, 540), (480, 270), (1500, 800), (1440, 810), (200, 900)
        points = [centre, spot, far, later, corner]
        bare = self.bare_screen(points)

        self.phone.send({"t": "ovl.mode", "m": "black"})
        self.wait_pixels({p: BLACK for p in points})
        self.phone.send({"t": "ovl.mode", "m": "white"})
        self.wait_pixels({p: WHITE for p in points})

        # Radius 0.1 of the display's height (108) around a quarter of the way in; half dimmed elsewhere.
        half = {p: tuple(c // 2 for c in bare[p]) for p in points}
        self.phone.send({"t": "ovl.mode", "m": "spotlight", "rf": 0.1, "dim": 50})
        self.phone.send({"t": "ovl.move", "x": 0.25, "y": 0.25})
        self.wait_pixels({spot: bare[spot], far: half[far], later: half[later]})
        # It glides to the new place and leaves no hole behind.
        self.phone.send({"t": "ovl.move", "x": 0.75, "y": 0.75})
        self.wait_pixels({later: bare[later], spot: half[spot], corner: half[corner]})

        self.phone.send({"t": "ovl.mode", "m": "off"})
        self.wait_pixels(bare, tolerance=0)

        # The real pointer glides to where the phone points, from wherever it is.
        subprocess.run(["xdotool", "mousemove", "100", "100"], env=self.host.env, check=True, timeout=10)
        self.phone.send({"t": "ovl.cursor", "x": 0.25, "y": 0.75})
        deadline = time.time() + 5
        while xclient.pointer(self.display)[:2] != (480, 810) and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(xclient.pointer(self.display)[:2], (480, 810))

    def test_ink_clears_and_a_lost_phone_takes_the_overlay_away(self):
        first, second, third = (960, 540), (960, 700), (960, 300)
        points = [first, second, third]
        bare = self.bare_screen(points)

        def stroke(y):
            self.phone.send({"t": "ovl.ink", "p": "down", "x": 0.45, "y": y})
            self.phone.send({"t": "ovl.ink", "p": "move", "x": 0.55, "y": y})
            self.phone.send({"t": "ovl.ink", "p": "up", "x": 0.55, "y": y})

        self.phone.send({"t": "ovl.mode", "m": "annotate", "col": "ff0000"})
        stroke(0.5)
        self.wait_pixels({first: RED})
        self.phone.send({"t": "ovl.clear"})
        stroke(700 / 1080)
        self.wait_pixels({first: bare[first], second: RED}, tolerance=0)

        self.phone.close()
        self.wait_pixels(bare, tolerance=0)

        # The next phone's ink starts on a clean overlay.
        self.phone.reconnect()
        self.phone.recv("perms")
        self.phone.send({"t": "ovl.mode", "m": "annotate", "col": "ff0000"})
        stroke(300 / 1080)
        self.wait_pixels({third: RED, first: bare[first], second: bare[second]}, tolerance=0)


if __name__ == "__main__":
    unittest.main()
