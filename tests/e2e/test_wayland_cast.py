"""A browser cast and a direct cast of a Wayland desktop: the real host on a headless GNOME session, after the one
"Remote desktop" consent, casts what the compositor shares over PipeWire. Headless Chromium on another machine (a
network namespace joined by a 10.x veth pair) plays both: the browser receiver's viewer page, and the receiver
application a fake Cast device launches for the direct cast. Each shows the GTK4 observer window's four colours
where they are, already while the window is still (the compositor then sends nothing new), and follows it when it
animates and when it stops."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
import cast_device  # noqa: E402
from gnome_session import GnomeSession  # noqa: E402
import wayland_host  # noqa: E402
from wayland_observer import SQUARE  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser"))
from chromium import Chromium  # noqa: E402

SESSION = None
RED, GREEN, BLUE, YELLOW = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)
# Where the observer's quarters are, as fractions of the picture (the window covers the monitor).
QUARTERS = [((0.25, 0.25), RED), ((0.75, 0.25), GREEN), ((0.25, 0.75), BLUE), ((0.6, 0.85), YELLOW)]
# The animated square's middle, as a fraction of the 1280x720 window.
SQUARE_AT = ((SQUARE[0] + SQUARE[2] / 2) / 1280, (SQUARE[1] + SQUARE[3] / 2) / 720)
DEVICE_ID = "4f1c0d2e9a7b4c35b1e0a9d87c6f5e21"

# The colours of the picture an element shows, at fractions of its size; null before it shows one.
COLOURS = """((el, points) => {
  const w = el.naturalWidth || el.videoWidth, h = el.naturalHeight || el.videoHeight;
  if (!w || !h) return null;
  const c = document.createElement('canvas'); c.width = w; c.height = h;
  const g = c.getContext('2d', {willReadFrequently: true}); g.drawImage(el, 0, 0);
  return points.map(([fx, fy]) => Array.from(g.getImageData(Math.floor(fx * w), Math.floor(fy * h), 1, 1)
                                                .data.slice(0, 3)));
})(document.getElementById('video'), %s)"""


def near(rgb, want, tol=48):
    return rgb is not None and max(abs(a - b) for a, b in zip(rgb, want)) <= tol


def wait_state(phone, state, timeout):
    deadline = time.monotonic() + timeout
    while phone.recv("cast.status", timeout=max(0.1, deadline - time.monotonic())).get("state") != state:
        pass


def setUpModule():
    global SESSION
    SESSION = GnomeSession()
    os.environ["XAUTHORITY"] = SESSION.env["XAUTHORITY"]


def tearDownModule():
    SESSION.stop()


@unittest.skipUnless(shutil.which("chromium") and shutil.which("node"), "needs chromium and node")
class WaylandCast(unittest.TestCase):
    """One host, one consent, one observer window (mapped first), one browser on the other machine."""

    @classmethod
    def setUpClass(cls):
        cls.observer = SESSION.observer()
        cls.lan = browser_lan.Lan()
        # A LAN with a router, as at home: the host and the sidecar take their address from the route out.
        subprocess.run(["ip", "route", "add", "default", "via", browser_lan.PEER_IP, "dev", "eth7"], check=True)
        cls.browser = cls.phone = cls.host = None
        try:
            cls.host = wayland_host.start_host(SESSION)
            cls.phone = wayland_host.pair(SESSION, cls.host, "Test Phone")
            consent = SESSION.answer_consent(allow=True)
            cls.phone.reconnect()
            deadline = time.time() + 30
            while True:
                m = cls.phone.recv("perms", timeout=max(0.1, deadline - time.time()))
                if next(i for i in m["items"] if i["id"] == "screen")["granted"]:
                    break
            consent.communicate(timeout=30)
            # The pointer out of the way, in the top left corner.
            cls.phone.send({"t": "mm", "dx": -5000, "dy": -5000})
            cls.browser = Chromium(("ip", "netns", "exec", cls.lan.ns))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        if cls.phone:
            cls.phone.close()
        cls.observer.close()
        if cls.host:
            cls.host.stop()
        cls.lan.close()

    def run(self, result=None):
        before = len(result.errors) + len(result.failures) if result else 0
        out = super().run(result)
        if result and len(result.errors) + len(result.failures) > before:
            print(self.host.log()[-4000:])
            print(self.host.stderr()[-2000:])
        return out

    def colours(self, points):
        return self.browser.value(COLOURS % json.dumps(points))

    def wait_picture(self, points, want, timeout):
        """Waits until the shown picture has the wanted colour (or one of several) at each point."""
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.colours(points)
            if seen and all(any(near(c, w) for w in (ws if isinstance(ws, list) else [ws]))
                            for c, ws in zip(seen, want)):
                return
            time.sleep(0.1)
        self.fail("the picture shows %s at %s, not %s" % (seen, points, want))

    def shows_the_desktop_and_follows_it(self, decoded=None):
        """`decoded`, when given, counts the pictures the receiver decoded so far."""
        # The window is still: what the stream started with is all there is.
        self.wait_picture([p for p, _ in QUARTERS], [c for _, c in QUARTERS], 20)
        self.observer.clear()
        self.observer.command("animate", "1")
        self.assertTrue(self.observer.wait(lambda: ["animating", "1"] in self.observer.events, 5))
        self.wait_picture([SQUARE_AT], [[(0, 0, 0), (255, 255, 255)]], 10)
        if decoded:
            # The compositor's pictures reach the receiver as they come while the window animates, far more
            # often than the still screen's keep-alive (2.5 a second); a shared machine slows the decoder.
            n0, t0 = decoded(), time.monotonic()
            time.sleep(2.0)
            self.assertGreaterEqual((decoded() - n0) / (time.monotonic() - t0), 10)
        self.observer.command("animate", "0")
        self.assertTrue(self.observer.wait(lambda: ["animating", "0"] in self.observer.events, 5))
        self.wait_picture([SQUARE_AT, QUARTERS[0][0]], [YELLOW, RED], 10)
        if decoded:
            # Still again: the compositor sends nothing, yet the receiver keeps getting pictures.
            n0 = decoded()
            time.sleep(2.0)
            self.assertGreater(decoded() - n0, 0)

    def test_a_browser_cast_shows_the_wayland_desktop(self):
        port, token, code, sid = browser_lan.start_browser_cast(self.phone, audio=False)
        try:
            b = self.browser
            b.do(op="goto", url="http://%s:%d/" % (browser_lan.HOST_IP, port))
            b.do(op="fill", sel="input[name=code]", text=code)
            b.do(op="click", sel="button[type=submit]")
            b.wait("location.pathname === %s" % json.dumps("/c/" + token))
            # At the monitor's size.
            b.wait("document.getElementById('video').naturalWidth === 1280")
            self.assertEqual(b.value("document.getElementById('video').naturalHeight"), 720)
            browser_lan.wait_viewers(self.phone, 1)
            self.shows_the_desktop_and_follows_it()
        finally:
            self.browser.do(op="goto", url="about:blank")
            self.phone.send({"t": "cast.stop", "sid": sid})
            wait_state(self.phone, "stopped", 10)

    def test_b_direct_cast_shows_the_wayland_desktop(self):
        device = cast_device.CastDevice(self.lan)
        try:
            app = cast_device.ReceiverApp(self.browser, device)
            self.phone.send({"t": "cast.start", "rid": "r2", "audio": False, "quality": "auto",
                             "target": {"id": DEVICE_ID, "type": "cast", "addr": browser_lan.PEER_IP,
                                        "port": cast_device.CAST_PORT}})
            ready = self.phone.recv("cast.ready", timeout=15)
            self.assertEqual(ready["stream"], {"kind": "webrtc", "sigChannel": "cast.sig"})
            app.answer(timeout=20)
            wait_state(self.phone, "casting", 20)
            self.shows_the_desktop_and_follows_it(lambda: app.stats()["video"]["framesDecoded"])
            video = app.stats()["video"]
            self.assertEqual(video["frameWidth"] * 720, video["frameHeight"] * 1280)
            self.phone.send({"t": "cast.stop", "sid": ready["sid"]})
            device.wait(lambda m: m["ns"] == "urn:x-cast:com.google.cast.receiver" and
                        m["payload"].get("type") == "STOP", timeout=10)
        finally:
            device.stop()


if __name__ == "__main__":
    unittest.main()
