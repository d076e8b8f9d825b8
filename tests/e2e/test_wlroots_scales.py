"""Pointing on a scaled wlroots output: the real host on a headless sway session whose output is scaled 2 when
it starts, then 1.5 and 1 while it runs. The screen view shows the output's logical layout, and a tv.point lands
within a pixel of its logical point in the GTK4 window; the edges put the pointer on the logical edge. With two
outputs side by side, the phone's relative moves go from one to the other and back, the screen view points on
either, and the edges are the first's."""
import base64
import os
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import Observer  # noqa: E402
from sway_session import HEIGHT, WIDTH, SwaySession  # noqa: E402
from test_screen_view import decode_rgb  # noqa: E402
import test_wlroots_input  # noqa: E402
import wayland_host  # noqa: E402

SESSION = None


def setUpModule():
    global SESSION
    SESSION = SwaySession()


def tearDownModule():
    SESSION.stop()


def red_corner(rgb, fw=480, fh=270):
    """The first column and row, from the left and the top, where the frame stops being red along the lines a
    quarter of the way in; the frame's width and height where it stays red."""
    def red(x, y):
        r, g, b = rgb[(y * fw + x) * 3:(y * fw + x) * 3 + 3]
        return r > 160 and g < 96 and b < 96
    col = next((x for x in range(fw) if not red(x, fh // 4)), fw)
    row = next((y for y in range(fh) if not red(fw // 4, y)), fh)
    return col, row


def place(o):
    """Where the window last saw the pointer (a motion, or its arrival from elsewhere), as floats; None before."""
    seen = [e[1:3] for e in list(o.events) if e and e[0] in ("motion", "enter")]
    return (float(seen[-1][0]), float(seen[-1][1])) if seen else None


class WlrootsScales(unittest.TestCase):
    def lands(self, o, x, y):
        def there():
            p = place(o)
            return p is not None and abs(p[0] - x) <= 1 and abs(p[1] - y) <= 1
        self.assertTrue(o.wait(there), ((x, y), place(o), o.events[-3:]))

    def test_points_and_edges_land_on_the_logical_layout(self):
        # Scaled before the host starts, and then while it runs.
        SESSION.msg("output", "HEADLESS-1", "scale", "2")
        self.addCleanup(SESSION.msg, "output", "HEADLESS-1", "scale", "1")
        host = test_wlroots_input.start_host(SESSION)
        try:
            phone = wayland_host.pair(SESSION, host, "Test Phone")
            with Observer(SESSION) as o:
                try:
                    phone.reconnect()
                    phone.recv("perms")
                    for scale in ("2", "1.5", "1"):
                        with self.subTest(scale=scale):
                            SESSION.msg("output", "HEADLESS-1", "scale", scale)
                            time.sleep(0.5)  # the window laid out again at the new size
                            w, h = WIDTH / float(scale), HEIGHT / float(scale)
                            # The pointer at a known place: out of the last view's manual follow first, so
                            # the move goes on from the edge.
                            phone.send({"t": "tv.follow", "f": "cursor"})
                            phone.send({"t": "edge.enter", "from": "left", "y": 0.5})
                            self.lands(o, 0, h * 0.5)
                            phone.send({"t": "mm", "dx": 100, "dy": 0})
                            self.lands(o, 100, h * 0.5)
                            self.point(host, phone, o, w, h, (100, h * 0.5), float(scale))
                            self.edges(phone, o, w, h, [("right", 0.5), ("top", 0.25)])
                finally:
                    phone.close()
        finally:
            host.stop()

    def test_two_outputs_side_by_side(self):
        second = SESSION.add_output(WIDTH, HEIGHT)
        self.addCleanup(SESSION.msg, "output", second, "disable")
        SESSION.msg("output", second, "position", str(WIDTH), "0")
        host = test_wlroots_input.start_host(SESSION)
        try:
            phone = wayland_host.pair(SESSION, host, "Test Phone")
            SESSION.msg("focus", "output", second)
            with Observer(SESSION) as right:
                SESSION.msg("focus", "output", "HEADLESS-1")
                with Observer(SESSION) as left:
                    try:
                        phone.reconnect()
                        phone.recv("perms")
                        with self.subTest("relative moves"):
                            self.moves_cross(phone, left, right)
                        # The screen view shows the output the host's pointer is on.
                        with self.subTest(output="first"):
                            phone.send({"t": "edge.enter", "from": "left", "y": 0.5})
                            self.lands(left, 0, HEIGHT * 0.5)
                            phone.send({"t": "mm", "dx": 300, "dy": 0})
                            self.lands(left, 300, HEIGHT * 0.5)
                            self.point(host, phone, left, WIDTH, HEIGHT, (300, HEIGHT * 0.5))
                        with self.subTest(output="second"):
                            # The first move after pointing goes on from the middle of what the phone showed.
                            phone.send({"t": "mm", "dx": 1500, "dy": 0})
                            self.lands(right, WIDTH / 2 + 1500 - WIDTH, HEIGHT * 0.5)
                            self.point(host, phone, right, WIDTH, HEIGHT, (WIDTH / 2 + 1500 - WIDTH, HEIGHT * 0.5))
                        # The edges are the main output's: its left, top and bottom are the layout's outer edges,
                        # its right the one the second output adjoins.
                        with self.subTest("edges"):
                            self.edges(phone, left, WIDTH, HEIGHT,
                                       [("left", 0.25), ("top", 0.75), ("bottom", 0.4), ("right", 0.5)])
                    finally:
                        phone.close()
        finally:
            host.stop()

    def moves_cross(self, phone, left, right):
        """The phone's relative moves go from one output to the other and back, and stop at the layout's end."""
        phone.send({"t": "edge.enter", "from": "left", "y": 0.5})
        self.lands(left, 0, HEIGHT * 0.5)
        cases = [  # the phone's move, the window it ends in, where in that window
            ((2000, -60), right, (2000 - WIDTH, 300)),
            ((-100, 20), right, (620, 320)),
            ((-1500, 80), left, (400, 400)),
            ((5000, 0), right, (WIDTH - 1, 400)),
            ((-2000, -100), left, (WIDTH - 1 - 2000 + WIDTH, 300)),
        ]
        for (dx, dy), o, at in cases:
            phone.send({"t": "mm", "dx": dx, "dy": dy})
            self.lands(o, *at)

    def point(self, host, phone, o, w, h, at, scale=1.0):
        """The screen view of the output the pointer is on (w x h logical, at `at` on it): the lens, the frame's
        layout and two points."""
        phone.send({"t": "tv.sub", "w": 480, "h": 270, "z": 1.0, "f": "full"})
        # The first frame and the full lens's state, in either order (a state of the last view may come first).
        got = {}
        deadline = time.time() + 10
        while len(got) < 2:
            m = phone.recv(timeout=max(0.1, deadline - time.time()))
            if m["t"] == "tv.frame" or (m["t"] == "tv.state" and m["f"] == "full"):
                got.setdefault(m["t"], m)
        state, frame = got["tv.state"], got["tv.frame"]
        self.assertEqual((frame["w"], frame["h"]), (480, 270))
        # The lens is the output's logical size; its magnification counts the output's real pixels; the
        # pointer is where the host's own pointer went.
        self.assertAlmostEqual(state["z"], 360 / w, delta=0.002, msg=state)
        self.assertAlmostEqual(state["m"], 480 / (w * scale), delta=0.002, msg=state)
        self.assertTrue(abs(state["cx"] * w - at[0]) <= 1 and abs(state["cy"] * h - at[1]) <= 1, (state, at))
        # The red block's inner corner (640, 360 in window pixels; the window fills the output) where the
        # logical layout puts it in the frame, or nowhere when the block fills the output.
        corner = red_corner(decode_rgb(base64.b64decode(frame["d"]), 480, 270))
        want = (480 * min(1.0, 640 / w), 270 * min(1.0, 360 / h))
        if os.environ.get("QUILLORA_PRINT_PLACES"):
            print("lens z %.4f m %.4f cx,cy %.4f,%.4f (at %s); red corner %s, wanted %s"
                  % (state["z"], state["m"], state["cx"], state["cy"], at, corner, want), flush=True)
        self.assertTrue(all(abs(g - e) <= 1.5 for g, e in zip(corner, want)), (corner, want))
        for x, y in [(0.25, 0.5), (0.9, 0.1)]:
            phone.send({"t": "tv.point", "x": x, "y": y, "sq": state["sq"]})
            self.lands(o, w * x, h * y)
        phone.send({"t": "tv.unsub"})
        self.assertTrue(host.wait_log("tv unsubscribed"))
        phone.drain("tv.frame", 0.2)

    def edges(self, phone, o, w, h, sides):
        at = {"left": lambda t: (0, h * t), "right": lambda t: (w - 1, h * t),
              "top": lambda t: (w * t, 0), "bottom": lambda t: (w * t, h - 1)}
        for side, t in sides:
            phone.send({"t": "edge.enter", "from": side, "y": t})
            self.lands(o, *at[side](t))


if __name__ == "__main__":
    unittest.main()
