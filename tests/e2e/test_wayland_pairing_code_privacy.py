"""The pairing code stays on the screen of a Wayland desktop too: the real host on a headless GNOME session
shows its pairing window (an Xwayland window) with a code while the phone's screen view runs on the desktop's
PipeWire stream; the code is read with OCR off the window as Xwayland holds it, and not out of the frames, which
cover the window where the coordinate mapping puts it in the stream."""
import base64
import os
import shutil
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import HEIGHT, WIDTH, GnomeSession  # noqa: E402
from test_pairing_code_privacy import CodeChecks  # noqa: E402
import wayland_host  # noqa: E402

SESSION = None


def setUpModule():
    global SESSION
    SESSION = GnomeSession()
    os.environ["XAUTHORITY"] = SESSION.env["XAUTHORITY"]


def tearDownModule():
    SESSION.stop()


def granted(perms, ident):
    return next(i for i in perms["items"] if i["id"] == ident)["granted"]


@unittest.skipUnless(shutil.which("tesseract") and shutil.which("ffmpeg"), "needs tesseract and ffmpeg")
class WaylandPairingCodePrivacy(CodeChecks, unittest.TestCase):
    def setUp(self):
        self.stranger = None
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
        if self.stranger:
            self.stranger.close()
        self.phone.close()
        self.host.stop()

    def test_the_screen_view_covers_the_code(self):
        self.begin_pairing()
        self.come_back()
        self.phone.send({"t": "tv.sub", "w": WIDTH, "h": HEIGHT, "z": 1.0, "f": "full"})
        self.phone.recv("tv.state", timeout=10)
        # The countdown redraws the window every second: the last frame of a few seconds shows it settled.
        frame = None
        deadline = time.time() + 3
        while time.time() < deadline:
            try:
                frame = base64.b64decode(self.phone.recv("tv.frame", timeout=max(0.05, deadline - time.time()))["d"])
            except TimeoutError:
                break
        self.assertIsNotNone(frame)
        self.assert_code_only_on_screen(frame, "Wayland screen view")


if __name__ == "__main__":
    unittest.main()
