"""The pairing code stays on this computer's screen: while the pairing window shows a code, the phone's screen
view, a browser cast and an HLS cast each send pictures in which that window is covered. Both sides are read
with OCR: the code must be read off the real screen (an X grab of the root) and not out of any frame."""
import base64
import difflib
import os
import re
import shutil
import subprocess
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
import cast_device  # noqa: E402
from phone import Phone, b64, ec, paired_phone, spki  # noqa: E402
from test_browser_cast import read_parts  # noqa: E402
from test_direct_cast import DEVICE_ID, on_receiver, wait_status  # noqa: E402
from test_screen_view import decode_rgb, x  # noqa: E402

W, H = 1920, 1080
ROOT = (0x33, 0x66, 0xCC)
DECK = (11, 14, 26)  # the windows' background, HostDeck::deck
CODE_CHARS = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
PAIRING_HOLDS = 15.5  # s: how long a pairing keeps the live place from a newcomer


def png_of(image, crop):
    """The crop (x, y, w, h; None: all of it) of an encoded picture as a grey PNG, twice as large and dark on
    light: tesseract reads light glyphs of 30 px on a dark ground poorly."""
    cut = "crop=%d:%d:%d:%d," % (crop[2], crop[3], crop[0], crop[1]) if crop else ""
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-i", "-", "-vf",
                           cut + "scale=iw*2:ih*2:flags=bicubic,negate,format=gray", "-frames:v", "1",
                           "-f", "image2pipe", "-vcodec", "png", "-"],
                          input=image, capture_output=True, timeout=20, check=True).stdout


def ocr(image, crop):
    """The text tesseract reads in that crop, in the code's alphabet (O, I and L read as the digits they stand
    for, as the phone reads a typed code)."""
    # Sparse text: the code's spaced groups are lost among the window's lines when read as one block.
    text = subprocess.run(["tesseract", "stdin", "stdout", "--psm", "11"], input=png_of(image, crop),
                          capture_output=True, timeout=30, check=True).stdout.decode("utf-8", "replace")
    text = text.upper().replace("O", "0").replace("I", "1").replace("L", "1")
    return "".join(c for c in text if c in CODE_CHARS)


def likeness(text, group):
    """How well the best stretch of `text` matches a group of the code (1: exactly)."""
    best = 0.0
    for i in range(max(1, len(text) - len(group) + 1)):
        best = max(best, difflib.SequenceMatcher(None, text[i:i + len(group)], group).ratio())
    return best


def groups(code):
    """The code's groups of four: OCR of sparse text may read them in any order."""
    return [code[i:i + 4] for i in range(0, len(code), 4)]


def screenshot(display, size=(W, H)):
    """The root window as PNG, without the pointer: what the person in front of the screen sees."""
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                           "%dx%d" % size, "-i", display, "-frames:v", "1", "-f", "image2pipe", "-vcodec", "png",
                           "-"], capture_output=True, timeout=20, check=True).stdout


def window_grab(display, window):
    """One X window's own pixels as PNG: on a rootless Xwayland the root shows nothing of the desktop."""
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-window_id",
                           str(window), "-i", display, "-frames:v", "1", "-f", "image2pipe", "-vcodec", "png", "-"],
                          capture_output=True, timeout=20, check=True).stdout


def window_rect(display, title, timeout=10):
    """(x, y, w, h) of the host's visible X window of that title, in root pixels, and its id. Where the window
    manager's frames are X clients of their own (mutter 44 and later), the frame carries the same title: the
    host's window is told by its class."""
    env = dict(os.environ, DISPLAY=display)
    deadline = time.time() + timeout
    while time.time() < deadline:
        ids = [w for w in subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], env=env,
                                         capture_output=True, timeout=10).stdout.split()
               if b'"QuilloraHost"' in subprocess.run(["xprop", "-id", w, "WM_CLASS"], env=env, capture_output=True,
                                                      timeout=10).stdout]
        if ids:
            out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[0]], env=env, capture_output=True,
                                 timeout=10, check=True).stdout.decode()
            v = dict(line.split("=", 1) for line in out.split())
            return (int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])), int(ids[0])
        time.sleep(0.05)
    raise TimeoutError("no %r window" % title)


def colour_at(rgb, w, px, py):
    i = (py * w + px) * 3
    return tuple(rgb[i:i + 3])


def close_to(c, ref, tol=24):
    return max(abs(a - b) for a, b in zip(c, ref)) < tol


class CodeChecks:
    """For a test case with `host`, `phone` (paired, with a session), `display` (X) and `size` (the display's,
    which the frames have) and `ground` (the colour of the screen away from the window on the X root; None where
    the root shows no desktop, as on Wayland, and the window is read from its own pixels)."""

    def begin_pairing(self):
        """Another phone begins pairing while the paired one is away: the host mints a code and opens its
        window with it. The paired phone then comes back and takes over, which leaves the code on the screen."""
        with open(self.host.code_file) as f:
            first = f.read().strip()
        self.phone.close()
        self.stranger = Phone(name="Stranger")
        epk = b64(spki(ec.generate_private_key(ec.SECP256R1())))
        # Until the host has seen the paired phone go, a new connection is on probation, where nothing pairs.
        for _ in range(20):
            self.stranger.connect()
            self.stranger.send_plain({"t": "pair.begin", "dev": self.stranger.dev,
                                      "spk": b64(spki(self.stranger.static)), "epk": epk, "name": "Stranger"})
            try:
                self.assertEqual(self.stranger.recv(timeout=0.5)["t"], "pair.hi")
                self.pairing_began = time.monotonic()
                break
            except TimeoutError:
                self.stranger.close()
        else:
            self.fail("the host never began pairing")
        deadline = time.time() + 10
        code = first
        while code == first and time.time() < deadline:
            code = self.host.pairing_code()
            time.sleep(0.05)
        self.assertNotEqual(code, first)
        self.code = code.replace("-", "")
        self.window, self.window_id = window_rect(self.display, "Pair a phone")

    def come_back(self):
        """The paired phone opens its session again, once the pairing gives way to it (a pairing holds the
        live place for the probation's 15 s); the code stays on the screen."""
        time.sleep(max(0.0, self.pairing_began + PAIRING_HOLDS - time.monotonic()))
        self.phone.reconnect()
        self.phone.recv("perms")

    def assert_code_only_on_screen(self, frame, what):
        """The code reads off the real screen now, and not out of `frame` (an encoded picture of the whole
        display, one pixel to one), whose picture of the window shows the window's background; away from the
        window the frame shows the screen (`ground`, where known)."""
        self.window = window_rect(self.display, "Pair a phone")[0]  # its height follows its content
        if self.ground:
            shot, at = screenshot(self.display, self.size), self.window
        else:  # no picture of the desktop to read off the X root
            shot, at = window_grab(self.display, self.window_id), None
        keep = os.environ.get("QUILLORA_KEEP_SHOTS")  # a folder for what was read, to look at
        if keep:
            with open(os.path.join(keep, "screen.png"), "wb") as f:
                f.write(shot)
            with open(os.path.join(keep, what.replace(" ", "-") + ".jpg"), "wb") as f:
                f.write(frame)
        on_screen = ocr(shot, at)
        for g in groups(self.code):
            self.assertGreaterEqual(likeness(on_screen, g), 0.75, (on_screen, self.code))
        in_frame = ocr(frame, self.window)
        for g in groups(self.code):
            self.assertLess(likeness(in_frame, g), 0.75, (what, in_frame, self.code))
        w, h = self.size
        rgb = decode_rgb(frame, w, h)
        wx, wy, ww, wh = self.window
        self.assertTrue(close_to(colour_at(rgb, w, wx + ww // 2, wy + wh // 2), DECK),
                        (what, colour_at(rgb, w, wx + ww // 2, wy + wh // 2)))
        if self.ground:
            self.assertTrue(close_to(colour_at(rgb, w, w - 20, h - 20), self.ground),
                            (what, colour_at(rgb, w, w - 20, h - 20)))


@unittest.skipUnless(shutil.which("tesseract") and shutil.which("ffmpeg"), "needs tesseract and ffmpeg")
class PairingCodePrivacy(CodeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = browser_lan.Lan()
        # The sidecar finds its playlist address by asking for the route out, as on a LAN with a router.
        subprocess.run(["ip", "route", "add", "default", "via", browser_lan.PEER_IP, "dev", "eth7"], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.lan.close()

    def setUp(self):
        self.device = None
        self.stranger = None
        self.host = hostproc.Host()
        self.host.wait_listening()
        self.display = self.host.xvfb.display
        self.size, self.ground = (W, H), ROOT
        x(self.display, "xsetroot", "-solid", "#3366cc")
        x(self.display, "xdotool", "mousemove", "5", "5")
        self.phone = paired_phone(self.host)
        self.phone.recv("perms")

    def tearDown(self):
        self.host_log = self.host.log()
        if self.stranger:
            self.stranger.close()
        self.phone.close()
        self.host.stop()
        if self.device:
            self.device.stop()

    def run(self, result=None):
        # What the host said, beside a failure.
        before = len(result.errors) + len(result.failures) if result else 0
        out = super().run(result)
        if result and len(result.errors) + len(result.failures) > before:
            print(getattr(self, "host_log", "")[-3000:])
        return out

    def fresh(self, next_frame, settle=1.0):
        """A frame grabbed after the window has been on the screen for a while: the last one that came within
        `settle` seconds of a change of the root drawn now (a still X screen sends no frames)."""
        x(self.display, "xsetroot", "-solid", "#3366cc")
        frame = next_frame(10)
        deadline = time.time() + settle
        while time.time() < deadline:
            try:
                frame = next_frame(max(0.05, deadline - time.time()))
            except (TimeoutError, OSError):
                break
        return frame

    def test_no_capture_shows_the_code(self):
        # A browser cast runs; its MJPEG stream goes on while another phone begins pairing.
        self.phone.send({"t": "cast.start", "rid": "r1", "target": {"id": "browser", "type": "browser"}})
        ready = self.phone.recv("cast.ready", timeout=15)
        port = int(re.search(r":(\d+)/", ready["stream"]["url"]).group(1))
        s = self.lan.connect(port)
        s.sendall(b"GET /c/%s/stream?r=1 HTTP/1.1\r\n\r\n" % ready["token"].encode())

        def mjpeg(t):
            s.settimeout(t)
            return read_parts(s, lambda j: True, time.time() + t)
        mjpeg(10)
        self.begin_pairing()
        self.assert_code_only_on_screen(self.fresh(mjpeg), "browser cast")
        s.close()

        # The paired phone is back: its screen view, one display pixel to one frame pixel.
        self.come_back()
        self.phone.send({"t": "tv.sub", "w": W, "h": H, "z": 1.0, "f": "full"})
        self.phone.recv("tv.state", timeout=10)
        frame = self.fresh(lambda t: base64.b64decode(self.phone.recv("tv.frame", timeout=t)["d"]))
        self.assert_code_only_on_screen(frame, "screen view")
        self.phone.send({"t": "tv.unsub"})
        self.assertTrue(self.host.wait_log("tv unsubscribed"))
        self.phone.send({"t": "cast.stop", "sid": ready["sid"]})
        wait_status(self.phone, "stopped", timeout=10)

        # The direct cast's H.264, as its HLS fallback serves it to a device that refuses the receiver.
        self.device = cast_device.CastDevice(self.lan, script="refuse-first")
        self.phone.send({"t": "cast.start", "rid": "r2", "audio": False, "quality": "auto",
                         "target": {"id": DEVICE_ID, "type": "cast", "addr": browser_lan.PEER_IP,
                                    "port": cast_device.CAST_PORT}})
        wait_status(self.phone, "stopped", timeout=30)
        self.device.wait(lambda m: on_receiver("LAUNCH")(m) and
                         m["payload"]["appId"] == cast_device.DEFAULT_MEDIA_RECEIVER, timeout=20)
        load = self.device.wait(lambda m: m["payload"].get("type") == "LOAD", timeout=40)
        url = load["payload"]["media"]["contentId"]
        x(self.display, "xsetroot", "-solid", "#3366cc")
        time.sleep(2.5)  # segments cut after the window had been on the screen a while
        status, _, playlist = cast_device.fetch(self.lan, url)
        self.assertEqual(status, "HTTP/1.1 200 OK", playlist)
        segment = [l for l in playlist.decode().splitlines() if l and not l.startswith("#")][-1]
        status, _, ts = cast_device.fetch(self.lan, url.replace("live.m3u8", segment))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        # The segment's last picture, as a JPEG the same checks read.
        frame = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", "-", "-vf", "reverse", "-frames:v", "1",
                                "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "2", "-"], input=ts,
                               capture_output=True, timeout=30, check=True).stdout
        self.assert_code_only_on_screen(frame, "HLS cast")

        # Once the window is closed (its title-bar button leaves the code live) the screen shows uncovered.
        self.host.close_pairing_window()
        self.phone.send({"t": "tv.sub", "w": W, "h": H, "z": 1.0, "f": "full"})
        self.phone.recv("tv.state", timeout=10)
        rgb = decode_rgb(self.fresh(lambda t: base64.b64decode(self.phone.recv("tv.frame", timeout=t)["d"])), W, H)
        wx, wy, ww, wh = self.window
        self.assertTrue(close_to(colour_at(rgb, W, wx + ww // 2, wy + wh // 2), ROOT))

if __name__ == "__main__":
    unittest.main()
