"""The screen view end to end: the simulated phone subscribes to the real host under Xvfb, receives tv.frame
lines whose JPEG pixels show the screen, sees tv.state, points at a frame and unsubscribes."""
import base64
import os
import subprocess
import time
import unittest

import hostproc

hostproc.isolate()

from phone import paired_phone  # noqa: E402


def x(display, *cmd):
    return subprocess.run(list(cmd), env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=10,
                          check=True).stdout.decode()


def decode_rgb(jpeg, w, h):
    out = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "jpeg_pipe", "-i", "-", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], input=jpeg, capture_output=True, timeout=10, check=True).stdout
    assert len(out) == w * h * 3, (len(out), w, h)
    return out


class ScreenViewTest(unittest.TestCase):
    def test_frames_show_the_screen_and_pointing_moves_the_pointer(self):
        with hostproc.Host() as host:
            host.wait_listening()
            display = host.xvfb.display
            x(display, "xsetroot", "-solid", "#3366cc")
            x(display, "xdotool", "mousemove", "5", "5")
            phone = paired_phone(host)
            phone.recv("perms")
            phone.send({"t": "tv.sub", "w": 480, "h": 270, "z": 1.0, "f": "full"})
            # A frame made before the lens was first published carries sq 0 and no lens to point into. A still
            # screen sends no more frames, so the screen is painted again once the lens is published.
            phone.recv("tv.state", timeout=10)
            x(display, "xsetroot", "-solid", "#3366cc")
            frame = phone.recv("tv.frame", timeout=10)
            while frame["sq"] == 0:  # one may still have been on its way
                frame = phone.recv("tv.frame", timeout=10)
            self.assertEqual((frame["w"], frame["h"]), (480, 270))
            rgb = decode_rgb(base64.b64decode(frame["d"]), 480, 270)
            # Away from the pointer in the top-left corner every sampled pixel is the root's colour.
            for (px, py) in [(240, 135), (400, 50), (60, 250), (470, 260)]:
                r, g, b = rgb[(py * 480 + px) * 3:(py * 480 + px) * 3 + 3]
                self.assertLess(max(abs(r - 0x33), abs(g - 0x66), abs(b - 0xcc)), 24, (px, py, r, g, b))

            # Pointing at the middle of that frame puts the pointer in the middle of the display.
            phone.send({"t": "tv.point", "x": 0.5, "y": 0.5, "sq": frame["sq"]})
            deadline = time.time() + 5
            loc = ""
            while time.time() < deadline:
                loc = x(display, "xdotool", "getmouselocation")
                if loc.startswith("x:960 y:540"):
                    break
                time.sleep(0.05)
            self.assertTrue(loc.startswith("x:960 y:540"), loc)
            state = phone.recv("tv.state", timeout=5)
            self.assertIn(state["f"], ("full", "manual"))

            phone.send({"t": "tv.unsub"})
            self.assertTrue(host.wait_log("tv unsubscribed"))
            # Frames already on their way may still arrive; then nothing more.
            time.sleep(0.5)
            phone.drain("tv.frame")
            x(display, "xsetroot", "-solid", "#3366cc")  # a change that a running stream would send
            with self.assertRaises((TimeoutError, OSError)):
                phone.recv("tv.frame", timeout=1.0)


if __name__ == "__main__":
    unittest.main()
