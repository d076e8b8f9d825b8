"""The phone's screen view of a sway desktop without Xwayland (`xwayland disable`), where the host's windows are
Wayland windows: the real host copies the output through the compositor's screen copy. A paired phone's frames
show the GTK4 observer window's colours where they are; while the pairing window shows a code, every frame is
covered whole (the host cannot know where the compositor put its window); once that window closes the frames
show the screen again. The lens follows where the host's own pointer went, as with Xwayland."""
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
# A 360x480 lens at zoom 1 held against a corner of the output: points of it and the quarters they show.
LENS_W, LENS_H = 360, 480
LENS_CORNERS = [
    ("top left", -5000, lambda st: st.get("cx", 1) < 0.05 and st.get("cy", 1) < 0.05,
     [((200, 100), RED), ((300, 340), RED), ((200, 400), BLUE), ((50, 470), BLUE)]),
    ("bottom right", 5000, lambda st: st.get("cx", 0) > 0.95 and st.get("cy", 0) > 0.95,
     [((100, 50), GREEN), ((300, 100), GREEN), ((100, 400), YELLOW), ((300, 200), YELLOW)]),
]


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

    def subscribe(self, w, h, follow):
        self.phone.send({"t": "tv.sub", "w": w, "h": h, "z": 1.0, "f": follow})
        self.addCleanup(self.unsubscribe)

    def unsubscribe(self):
        self.phone.send({"t": "tv.unsub"})
        self.assertTrue(self.host.wait_log("tv unsubscribed"))
        self.phone.drain("tv.frame")
        self.phone.drain("tv.state", 0.1)

    def frames_for(self, seconds, first_within=10, size=(W, H)):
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
            self.assertEqual((f["w"], f["h"]), size)
            out.append(decode_rgb(base64.b64decode(f["d"]), *size))
        return out

    def frame_once(self, there, size, settle=1.0, timeout=10):
        """The newest frame a second after a tv.state for which `there` holds, decoded (the lens eases there,
        and a still screen sends nothing more once it has arrived)."""
        deadline, frame, settled = time.time() + timeout, None, None
        while True:
            now = time.time()
            if (settled and now >= settled) or now >= deadline:
                break
            try:
                m = self.phone.recv_any(max(0.05, (settled or deadline) - now))
            except TimeoutError:
                if settled:
                    break
                continue
            self.assertIsNotNone(m, "the host closed the connection")
            if m.get("t") == "tv.frame":
                frame = m
            elif m.get("t") == "tv.state" and not settled and there(m):
                settled = time.time() + settle
        self.assertIsNotNone(settled, "the lens did not get there: " + self.host.log()[-1500:])
        self.assertIsNotNone(frame, "no frame: " + self.host.log()[-1500:])
        self.assertEqual((frame["w"], frame["h"]), size)
        return decode_rgb(base64.b64decode(frame["d"]), *size)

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
        # The phone goes and comes back below: its view goes with it.

        began = self.begin_pairing()
        # A pairing holds the live place for a while: the paired phone comes back once it gives way.
        time.sleep(max(0.0, began + PAIRING_HOLDS - time.monotonic()))
        self.phone.reconnect()
        self.phone.recv("perms")
        self.subscribe(W, H, "full")
        for i, rgb in enumerate(self.frames_for(1.5)):
            self.assert_covered_whole(rgb, "frame %d while the code shows" % i)

        close_windows(self.session, self.host, "Pair a phone")
        # The cover lingers a moment after the window goes; a still screen gets its uncovered picture then.
        self.assert_shows_the_screen(self.frames_for(1.5)[-1], "after the pairing window closed")

    def test_lens_follows_where_the_host_s_pointer_went(self):
        # Placed once (the compositor says nowhere where the pointer is), then moved far past each corner.
        self.phone.send({"t": "edge.enter", "from": "left", "y": 0.1})
        self.subscribe(LENS_W, LENS_H, "cursor")
        for corner, d, there, points in LENS_CORNERS:
            with self.subTest(corner=corner):
                self.phone.send({"t": "mm", "dx": d, "dy": d})
                rgb = self.frame_once(there, (LENS_W, LENS_H))
                for (x, y), want in points:
                    self.assertTrue(near(pixel(rgb, LENS_W, x, y), want), ((x, y), pixel(rgb, LENS_W, x, y), want))


if __name__ == "__main__":
    unittest.main()
