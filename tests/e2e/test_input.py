"""A paired phone drives the real host's input on a private X server: typed text reaches an X client exactly,
pointer moves land where they should, a lost phone leaves nothing pressed, and the screen-edge watcher
reports pointer contacts with the armed edges and puts the pointer back on an edge."""
import os
import subprocess
import time
import unittest

import hostproc

hostproc.isolate()

from phone import paired_phone  # noqa: E402
import xclient  # noqa: E402

WIDTH, HEIGHT = 1920, 1080  # hostproc's Xvfb screen


class Input(unittest.TestCase):
    def setUp(self):
        self.host = hostproc.Host()
        self.host.wait_listening()
        self.display = self.host.env["DISPLAY"]
        self.phone = paired_phone(self.host)
        self.phone.recv("perms")

    def tearDown(self):
        self.phone.close()
        self.host.stop()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.host.env, check=True, capture_output=True,
                              text=True, timeout=10).stdout

    def warp(self, x, y):
        self.xdotool("mousemove", str(x), str(y))

    def mouse_location(self):
        out = dict(line.split("=", 1) for line in self.xdotool("getmouselocation", "--shell").split())
        return int(out["X"]), int(out["Y"])

    def settle(self):
        """Everything the host did for earlier messages is done: a ping is answered after them."""
        self.phone.send({"t": "ping"})
        self.phone.recv("pong")

    def messages_until_pong(self, wait=0.3):
        """What the host sends within `wait` seconds (several edge polls), up to the answer to a ping."""
        time.sleep(wait)
        self.phone.skipped = []
        self.settle()
        return [m for m in self.phone.skipped if m.get("t") != "perms"]

    def test_text_arrives_exactly(self):
        text = "Hello, wörld — Ж😀 ok\n"
        with xclient.XWatcher(self.display) as w:
            self.phone.send({"t": "text", "s": text})
            self.assertTrue(w.wait(lambda: len(w.typed) >= len(text)), w.typed)
            w.drain()
            self.assertEqual(w.typed, text)
            # A character from the phone's keyboard, then one deleted and replaced.
            self.phone.send({"t": "key", "c": "x"})
            self.phone.send({"t": "text", "s": "y", "del": 1})
            self.assertTrue(w.wait(lambda: len(w.typed) >= len(text) + 2))
            w.drain()
            self.assertEqual(w.typed, text + "xy")
            backspaces = [k for k in w.keys if k[1] and k[0] == 0xff08]
            self.assertEqual(len(backspaces), 1)

    def test_pointer_moves_by_the_phone_deltas_and_stays_on_screen(self):
        self.warp(100, 200)
        self.phone.send({"t": "mm", "dx": 50, "dy": -30})
        self.settle()
        self.assertEqual(self.mouse_location(), (150, 170))
        self.phone.send({"t": "mm", "dx": -5000, "dy": 5000})
        self.settle()
        self.assertEqual(self.mouse_location(), (0, HEIGHT - 1))

    def test_lost_phone_leaves_nothing_pressed(self):
        self.assertEqual(xclient.pressed_keycodes(self.display), [])
        self.phone.send({"t": "mod", "b": 1, "down": True})
        self.phone.send({"t": "mb", "b": 0, "down": True})
        self.settle()
        self.assertNotEqual(xclient.pressed_keycodes(self.display), [])
        self.assertTrue(xclient.pointer(self.display)[2] & xclient.Button1Mask)
        self.phone.close()
        deadline = time.time() + 10
        while time.time() < deadline:
            if not xclient.pressed_keycodes(self.display) and \
                    not xclient.pointer(self.display)[2] & xclient.AllButtonsMask:
                break
            time.sleep(0.05)
        self.assertEqual(xclient.pressed_keycodes(self.display), [])
        self.assertEqual(xclient.pointer(self.display)[2] & xclient.AllButtonsMask, 0)

    def test_edge_contacts_are_reported_once_each(self):
        self.warp(500, 500)
        self.phone.send({"t": "edge.arm", "sides": ["left", "right"]})
        self.settle()
        self.warp(0, 270)
        edge = self.phone.recv("edge")
        self.assertEqual(edge, {"t": "edge", "side": "left", "y": 0.25})
        self.assertEqual(self.messages_until_pong(), [])  # held there: one report per contact
        self.warp(500, 500)
        self.assertEqual(self.phone.recv("edge.cancel"), {"t": "edge.cancel"})
        # The right edge counts from one point before the screen's end.
        self.warp(WIDTH - 1, 540)
        self.assertEqual(self.phone.recv("edge"), {"t": "edge", "side": "right", "y": 0.5})
        # Disarming while on an edge sends nothing, and nothing more comes.
        self.phone.send({"t": "edge.disarm"})
        self.settle()
        self.warp(0, 100)
        self.assertEqual(self.messages_until_pong(), [])

    def test_enter_and_release_place_the_pointer(self):
        self.phone.send({"t": "edge.enter", "from": "left", "y": 0.25})
        self.settle()
        self.assertEqual(self.mouse_location(), (0, 270))
        self.phone.send({"t": "edge.arm", "sides": ["left"]})
        self.assertEqual(self.phone.recv("edge"), {"t": "edge", "side": "left", "y": 0.25})
        # The phone hands the pointer back at the right edge: parked just inside, and the watcher is off.
        self.phone.send({"t": "edge.release", "to": "right", "y": 0.5})
        self.settle()
        self.assertEqual(self.mouse_location(), (WIDTH - 1 - 4, 540))
        self.warp(0, 540)
        self.assertEqual(self.messages_until_pong(), [])

    def test_watcher_is_disarmed_when_the_phone_is_lost(self):
        self.phone.send({"t": "edge.arm", "sides": ["top"]})
        self.settle()
        self.phone.close()
        self.assertTrue(self.host.wait_log("accept connection"))
        self.phone.reconnect()
        self.phone.recv("perms")
        self.warp(300, 0)
        self.assertEqual(self.messages_until_pong(), [])
        # Armed again on the new connection, the same contact is reported.
        self.phone.send({"t": "edge.arm", "sides": ["top"]})
        self.assertEqual(self.phone.recv("edge"), {"t": "edge", "side": "top", "y": 300 / WIDTH})

    def test_edge_messages_need_a_v2_hello(self):
        self.phone.reconnect(version=1)
        self.phone.recv("perms")
        self.warp(500, 500)
        self.phone.send({"t": "edge.enter", "from": "left", "y": 0.5})
        self.phone.send({"t": "edge.arm", "sides": ["left"]})
        self.settle()
        self.assertEqual(self.mouse_location(), (500, 500))
        self.warp(0, 300)
        self.assertEqual(self.messages_until_pong(), [])
        self.assertTrue(self.host.wait_log("edge ignored: no v2 hello on this connection"))


if __name__ == "__main__":
    unittest.main()
