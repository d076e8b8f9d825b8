"""Two monitors of different sizes on GNOME (1920x1080 and 1280x720 to its right), each covered by a window
whose pixels code their position and their monitor: with both ticked in the one consent dialog the screen view
shows the monitor under the pointer and pointing reaches either; with only the primary one shared, a pointer on
the other shows the primary, logged once, with no restart over and over and no error.

Mutter 48 keeps the first monitor's stream from getting any picture here: once its frame-rate limit skipped
a picture, the redraw it asks for updates every monitor's view, and the second view's update records a
cursor-only buffer for that stream before the picture of the first view is taken, which is then too early again
("Recording cursor frame" then "Skipped recording frame …, too early" at every frame of its screen-cast debug
log). There the checks that need a picture are skipped; what the host does without one is still checked."""
import os
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import GnomeSession, mutter_major  # noqa: E402
import wayland_scaling  # noqa: E402
from wayland_scaling import measured  # noqa: E402

SESSION = None
FIRST, SECOND = (1920, 1080), (1280, 720)
NO_PICTURES = mutter_major() >= 48
NO_PICTURES_WHY = "mutter 48 sends the first of two monitors' streams no picture"


def setUpModule():
    global SESSION
    SESSION = GnomeSession(monitors=[FIRST, SECOND])
    os.environ["XAUTHORITY"] = SESSION.env["XAUTHORITY"]


def tearDownModule():
    SESSION.stop()


class Base:
    def to_second(self, x, y):
        """The pointer to (x, y) of the second monitor, by the phone's moves from the first one's corner (the
        desktop keeps a move that would leave every monitor on the one it starts on)."""
        # Out of manual follow, which a pointing before left (a move would first go to the lens's middle).
        self.desk.phone.send({"t": "tv.follow", "f": "cursor"})
        self.desk.phone.send({"t": "edge.enter", "from": "left", "y": 0})
        self.assertTrue(self.windows.pointer_settles(lambda m: m == (0, 0.0, 0.0)), self.windows.motions()[-3:])
        self.desk.phone.send({"t": "mm", "dx": FIRST[0] + x, "dy": y})
        self.assertTrue(self.windows.pointer_settles(lambda m: m == (1, float(x), float(y))),
                        self.windows.motions()[-3:])


class A_BothShared(Base, unittest.TestCase):
    NAME = "two monitors, both shared"

    @classmethod
    def setUpClass(cls):
        wayland_scaling.start_case(cls, SESSION, every_monitor=True)

    @classmethod
    def tearDownClass(cls):
        wayland_scaling.stop_case(cls)

    def test_0_one_consent_shares_both_monitors(self):
        self.assertEqual(self.desk.host.log().count("screen capture: the desktop shares its screen"), 2)

    @unittest.skipIf(NO_PICTURES, NO_PICTURES_WHY)
    def test_1_the_view_follows_the_pointer_and_pointing_reaches_the_second_monitor(self):
        self.to_second(1200, 700)
        # Where the pointer is, the desktop tells only once a stream runs: the view that starts follows the
        # pointer to its monitor, and then shows all of it.
        self.desk.subscribe(640, 360, "cursor")
        self.addCleanup(self.desk.unsubscribe)
        deadline = time.time() + 5
        while self.desk.frame_after(0.1).where(3, 3, SECOND)[2] != 1:
            self.assertLess(time.time(), deadline, "the view did not move to the second monitor")
        self.desk.phone.send({"t": "tv.follow", "f": "full"})
        self.desk.state_where(lambda s: s["f"] == "full")
        self.desk.phone.send({"t": "mm", "dx": 1, "dy": 0})  # a frame of the new lens, after the state
        f = self.desk.frame_after(1.0)
        for fx, fy in [(3, 3), (320, 180), (160, 270)]:
            got = f.where(fx, fy, SECOND)
            want = ((fx + 0.5) / 640 * SECOND[0], (fy + 0.5) / 360 * SECOND[1])
            measured(self.NAME, "full view of the second monitor, pixel", (fx, fy), "shows %.1f,%.1f on %d" % got)
            self.assertEqual(got[2], 1)
            self.assertLessEqual(max(abs(got[0] - want[0]), abs(got[1] - want[1])), 0.012 * SECOND[0] + 1, got)
        state = self.desk.state_where(lambda s: "cx" in s and s["f"] == "full")
        self.assertAlmostEqual(state["cx"], 1201 / 1280, delta=0.01)
        self.assertAlmostEqual(state["cy"], 700 / 720, delta=0.01)

        self.desk.phone.send({"t": "tv.point", "x": 0.1, "y": 0.1, "sq": state["sq"]})
        m = self.windows.pointer_settles(lambda m: m == (1, 128.0, 72.0))
        measured(self.NAME, "tv.point 0.1,0.1 on the second monitor lands at", self.windows.motions()[-1])
        self.assertTrue(m, self.windows.motions()[-3:])

    @unittest.skipIf(NO_PICTURES, NO_PICTURES_WHY)
    def test_2_the_lens_moves_with_the_pointer_to_the_other_monitor(self):
        self.to_second(640, 360)
        self.desk.subscribe(360, 480, "cursor", z=2.0)
        self.addCleanup(self.desk.unsubscribe)
        deadline = time.time() + 5
        while self.desk.frame_after(0.1).where(3, 240, SECOND)[2] != 1:
            self.assertLess(time.time(), deadline, "the lens did not move to the second monitor")
        # Onto the first monitor, well inside it.
        self.desk.phone.send({"t": "mm", "dx": -1280, "dy": 0})
        self.assertTrue(self.windows.pointer_settles(lambda m: m == (0, 1280.0, 360.0)), self.windows.motions()[-3:])
        deadline = time.time() + 5
        while True:
            f = self.desk.frame_after(0.2)
            if f.where(3, 240, FIRST)[2] == 0:
                break
            self.assertLess(time.time(), deadline, "the lens stayed on the second monitor")
        self.desk.phone.send({"t": "mm", "dx": 1, "dy": 0})  # a frame of the settled lens
        self.assertTrue(self.windows.pointer_settles(lambda m: m == (0, 1281.0, 360.0)), self.windows.motions()[-3:])
        f = self.desk.frame_after(0.8)
        state = self.desk.state_where(lambda s: "cx" in s)
        left, right = f.where(3, 240, FIRST), f.where(356, 240, FIRST)
        measured(self.NAME, "lens on the first monitor after the move: %.1f to %.1f" % (left[0], right[0]),
                 "pointer in it at %.3f,%.3f" % (state["cx"], state["cy"]))
        # The colour code reads a few levels low on this monitor after JPEG: 2 % of its width.
        self.assertAlmostEqual((left[0] + right[0]) / 2, 1281, delta=0.02 * FIRST[0])
        self.assertAlmostEqual(state["cx"], 0.5, delta=0.02)


class B_OnlyThePrimaryShared(Base, unittest.TestCase):
    NAME = "two monitors, only the primary shared"

    @classmethod
    def setUpClass(cls):
        wayland_scaling.start_case(cls, SESSION)

    @classmethod
    def tearDownClass(cls):
        wayland_scaling.stop_case(cls)

    def test_a_pointer_on_the_unshared_monitor_shows_the_primary_once(self):
        self.assertEqual(self.desk.host.log().count("screen capture: the desktop shares its screen"), 1)
        self.to_second(640, 360)
        self.desk.subscribe(640, 360, "cursor", z=1.0)
        self.addCleanup(self.desk.unsubscribe)
        if NO_PICTURES:
            time.sleep(1.0)
        else:
            f = self.desk.frame_after(1.0)
            got = f.where(320, 180, FIRST)
            measured(self.NAME, "the view with the pointer on the unshared monitor shows %.1f,%.1f on %d" % got)
            self.assertEqual(got[2], 0)
        # Nothing on the screen changes: a capture that restarted over and over would send its first frame each time.
        self.desk.phone.drain("tv.frame", 0.3)
        start, frames = time.time(), 0
        while time.time() - start < 2.5:
            try:
                self.desk.phone.recv("tv.frame", timeout=max(0.05, 2.5 - (time.time() - start)))
                frames += 1
            except TimeoutError:
                break
        self.assertLessEqual(frames, 1)
        log = self.desk.host.log()
        self.assertEqual(log.count("does not share"), 1, log[-2000:])
        self.assertNotIn("capture failed", log)
        self.assertLessEqual(log.count("restarting capture"), 1, log[-2000:])


if __name__ == "__main__":
    unittest.main()
