"""A browser cast of a wlroots desktop: the real host on a headless sway session casts the compositor's screen
copy of the output, the same capture the screen view uses, to the browser receiver. A client on another machine
(a network namespace joined by a 10.x veth pair) reads the MJPEG stream: the GTK4 observer window's four colours
are where they are, already while the window is still, and the stream follows it when it animates."""
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
from gnome_session import Observer  # noqa: E402
from sway_session import HEIGHT, WIDTH, SwaySession  # noqa: E402
from test_browser_cast import read_parts  # noqa: E402
from test_screen_view import decode_rgb  # noqa: E402
from test_wayland_cast import QUARTERS, SQUARE_AT, near, wait_state  # noqa: E402
import test_wlroots_input  # noqa: E402
import wayland_host  # noqa: E402

SESSION = None


def setUpModule():
    global SESSION
    SESSION = SwaySession()


def tearDownModule():
    SESSION.stop()


def colours(jpeg, points):
    rgb = decode_rgb(jpeg, WIDTH, HEIGHT)
    at = [(int(fx * WIDTH), int(fy * HEIGHT)) for fx, fy in points]
    return [tuple(rgb[(y * WIDTH + x) * 3:(y * WIDTH + x) * 3 + 3]) for x, y in at]


class WlrootsCast(unittest.TestCase):
    def test_a_browser_cast_shows_the_wlroots_screen(self):
        lan = browser_lan.Lan()
        self.addCleanup(lan.close)
        host = test_wlroots_input.start_host(SESSION)
        try:
            phone = wayland_host.pair(SESSION, host, "Test Phone")
            with Observer(SESSION) as o:
                try:
                    phone.reconnect()
                    phone.recv("perms")
                    # The pointer, which the screen copy draws in, out of the way in the top left corner.
                    phone.send({"t": "mm", "dx": -5000, "dy": -5000})
                    self.cast(phone, o, lan)
                finally:
                    phone.close()
        except Exception:
            print(host.log()[-4000:])
            raise
        finally:
            host.stop()

    def cast(self, phone, o, lan):
        port, token, _code, sid = browser_lan.start_browser_cast(phone, audio=False)
        s = lan.connect(port)
        try:
            s.sendall(b"GET /c/%s/stream?r=1 HTTP/1.1\r\n\r\n" % token.encode())
            deadline = time.time() + 20

            def shows(points, want):
                return lambda jpeg: all(near(c, w) for c, w in zip(colours(jpeg, points), want))

            # At the output's size, and the window still: the stream's first copy is all there is to show.
            read_parts(s, shows([p for p, _ in QUARTERS], [c for _, c in QUARTERS]), deadline)
            browser_lan.wait_viewers(phone, 1)
            o.command("animate", "1")
            self.assertTrue(o.wait(lambda: ["animating", "1"] in o.events, 5))
            for shade in [(0, 0, 0), (255, 255, 255)]:
                read_parts(s, shows([SQUARE_AT], [shade]), deadline)
            o.command("animate", "0")
            self.assertTrue(o.wait(lambda: ["animating", "0"] in o.events, 5))
            read_parts(s, shows([SQUARE_AT, QUARTERS[0][0]], [QUARTERS[3][1], QUARTERS[0][1]]), deadline)
        finally:
            s.close()
            phone.send({"t": "cast.stop", "sid": sid})
            wait_state(phone, "stopped", 10)


if __name__ == "__main__":
    unittest.main()
