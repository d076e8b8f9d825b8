"""A pairing window that a window manager keeps moving shows its code in no capture: under Xvfb with openbox
managing the host's windows, the pairing window is moved every 0.5 to 0.7 s (dragged, and moved at a program's
request) while a browser cast's MJPEG stream, the phone's screen view and then a direct cast's HLS fallback run;
every picture they send is read for any of the window's pixels. The host hears of a move only after the X server
made it (of a drag, only once it ends), so a frame grabbed in between must still be covered where the window
really is.

Every picture is read by one test that is first shown to find the window on the real screen, whose code OCR
reads there: the window's light text (the code is drawn in the lightest colour of the windows' dark palette)
stands out of the blue root and of the dark fill of the cover. The first few frames with such pixels are read
with OCR too, to tell how much of the code they showed."""
import base64
import difflib
import os
import random
import re
import shutil
import subprocess
import threading
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
import cast_device  # noqa: E402
from phone import paired_phone  # noqa: E402
from test_browser_cast import read_parts  # noqa: E402
from test_direct_cast import DEVICE_ID, on_receiver, wait_status  # noqa: E402
from test_pairing_code_privacy import CodeChecks, groups, likeness, ocr, screenshot, window_rect  # noqa: E402
from test_screen_view import x  # noqa: E402

W, H = 1920, 1080
ROOT = (0x33, 0x66, 0xCC)
# Luma above which a pixel is the window's text: the blue root is about 98, the cover's fill 14, the code's
# colour 240; JPEG's ringing at the cover's edge stays far below.
BRIGHT = 160
CURSOR = 32  # px: bright pixels within a box this small are the pointer's picture
# Where the window manager puts the window, in turn: all on the screen, none over the pointer.
PLACES = [(140, 120), (1180, 460), (820, 90), (260, 520), (1320, 130), (700, 480)]
MOVE_EVERY = (0.5, 0.7)  # s
SCREEN_VIEW_SECONDS = 12
HLS_SECONDS = 10
OCR_FRAMES = 6  # per capture, of the frames that show the window


def bright_boxes(images, demuxer="mjpeg", count=None):
    """For each picture of a stream (JPEGs one after another, or MPEG-TS), the box (x, y, w, h; None: none)
    around its pixels brighter than BRIGHT, at 1920 x 1080 in blocks of 4 x 4. One ffmpeg reads them all."""
    if not images:
        return []
    w, h = W // 4, H // 4
    # Bright pixels white, the rest black, then each 4 x 4 block's mean: a block with one bright pixel is not 0.
    out = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", demuxer, "-i", "-", "-fps_mode", "passthrough",
                          "-vf", "scale=%d:%d,format=gray,lut=y='if(gt(val,%d),255,0)',scale=%d:%d:flags=area" % (
                              W, H, BRIGHT, w, h),
                          "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         input=b"".join(images), capture_output=True, timeout=120, check=True).stdout
    n = count if count is not None else len(images)
    assert len(out) % (w * h) == 0 and (count is None or len(out) == n * w * h), (len(out), n)
    table = bytes([0] + [1] * 255)
    boxes = []
    for i in range(len(out) // (w * h)):
        bits = out[i * w * h:(i + 1) * w * h].translate(table)
        first, last = bits.find(1), bits.rfind(1)
        if first < 0:
            boxes.append(None)
            continue
        rows = [bits[y * w:(y + 1) * w] for y in range(first // w, last // w + 1)]
        x0 = min(r.find(1) for r in rows if 1 in r)
        x1 = max(r.rfind(1) for r in rows)
        boxes.append((4 * x0, 4 * (first // w), 4 * (x1 - x0 + 1), 4 * len(rows)))
    return boxes


def shows_window(box):
    """Whether bright pixels in that box are more than the pointer, which the streams draw wherever it is."""
    return box is not None and (box[2] > CURSOR or box[3] > CURSOR)


def code_chars_read(image, box, code):
    """How many of the code's characters OCR reads around that box of a picture, group by group at their best."""
    x0, y0 = max(0, box[0] - 20), max(0, box[1] - 20)
    text = ocr(image, (x0, y0, min(W, box[0] + box[2] + 20) - x0, min(H, box[1] + box[3] + 20) - y0))
    shown = 0
    for g in groups(code):
        best = 0
        for i in range(max(1, len(text) - len(g) + 1)):
            m = difflib.SequenceMatcher(None, text[i:i + len(g)], g)
            best = max(best, sum(b.size for b in m.get_matching_blocks()))
        shown += best
    return shown


def pictures_of(segment):
    """Every picture of an MPEG-TS segment, as JPEGs."""
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "mpegts", "-i", "-", "-fps_mode", "passthrough",
                        "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "2", "-"], input=segment, capture_output=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr.decode("utf-8", "replace")
    pictures, at = [], 0
    while True:
        end = r.stdout.find(b"\xff\xd9", at)
        if end < 0:
            return pictures
        pictures.append(r.stdout[at:end + 2])
        at = end + 2


class WindowMover(threading.Thread):
    """Moves the window with the window manager every 0.5 to 0.7 s, round PLACES, until stopped, in the two ways
    openbox moves a window: dragged as a person drags it (Alt and the left button held on it; openbox tells the
    window where it went only when the drag ends), a few steps a drag, and between drags once at the request of
    a program (xdotool's configure request)."""
    STEPS = 4  # of each drag
    GRIP = (120, 330)  # where the pointer holds the window, from its corner: on text, away from the buttons

    def __init__(self, display, window):
        super().__init__(daemon=True)
        self.display, self.window = display, window
        self.stopped = threading.Event()
        self.moves = 0
        self.dragging = False

    def xdo(self, *args):
        x(self.display, "xdotool", *map(str, args))

    def run(self):
        rng = random.Random(7)
        try:
            while not self.stopped.wait(rng.uniform(*MOVE_EVERY)):
                px, py = PLACES[self.moves % len(PLACES)]
                step = self.moves % (self.STEPS + 1)
                if step == self.STEPS:  # the drag ends here; then a program moves the window
                    self.xdo("mouseup", 1, "keyup", "alt")
                    self.dragging = False
                    self.xdo("windowmove", self.window, px, py)
                else:
                    if not self.dragging:
                        at = window_rect(self.display, "Pair a phone")[0]
                        self.xdo("mousemove", at[0] + self.GRIP[0], at[1] + self.GRIP[1], "keydown", "alt",
                                 "mousedown", 1)
                        self.dragging = True
                    self.xdo("mousemove", px + self.GRIP[0], py + self.GRIP[1])
                self.moves += 1
        finally:
            if self.dragging:
                self.xdo("mouseup", 1, "keyup", "alt")

    def stop(self):
        self.stopped.set()
        self.join(10)


@unittest.skipUnless(shutil.which("tesseract") and shutil.which("ffmpeg") and shutil.which("openbox"),
                     "needs tesseract, ffmpeg and openbox")
class MovingPairingWindow(CodeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = browser_lan.Lan()
        # The sidecar finds its playlist address by asking for the route out, as on a LAN with a router.
        subprocess.run(["ip", "route", "add", "default", "via", browser_lan.PEER_IP, "dev", "eth7"], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.lan.close()

    def setUp(self):
        self.stranger = None
        self.mover = None
        self.wm = None
        self.device = None
        self.host = hostproc.Host()
        self.host.wait_listening()
        self.display = self.host.xvfb.display
        self.size, self.ground = (W, H), ROOT
        self.wm = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", "openbox", "--sm-disable"],
                                   env=dict(os.environ, DISPLAY=self.display), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while "window id #" not in x(self.display, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"):
            self.assertLess(time.time(), deadline, "openbox did not start")
            time.sleep(0.05)
        x(self.display, "xsetroot", "-solid", "#3366cc")
        x(self.display, "xdotool", "mousemove", "5", "5")
        self.phone = paired_phone(self.host)
        self.phone.recv("perms")
        # With no tray to open it from, the menu window shows at start: its text would read as the window's.
        self.host.close_window("Quillora Host")

    def tearDown(self):
        if self.mover:
            self.mover.stop()
        self.host_log = self.host.log()
        if self.stranger:
            self.stranger.close()
        self.phone.close()
        if self.wm:
            self.wm.terminate()
            self.wm.wait(10)
        self.host.stop()
        if self.device:
            self.device.stop()

    def read_off_the_screen(self):
        """The code reads off the real screen, and the bright-pixel test finds the window there, also in a JPEG
        of it as the streams code it."""
        self.window = window_rect(self.display, "Pair a phone")[0]
        shot = screenshot(self.display)
        on_screen = ocr(shot, self.window)
        for g in groups(self.code):
            self.assertGreaterEqual(likeness(on_screen, g), 0.75, (on_screen, self.code))
        jpeg = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", "-", "-q:v", "8", "-f", "image2pipe",
                               "-vcodec", "mjpeg", "-"], input=shot, capture_output=True, timeout=20,
                              check=True).stdout
        self.assertTrue(shows_window(bright_boxes([jpeg])[0]))
        ts = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", "-", "-c:v", "libx264", "-f", "mpegts", "-"],
                            input=shot, capture_output=True, timeout=20, check=True).stdout
        self.assertTrue(shows_window(bright_boxes([ts], "mpegts", 1)[0]))

    def showing(self, frames, what):
        """The frames that show any of the window, with how many of the code's characters OCR reads in each.
        `frames`: JPEGs, or MPEG-TS segments (whose pictures are read as JPEGs)."""
        if frames and frames[0][:1] == b"\x47":  # MPEG-TS
            frames = [p for segment in frames for p in pictures_of(segment)]
        boxes = bright_boxes(frames)
        keep = os.environ.get("QUILLORA_KEEP_SHOTS")  # a folder for the frames that showed the window
        seen = []
        for i, box in enumerate(boxes):
            if not shows_window(box):
                continue
            # OCR takes a second or two a frame: the first few tell enough.
            seen.append((i, box, code_chars_read(frames[i], box, self.code) if len(seen) < OCR_FRAMES else None))
            if keep:
                with open(os.path.join(keep, "%s-%03d.jpg" % (what.replace(" ", "-"), i)), "wb") as f:
                    f.write(frames[i])
        read = [c for _, _, c in seen if c is not None]
        print("%s: %d frames over %d moves; showing the window: %d; of the %d read with OCR, showing part of the "
              "code: %d %s" % (what, len(frames), self.mover.moves, len(seen), len(read), len([c for c in read if c]),
                               ["frame %d: bright in %s, %s of %d code characters" % (i, b, c, len(self.code))
                                for i, b, c in seen]))
        return seen

    def test_no_frame_shows_the_moving_window(self):
        # A browser cast runs, and another phone begins pairing: the window opens with its code.
        self.phone.send({"t": "cast.start", "rid": "r1", "target": {"id": "browser", "type": "browser"}})
        ready = self.phone.recv("cast.ready", timeout=15)
        port = int(re.search(r":(\d+)/", ready["stream"]["url"]).group(1))
        s = self.lan.connect(port)
        s.sendall(b"GET /c/%s/stream?r=1 HTTP/1.1\r\n\r\n" % ready["token"].encode())
        read_parts(s, lambda j: True, time.time() + 10)
        self.begin_pairing()
        self.read_off_the_screen()

        # While the pairing holds the live place, the window moves and the browser cast goes on.
        self.mover = WindowMover(self.display, self.window_id)
        self.mover.start()
        mjpeg = []
        deadline = self.pairing_began + 14.5
        s.settimeout(1.0)
        while time.monotonic() < deadline:
            try:
                read_parts(s, lambda j: mjpeg.append(j) and False, time.time() + deadline - time.monotonic())
            except (TimeoutError, OSError):
                pass
        s.close()

        # The paired phone is back: its screen view, one display pixel to one frame pixel.
        self.come_back()
        self.phone.send({"t": "tv.sub", "w": W, "h": H, "z": 1.0, "f": "full"})
        self.phone.recv("tv.state", timeout=10)
        view = self.screen_view(SCREEN_VIEW_SECONDS)
        self.phone.send({"t": "tv.unsub"})
        self.assertTrue(self.host.wait_log("tv unsubscribed"))
        self.phone.send({"t": "cast.stop", "sid": ready["sid"]})
        wait_status(self.phone, "stopped", timeout=10)

        # The direct cast's H.264, as its HLS fallback serves it to a device that refuses the receiver.
        segments = self.hls_segments()
        self.mover.stop()

        self.assertGreater(self.mover.moves, 2 * (14 + SCREEN_VIEW_SECONDS + HLS_SECONDS) // 3)
        for frames in (mjpeg, view):
            self.assertGreater(len(frames), 20)
        self.assertGreater(len(segments), 2)
        seen = {what: self.showing(frames, what) for what, frames in (
            ("browser MJPEG", mjpeg), ("screen view", view), ("HLS", segments))}
        self.assertEqual(seen, {"browser MJPEG": [], "screen view": [], "HLS": []})
        self.assert_code_nowhere_else()

    def hls_segments(self):
        """The HLS fallback's segments cut over HLS_SECONDS once the cast is served, each once."""
        self.device = cast_device.CastDevice(self.lan, script="refuse-first")
        self.phone.send({"t": "cast.start", "rid": "r2", "audio": False, "quality": "auto",
                         "target": {"id": DEVICE_ID, "type": "cast", "addr": browser_lan.PEER_IP,
                                    "port": cast_device.CAST_PORT}})
        wait_status(self.phone, "stopped", timeout=30)
        load = self.device.wait(lambda m: m["payload"].get("type") == "LOAD", timeout=40)
        url = load["payload"]["media"]["contentId"]
        got, segments = set(), []
        deadline = time.time() + HLS_SECONDS
        while time.time() < deadline:
            status, _, playlist = cast_device.fetch(self.lan, url)
            self.assertEqual(status, "HTTP/1.1 200 OK", playlist)
            for name in [l for l in playlist.decode().splitlines() if l and not l.startswith("#")]:
                if name not in got:
                    status, _, ts = cast_device.fetch(self.lan, url.replace("live.m3u8", name))
                    if status == "HTTP/1.1 200 OK":
                        got.add(name)
                        segments.append(ts)
            time.sleep(0.5)
        return segments

    def screen_view(self, seconds):
        """The screen view's frames of the next `seconds`."""
        frames = []
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                frames.append(base64.b64decode(self.phone.recv("tv.frame", timeout=max(0.05, deadline - time.time()))["d"]))
            except TimeoutError:
                break
        return frames

    def assert_code_nowhere_else(self):
        """The code is in no X window's title or property, in no line of the host's log, in no file of the host's
        but the test hook's, and in no process's command line."""
        forms = [self.code, "-".join(groups(self.code)), "  ".join(groups(self.code))]
        missing = lambda text, where: [self.assertNotIn(f, text, where) for f in forms]  # noqa: E731
        tree = x(self.display, "xwininfo", "-root", "-tree")
        missing(tree, "window names")
        windows = sorted(set(re.findall(r"0x[0-9a-f]+", tree)))
        self.assertGreater(len(windows), 3)
        for w in windows:
            missing(subprocess.run(["xprop", "-id", w], env=dict(os.environ, DISPLAY=self.display),
                                   capture_output=True, timeout=10).stdout.decode("utf-8", "replace"), w)
        missing(self.host.log(), "host log")
        for top, _, names in os.walk(self.host.tmp):
            for name in names:
                path = os.path.join(top, name)
                if path != self.host.code_file and os.path.isfile(path):
                    with open(path, "rb") as f:
                        missing(f.read(16 << 20).decode("utf-8", "replace"), path)
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    missing(f.read().decode("utf-8", "replace"), "command line of %s" % pid)
            except OSError:
                pass  # gone meanwhile


if __name__ == "__main__":
    unittest.main()
