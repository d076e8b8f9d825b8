"""A pairing window that another program keeps moving shows its code in no frame of a Wayland desktop either: the
real host on a headless GNOME session shows its pairing window (an Xwayland window, which mutter manages) with a
code, and while the phone's screen view runs on the desktop's PipeWire stream another X client moves the window
every 0.5 to 0.7 s (xdotool's configure request). Mutter draws the window at its new place before the host hears
of the move, so a picture that comes in between must still be covered where the window really is.

Every frame is read for any of the window's pixels by the bright-pixel test of the X11 moving-window test, first
shown to find the window on the real screen (mutter's own screen cast of the monitor, whose code OCR reads): the
window's light text and mutter's light title bar stand out of the dark blue desktop and of the cover's dark fill."""
import base64
import os
import random
import shutil
import subprocess
import threading
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import HEIGHT, WIDTH, GnomeSession  # noqa: E402
import mutter_screencast  # noqa: E402
from test_pairing_code_privacy import CodeChecks, groups, likeness, ocr, window_rect  # noqa: E402
import test_moving_pairing_window as moving  # noqa: E402
from test_moving_pairing_window import bright_boxes, shows_window  # noqa: E402
from test_screen_view import x  # noqa: E402
from test_wayland_pairing_code_privacy import granted  # noqa: E402
import wayland_host  # noqa: E402

# bright_boxes reads the frames' size off its module: here they are the session's monitor, one to one.
moving.W, moving.H = WIDTH, HEIGHT
MOVE_EVERY = (0.5, 0.7)  # s
SCREEN_VIEW_SECONDS = 12
MARGIN = 30  # px of the screen kept around the window's places, for mutter's title bar and shadow

SESSION = None


def setUpModule():
    global SESSION
    SESSION = GnomeSession()
    os.environ["XAUTHORITY"] = SESSION.env["XAUTHORITY"]


def tearDownModule():
    SESSION.stop()


def jpeg_of(frame):
    """A mutter_screencast frame as a JPEG, as the streams code theirs."""
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size",
                           "%dx%d" % (frame.width, frame.height), "-i", "-", "-frames:v", "1", "-q:v", "8",
                           "-f", "image2pipe", "-vcodec", "mjpeg", "-"], input=frame.rgb, capture_output=True,
                          timeout=20, check=True).stdout


class WindowMover(threading.Thread):
    """Moves the window every 0.5 to 0.7 s, round `places`, at the request of another X client, until stopped."""

    def __init__(self, display, window, places):
        super().__init__(daemon=True)
        self.display, self.window, self.places = display, window, places
        self.stopped = threading.Event()
        self.moves = 0

    def run(self):
        rng = random.Random(11)
        while not self.stopped.wait(rng.uniform(*MOVE_EVERY)):
            px, py = self.places[self.moves % len(self.places)]
            x(self.display, "xdotool", "windowmove", str(self.window), str(px), str(py))
            self.moves += 1

    def stop(self):
        self.stopped.set()
        self.join(10)


@unittest.skipUnless(shutil.which("tesseract") and shutil.which("ffmpeg") and shutil.which("xdotool"),
                     "needs tesseract, ffmpeg and xdotool")
class WaylandMovingPairingWindow(CodeChecks, unittest.TestCase):
    def setUp(self):
        self.stranger = None
        self.mover = None
        self.host = wayland_host.start_host(SESSION)
        self.display = SESSION.env["DISPLAY"]
        self.size, self.ground = (WIDTH, HEIGHT), None
        try:
            self.phone = wayland_host.pair(SESSION, self.host, "Test Phone")
            consent = SESSION.answer_consent(allow=True)
            self.phone.reconnect()
            deadline = time.time() + 30
            while not granted(self.phone.recv("perms", timeout=max(0.1, deadline - time.time())), "screen"):
                pass
            consent.communicate(timeout=30)
        except BaseException:
            self.host.stop()
            raise

    def tearDown(self):
        if self.mover:
            self.mover.stop()
        if self.stranger:
            self.stranger.close()
        self.phone.close()
        self.host.stop()

    def places(self):
        """Where the window goes in turn: corners and middle of the screen, all of it on the screen."""
        _, _, ww, wh = self.window
        right, bottom = max(MARGIN, WIDTH - ww - MARGIN), max(2 * MARGIN, HEIGHT - wh - MARGIN)
        return [(right, bottom), (MARGIN, 2 * MARGIN), (right, 2 * MARGIN), ((MARGIN + right) // 2, bottom),
                (MARGIN, bottom), ((MARGIN + right) // 2, 2 * MARGIN)]

    def read_off_the_screen(self):
        """The code reads off the real screen, and the bright-pixel test finds the window there, where it is."""
        self.window = window_rect(self.display, "Pair a phone")[0]
        shot = jpeg_of(mutter_screencast.grab(SESSION.env))
        wx, wy, ww, wh = self.window
        on_screen = ocr(shot, (wx, wy, min(ww, WIDTH - wx), min(wh, HEIGHT - wy)))
        for g in groups(self.code):
            self.assertGreaterEqual(likeness(on_screen, g), 0.75, (on_screen, self.code))
        box = bright_boxes([shot])[0]
        self.assertTrue(shows_window(box), box)
        # Around the window (and its title bar above it), not elsewhere.
        bx, by, bw, bh = box
        self.assertTrue(bx < wx + ww and wx < bx + bw and by < wy + wh and wy - MARGIN < by + bh, (box, self.window))

    def test_no_frame_shows_the_moving_window(self):
        self.begin_pairing()
        self.read_off_the_screen()
        self.come_back()
        self.phone.send({"t": "tv.sub", "w": WIDTH, "h": HEIGHT, "z": 1.0, "f": "full"})
        self.phone.recv("tv.state", timeout=10)

        self.mover = WindowMover(self.display, self.window_id, self.places())
        self.mover.start()
        frames = []
        deadline = time.time() + SCREEN_VIEW_SECONDS
        while time.time() < deadline:
            try:
                frames.append(self.phone.recv("tv.frame", timeout=max(0.05, deadline - time.time()))["d"])
            except TimeoutError:
                break
        self.mover.stop()
        # Where the window went in the end: the window system did move it.
        self.assertNotEqual(window_rect(self.display, "Pair a phone")[0][:2], self.window[:2])

        frames = [base64.b64decode(f) for f in frames]
        self.assertGreater(self.mover.moves, SCREEN_VIEW_SECONDS)
        self.assertGreater(len(frames), SCREEN_VIEW_SECONDS)
        boxes = bright_boxes(frames)
        showing = [(i, b) for i, b in enumerate(boxes) if shows_window(b)]
        keep = os.environ.get("QUILLORA_KEEP_SHOTS")  # a folder for the frames that showed the window
        if keep:
            for i, _ in showing:
                with open(os.path.join(keep, "wayland-screen-view-%03d.jpg" % i), "wb") as f:
                    f.write(frames[i])
        print("screen view: %d frames over %d moves; showing the window: %d %s"
              % (len(frames), self.mover.moves, len(showing), showing[:10]))
        self.assertEqual(showing, [])


if __name__ == "__main__":
    unittest.main()
