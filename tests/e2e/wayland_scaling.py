"""The screen view, pointing, the phone's pointer moves and the screen edges on a scaled Wayland desktop, checked
against a window whose every pixel codes its own position (position_window.py): shared by the scale tests.

A case is one host on one desktop configuration, after its one consent. Positions are compared in the logical
pixels the window counts; what was measured is printed on standard error ("measured ...") for the record."""
import base64
import os
import subprocess
import sys
import threading
import time

import wayland_host
from gnome_session import SYSTEM_PYTHON
from test_screen_view import decode_rgb

HERE = os.path.dirname(os.path.abspath(__file__))


class PositionWindows:
    """position_window.py in the session: its lines, split in fields."""

    def __init__(self, session, timeout=20):
        env = dict(session.env, GDK_BACKEND="wayland", GSK_RENDERER="cairo")
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "position_window.py")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self._cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait(lambda: any(l[0] == "ready" for l in self.lines), timeout):
            self.close()
            raise RuntimeError("the position windows did not show")
        n = int(next(l for l in self.lines if l[0] == "ready")[1])
        if not self.wait(lambda: len(self.sizes()) == n, timeout):
            self.close()
            raise RuntimeError("the position windows did not go full screen: %s" % self.lines)

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            with self._cv:
                self.lines.append(line.decode().split())
                self._cv.notify_all()

    def wait(self, pred, timeout=10):
        deadline = time.time() + timeout
        with self._cv:
            while not pred():
                left = deadline - time.time()
                if left <= 0:
                    return False
                self._cv.wait(left)
            return True

    def sizes(self):
        with self._cv:
            return {int(l[1]): (int(l[2]), int(l[3])) for l in self.lines if l[0] == "size"}

    def motions(self):
        with self._cv:
            return [(int(l[1]), float(l[2]), float(l[3])) for l in self.lines if l[0] == "motion"]

    def pointer_settles(self, pred, timeout=5):
        """Waits until the last motion (monitor, x, y) satisfies pred; that motion, or None."""
        ok = self.wait(lambda: bool(self.motions()) and pred(self.motions()[-1]), timeout)
        return self.motions()[-1] if ok else None

    def redraw(self):
        """Each window draws its pixels again (nothing that shows changes)."""
        self.proc.stdin.write(b"redraw\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def measured(*words):
    sys.stderr.write("measured " + " ".join(str(w) for w in words) + "\n")
    sys.stderr.flush()


def item(perms, ident):
    return next(i for i in perms["items"] if i["id"] == ident)


class Desk:
    """One host on the session as it now is, paired, after the consent; its windows' sizes."""

    def __init__(self, session, windows, every_monitor=False):
        self.session = session
        self.windows = windows
        self.host = wayland_host.start_host(session)
        try:
            self.phone = wayland_host.pair(session, self.host, "Test Phone")
            consent = session.answer_consent(allow=True, every_monitor=every_monitor)
            self.phone.reconnect()
            deadline = time.time() + 30
            while not item(self.phone.recv("perms", timeout=max(0.1, deadline - time.time())), "screen")["granted"]:
                pass
            out = consent.communicate(timeout=30)[0].decode()
            if "answered" not in out:
                raise RuntimeError("consent: " + out)
        except BaseException:
            self.host.stop()
            raise

    def close(self):
        self.phone.close()
        self.host.stop()

    def settle(self):
        """Waits until the host has handled everything sent before (a ping's answer)."""
        self.phone.send({"t": "ping"})
        self.phone.recv("pong", timeout=10)

    def subscribe(self, w, h, follow, z=1.0):
        self.phone.drain("tv.frame", 0.0)
        self.phone.drain("tv.state", 0.0)
        self.phone.send({"t": "tv.sub", "w": w, "h": h, "z": z, "f": follow})

    def unsubscribe(self):
        self.phone.send({"t": "tv.unsub"})
        self.host.wait_log("tv unsubscribed")
        self.phone.drain("tv.frame", 0.3)
        self.phone.drain("tv.state", 0.1)

    def frame_after(self, seconds):
        deadline = time.time() + seconds
        try:
            frame = self.phone.recv("tv.frame", timeout=3)
        except TimeoutError:
            # Mutter sends a new stream of a still monitor no picture now and then (more often while the pointer
            # is on another monitor): the same pixels drawn again give it one. What the view shows is unchanged.
            # Mutter 48 may skip the picture of one redraw as too early for its frame rate, so it is redrawn
            # until a picture comes.
            frame, give_up = None, time.time() + 12
            while frame is None:
                self.windows.redraw()
                try:
                    frame = self.phone.recv("tv.frame", timeout=1.5)
                except TimeoutError:
                    if time.time() > give_up:
                        raise
        while time.time() < deadline:
            try:
                frame = self.phone.recv("tv.frame", timeout=max(0.05, deadline - time.time()))
            except TimeoutError:
                break
        w, h = frame["w"], frame["h"]
        return Frame(w, h, decode_rgb(base64.b64decode(frame["d"]), w, h))

    def state_where(self, pred, timeout=10):
        deadline = time.time() + timeout
        while True:
            s = self.phone.recv("tv.state", timeout=max(0.1, deadline - time.time()))
            if pred(s):
                return s


class Frame:
    def __init__(self, w, h, rgb):
        self.w, self.h, self.rgb = w, h, rgb

    def px(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.rgb[i:i + 3])

    def where(self, x, y, size, r=2):
        """The window point (logical pixels) and the monitor (by blue) that frame pixel (x, y) shows: the mean of
        the code around it."""
        pts = [self.px(min(self.w - 1, max(0, x + dx)), min(self.h - 1, max(0, y + dy)))
               for dx in range(-r, r + 1) for dy in range(-r, r + 1)]
        red = sum(p[0] for p in pts) / len(pts)
        green = sum(p[1] for p in pts) / len(pts)
        blue = sum(p[2] for p in pts) / len(pts)
        return red / 255 * size[0], green / 255 * size[1], 1 if blue > 127 else 0


class ScaleChecks:
    """The checks of one case. The class sets UNITS (global units per logical pixel: Xwayland's RandR counts
    physical pixels in GNOME's physical layout; the phone's "mm" distances are logical pixels) and BACKING (pixels per logical pixel), and in setUpClass
    self.desk (a Desk) and self.windows; NAME names the case in the measurements."""

    NAME = "?"
    UNITS = 1.0
    BACKING = 1.0

    @classmethod
    def size(cls):
        return cls.windows.sizes()[0]

    def tol(self):
        # The colour code's resolution after JPEG: 1.2 % of the width, in logical pixels.
        return 0.012 * self.size()[0] + 1

    def near_point(self, got, want, tol):
        return abs(got[0] - want[0]) <= tol and abs(got[1] - want[1]) <= tol

    def pointer_to(self, dx, dy, want):
        """An "mm" and where the window then sees the pointer, which must be `want` (logical, within 1)."""
        self.desk.phone.send({"t": "mm", "dx": round(dx), "dy": round(dy)})  # integers, or the phone's 0
        m = self.windows.pointer_settles(lambda m: self.near_point(m[1:], want, 1.01))
        self.assertIsNotNone(m, (want, self.windows.motions()[-3:]))
        return m

    def corner(self):
        W, H = self.size()
        self.pointer_to(-50000, -50000, (0, 0))

    def test_1_full_view_shows_the_whole_monitor(self):
        W, H = self.size()
        self.pointer_to(50000, 50000, (W - 1 / self.UNITS, H - 1 / self.UNITS))
        self.desk.subscribe(640, 360, "full")
        self.addCleanup(self.desk.unsubscribe)
        f = self.desk.frame_after(1.0)
        self.assertEqual((f.w, f.h), (640, 360))
        checks = [(3, 3), (320, 180), (160, 270), (480, 90)]
        f2 = None
        for fx, fy in checks + [(636, 356)]:
            if (fx, fy) == (636, 356):
                # The far corner with the pointer out of the way, in the near one.
                self.pointer_to(-50000, -50000, (0, 0))
                f2 = self.desk.frame_after(0.8)
            got = (f2 or f).where(fx, fy, (W, H))
            want = ((fx + 0.5) / 640 * W, (fy + 0.5) / 360 * H)
            measured(self.NAME, "full view pixel", (fx, fy), "shows %.1f,%.1f" % got[:2], "of %dx%d" % (W, H))
            self.assertTrue(self.near_point(got, want, self.tol()), ((fx, fy), got, want))

    def test_2_pointing_lands_where_the_phone_points(self):
        W, H = self.size()
        self.desk.subscribe(640, 360, "full")
        self.addCleanup(self.desk.unsubscribe)
        for x, y in [(0.25, 0.25), (0.8, 0.7), (0.0, 0.0), (1.0, 1.0)]:
            # Pointing freezes the lens (manual follow): back to the whole monitor before each.
            self.desk.phone.send({"t": "tv.follow", "f": "full"})
            state = self.desk.state_where(lambda s: s["f"] == "full")
            self.desk.phone.send({"t": "tv.point", "x": x, "y": y, "sq": state["sq"]})
            want = (min(x * W, W - 1 / self.UNITS), min(y * H, H - 1 / self.UNITS))
            m = self.windows.pointer_settles(lambda m: self.near_point(m[1:], want, 1.01))
            measured(self.NAME, "tv.point", (x, y), "lands at", self.windows.motions()[-1][1:], "want", want)
            self.assertIsNotNone(m, (want, self.windows.motions()[-3:]))

    def test_3_lens_is_counted_in_logical_pixels(self):
        W, H = self.size()
        # The pointer at (0.8, 0.7) of the monitor: from the corner, by the phone's moves (logical pixels).
        self.corner()
        self.pointer_to(0.8 * W, 0.7 * H, (round(0.8 * W), round(0.7 * H)))
        self.desk.subscribe(360, 480, "cursor", z=2.0)
        self.addCleanup(self.desk.unsubscribe)
        # The first lens may stand where the pointer was before the stream told where it is: it follows.
        state = self.desk.state_where(lambda s: "cx" in s and abs(s["cx"] - 0.5) < 0.02 and abs(s["cy"] - 0.5) < 0.02)
        self.assertAlmostEqual(state["z"], 2.0, places=6)
        self.assertAlmostEqual(state["cx"], 0.5, delta=0.02)
        self.assertAlmostEqual(state["cy"], 0.5, delta=0.02)
        f = self.desk.frame_after(0.8)
        left, right = f.where(3, 240, (W, H)), f.where(356, 240, (W, H))
        top, bottom = f.where(90, 3, (W, H)), f.where(90, 476, (W, H))
        width = (right[0] - left[0]) * 360 / 353
        height = (bottom[1] - top[1]) * 480 / 473
        centre = ((left[0] + right[0]) / 2, (top[1] + bottom[1]) / 2)
        measured(self.NAME, "lens zoom 2: width %.1f height %.1f centre %.1f,%.1f" % (width, height, *centre),
                 "(pointer at %.1f,%.1f)" % (0.8 * W, 0.7 * H), "state z %.3f m %.3f" % (state["z"], state["m"]))
        self.assertAlmostEqual(width, 180, delta=2 * self.tol())
        self.assertAlmostEqual(height, 240, delta=2 * self.tol())
        self.assertTrue(self.near_point(centre, (0.8 * W, 0.7 * H), self.tol()), centre)
        self.assertAlmostEqual(state["m"], 2.0 / self.BACKING, delta=0.01)

        # The native detent: one captured pixel per output pixel, 360 of the monitor's pixels across.
        self.desk.phone.send({"t": "tv.zoom", "z": 0})
        state = self.desk.state_where(lambda s: s["nat"])
        # The frame of the new lens may have come while the state was awaited: a moved cursor brings another.
        self.pointer_to(1, 0, (round(0.8 * W) + 1, round(0.7 * H)))
        f = self.desk.frame_after(0.8)
        left, right = f.where(3, 240, (W, H)), f.where(356, 240, (W, H))
        width = (right[0] - left[0]) * 360 / 353
        measured(self.NAME, "native detent: width %.1f logical" % width, "z %.4f m %.4f" % (state["z"], state["m"]))
        self.assertAlmostEqual(state["m"], 1.0, delta=0.01)
        self.assertAlmostEqual(state["z"], self.BACKING, delta=0.01)
        self.assertAlmostEqual(width, 360 / self.BACKING, delta=2 * self.tol())

    def test_4_phone_moves_go_by_logical_pixels(self):
        # The phone's distances are points, as the desktop's pointer moves them, whatever Xwayland counts.
        self.corner()
        for dx, dy in [(100, 60), (-40, 30)]:
            before = self.windows.motions()[-1][1:]
            want = (before[0] + dx, before[1] + dy)
            m = self.pointer_to(dx, dy, want)
            measured(self.NAME, "mm", (dx, dy), "moves the pointer from", before, "to", m[1:])

    def test_5_edge_enter_puts_the_pointer_on_the_edge(self):
        W, H = self.size()
        last = 1 / self.UNITS  # one global unit short of the far edge
        for side, y, want in [("right", 0.25, (W - last, 0.25 * H)), ("left", 0.5, (0, 0.5 * H)),
                              ("bottom", 0.1, (0.1 * W, H - last)), ("top", 0.75, (0.75 * W, 0))]:
            self.desk.phone.send({"t": "edge.enter", "from": side, "y": y})
            m = self.windows.pointer_settles(lambda m: self.near_point(m[1:], want, 1.01))
            measured(self.NAME, "edge.enter", side, y, "lands at", self.windows.motions()[-1][1:], "want", want)
            self.assertIsNotNone(m, (side, want, self.windows.motions()[-3:]))

    def edge_messages_until_pong(self):
        self.desk.phone.send({"t": "ping"})
        seen = []
        while True:
            m = self.desk.phone.recv(timeout=10)
            if m["t"] == "pong":
                return seen
            if m["t"].startswith("edge"):
                seen.append(m)

    def test_6_edge_watcher_fires_at_the_edge(self):
        W, H = self.size()
        self.addCleanup(self.desk.phone.send, {"t": "edge.disarm"})
        self.desk.phone.send({"t": "edge.enter", "from": "top", "y": 0.5})
        self.pointer_to(0, H / 2, (W / 2, H / 2))
        self.desk.phone.send({"t": "edge.arm", "sides": ["left", "right"]})
        time.sleep(1.5)  # the watch's stream is up and has told where the pointer is: on no edge
        self.assertEqual(self.edge_messages_until_pong(), [])
        # Most of the way to the left edge, not on it.
        self.pointer_to(-0.45 * W, 0, (0.05 * W, H / 2))
        time.sleep(0.3)
        self.assertEqual(self.edge_messages_until_pong(), [])
        self.desk.phone.send({"t": "mm", "dx": -50000, "dy": 0})
        edge = self.desk.phone.recv("edge", timeout=5)
        measured(self.NAME, "edge watcher at the left edge, pointer y 0.5:", edge)
        self.assertEqual(edge["side"], "left")
        self.assertAlmostEqual(edge["y"], 0.5, delta=0.01)
        self.desk.phone.send({"t": "mm", "dx": 100, "dy": 0})
        self.assertEqual(self.desk.phone.recv("edge.cancel", timeout=5), {"t": "edge.cancel"})
        self.desk.phone.send({"t": "mm", "dx": 50000, "dy": -round(H / 4)})
        edge = self.desk.phone.recv("edge", timeout=5)
        measured(self.NAME, "edge watcher at the right edge, pointer y 0.25:", edge)
        self.assertEqual(edge["side"], "right")
        self.assertAlmostEqual(edge["y"], 0.25, delta=0.01)


def start_case(cls, session, scale=None, every_monitor=False):
    """Sets the scale (when given), shows the position windows and starts the case's host."""
    if scale is not None:
        session.display_config("set", scale)
        time.sleep(1.0)
    cls.windows = PositionWindows(session)
    try:
        cls.desk = Desk(session, cls.windows, every_monitor=every_monitor)
    except BaseException:
        cls.windows.close()
        raise
    measured(cls.NAME, "desktop:", session.display_config("state").replace("\n", "; "), "windows:", cls.windows.sizes())


def stop_case(cls):
    if os.environ.get("QUILLORA_SCALE_LOG"):
        sys.stderr.write(cls.desk.host.log()[-6000:])
    cls.desk.close()
    cls.windows.close()
