"""The phone's screen view of a sway desktop without Xwayland (`xwayland disable`), where the host's windows are
Wayland windows: the real host copies the output through the compositor's screen copy. A paired phone's frames
show the GTK4 observer window's colours where they are; while the pairing window shows a code, every frame is
covered whole (the host cannot know where the compositor put its window); once that window closes the frames
show the screen again."""
import base64
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import Observer  # noqa: E402
from phone import Phone, b64, ec, spki  # noqa: E402
from sway_session import SwaySession  # noqa: E402
from test_pairing_code_privacy import DECK, PAIRING_HOLDS  # noqa: E402
from test_screen_view import decode_rgb  # noqa: E402
from test_wayland_screen_view import BLUE, GREEN, RED, YELLOW, near, pixel  # noqa: E402
from test_wlroots_clipboard import close_windows, wait_for, windows_of  # noqa: E402

W, H = 640, 360
# Points of a 640x360 frame of the whole 1280x720 output, well inside the observer's quarters.
QUARTERS = [((160, 90), RED), ((480, 90), GREEN), ((160, 270), BLUE), ((480, 270), YELLOW)]


class WlrootsNativeScreenView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = SwaySession(xwayland=False)
        cls.host = cls.observer = cls.stranger = None
        try:
            cls.host = hostproc.Host(session=cls.session)
            cls.host.wait_listening()
            close_windows(cls.session, cls.host, "Quillora Host")  # no tray here: the menu as a window
            cls.phone = Phone(name="Test Phone")
            cls.phone.connect()
            cls.phone.pair(cls.host.pairing_code)
            close_windows(cls.session, cls.host, "Pair a phone")
            cls.phone.close()
            cls.observer = Observer(cls.session)
            cls.phone.reconnect()
            cls.phone.recv("perms")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in (getattr(cls, "phone", None), cls.stranger):
            if p:
                p.close()
        if cls.observer:
            cls.observer.close()
        if cls.host:
            cls.host.stop()
        cls.session.stop()

    def frames_for(self, seconds, first_within=10):
        """The frames that come within `seconds` of the first one, decoded; fails when none comes at all."""
        try:
            frames = [self.phone.recv("tv.frame", timeout=first_within)]
        except TimeoutError:
            self.fail("no frame: " + self.host.log()[-3000:] + self.host.stderr())
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                frames.append(self.phone.recv("tv.frame", timeout=max(0.05, deadline - time.time())))
            except TimeoutError:
                break
        out = []
        for f in frames:
            self.assertEqual((f["w"], f["h"]), (W, H))
            out.append(decode_rgb(base64.b64decode(f["d"]), W, H))
        return out

    def assert_shows_the_screen(self, rgb, when):
        for (x, y), want in QUARTERS:
            self.assertTrue(near(pixel(rgb, W, x, y), want), (when, (x, y), pixel(rgb, W, x, y), want))

    def assert_covered_whole(self, rgb, when):
        # A grid over the whole frame: none of it shows the screen (JPEG keeps a flat fill within a few steps).
        for y in range(4, H, 32):
            for x in range(4, W, 32):
                self.assertTrue(near(pixel(rgb, W, x, y), DECK), (when, (x, y), pixel(rgb, W, x, y)))

    def begin_pairing(self):
        """Another phone begins pairing while the paired one is away: the host mints a code and opens its
        window with it. Returns when the window shows."""
        with open(self.host.code_file) as f:
            first = f.read().strip()
        self.phone.close()
        epk = b64(spki(ec.generate_private_key(ec.SECP256R1())))
        # Until the host has seen the paired phone go, a new connection is on probation, where nothing pairs.
        for _ in range(20):
            self.stranger = Phone(name="Stranger")
            self.stranger.connect()
            self.stranger.send_plain({"t": "pair.begin", "dev": self.stranger.dev,
                                      "spk": b64(spki(self.stranger.static)), "epk": epk, "name": "Stranger"})
            try:
                self.assertEqual(self.stranger.recv(timeout=0.5)["t"], "pair.hi")
                began = time.monotonic()
                break
            except TimeoutError:
                self.stranger.close()
                self.stranger = None
        else:
            self.fail("the host never began pairing")
        self.assertTrue(wait_for(lambda: self.host.pairing_code() != first), "no new code")

        def shown():
            return [n for n in windows_of(self.session, self.host.proc.pid) if n.get("name") == "Pair a phone"]
        self.assertTrue(wait_for(shown), "no pairing window: " + self.host.log()[-1500:])
        return began

    def test_frames_show_the_screen_and_are_covered_whole_while_a_code_shows(self):
        self.phone.send({"t": "tv.sub", "w": W, "h": H, "z": 1.0, "f": "full"})
        self.assert_shows_the_screen(self.frames_for(0.5)[-1], "before pairing")

        began = self.begin_pairing()
        # A pairing holds the live place for a while: the paired phone comes back once it gives way.
        time.sleep(max(0.0, began + PAIRING_HOLDS - time.monotonic()))
        self.phone.reconnect()
        self.phone.recv("perms")
        self.phone.send({"t": "tv.sub", "w": W, "h": H, "z": 1.0, "f": "full"})
        for i, rgb in enumerate(self.frames_for(1.5)):
            self.assert_covered_whole(rgb, "frame %d while the code shows" % i)

        close_windows(self.session, self.host, "Pair a phone")
        # The cover lingers a moment after the window goes; a still screen gets its uncovered picture then.
        self.assert_shows_the_screen(self.frames_for(1.5)[-1], "after the pairing window closed")


if __name__ == "__main__":
    unittest.main()
