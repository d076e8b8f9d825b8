"""Pointing on a scaled wlroots output: the real host on a headless sway session whose output is scaled 2 when
it starts, then 1.5 and 1 while it runs. The screen view shows the output's logical layout, and a tv.point lands
within a pixel of its logical point in the GTK4 window; the edges put the pointer on the logical edge. The same
on the first of two outputs side by side."""
import os
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import Observer  # noqa: E402
from sway_session import HEIGHT, WIDTH, SwaySession  # noqa: E402
import test_wlroots_input  # noqa: E402
import wayland_host  # noqa: E402

SESSION = None


def setUpModule():
    global SESSION
    SESSION = SwaySession()
    test_wlroots_input.SESSION = SESSION  # start_host's session


def tearDownModule():
    SESSION.stop()


class WlrootsScales(unittest.TestCase):
    def test_points_and_edges_land_on_the_logical_layout(self):
        # Scaled before the host starts, and then while it runs.
        SESSION.msg("output", "HEADLESS-1", "scale", "2")
        self.addCleanup(SESSION.msg, "output", "HEADLESS-1", "scale", "1")
        host = test_wlroots_input.start_host()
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
                            self.point(host, phone, o, WIDTH / float(scale), HEIGHT / float(scale))
                finally:
                    phone.close()
        finally:
            host.stop()

    def test_two_outputs_side_by_side(self):
        second = SESSION.add_output(1280, 720)
        self.addCleanup(SESSION.msg, "output", second, "disable")
        SESSION.msg("output", second, "position", str(WIDTH), "0")
        host = test_wlroots_input.start_host()
        try:
            phone = wayland_host.pair(SESSION, host, "Test Phone")
            SESSION.msg("focus", "output", "HEADLESS-1")
            with Observer(SESSION) as o:
                try:
                    phone.reconnect()
                    phone.recv("perms")
                    self.point(host, phone, o, WIDTH, HEIGHT)
                finally:
                    phone.close()
        finally:
            host.stop()

    def point(self, host, phone, o, w, h):

        def lands(x, y):
            def there():
                m = o.of("motion")
                return m and abs(float(m[-1][0]) - x) <= 1 and abs(float(m[-1][1]) - y) <= 1
            self.assertTrue(o.wait(there), ((x, y), o.of("motion")[-3:]))

        phone.send({"t": "tv.sub", "w": 480, "h": 270, "z": 1.0, "f": "full"})
        # The first frame and the lens's state, in either order.
        got = {}
        deadline = time.time() + 10
        while len(got) < 2:
            m = phone.recv(timeout=max(0.1, deadline - time.time()))
            if m["t"] in ("tv.state", "tv.frame"):
                got.setdefault(m["t"], m)
        state, frame = got["tv.state"], got["tv.frame"]
        self.assertEqual((frame["w"], frame["h"]), (480, 270))
        for x, y in [(0.25, 0.5), (0.9, 0.1)]:
            phone.send({"t": "tv.point", "x": x, "y": y, "sq": state["sq"]})
            lands(w * x, h * y)
        phone.send({"t": "tv.unsub"})
        self.assertTrue(host.wait_log("tv unsubscribed"))
        phone.drain("tv.frame", 0.2)
        for msg, at in [({"t": "edge.enter", "from": "right", "y": 0.5}, (w - 1, h * 0.5)),
                        ({"t": "edge.enter", "from": "top", "y": 0.25}, (w * 0.25, 0))]:
            phone.send(msg)
            lands(*at)


if __name__ == "__main__":
    unittest.main()
