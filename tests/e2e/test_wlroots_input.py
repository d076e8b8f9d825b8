"""A paired phone drives the real host on a headless sway session (wlroots): with no remote-desktop portal there,
the host types and points through the compositor's own virtual keyboard and pointer, granted without a dialog.
Keys, text the layout lacks (accents, another script, an emoji), modifiers, moves, points, clicks and scrolls
reach a native GTK4 Wayland window exactly; nothing stays pressed when the phone goes; `perms` says how this
desktop grants."""
import os
import re
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import Observer  # noqa: E402
from sway_session import HEIGHT, WIDTH, SwaySession  # noqa: E402
from test_wayland_input import (CONTROL_MASK, MODIFIER_KEYVALS, SHIFT_MASK, SKIP_LINE, ClickCases, held,  # noqa: E402
                                presses, settle)
import wayland_host  # noqa: E402

SESSION = None
BACKEND_LINE = ("input: Wayland session (XDG_SESSION_TYPE is wayland, wlroots) — the compositor offers virtual "
                "keyboard and pointer, and its portal no remote desktop: keys and pointer go through the wlroots "
                "virtual devices")
BLIND_LINE = ("wlroots: this compositor tells no program where the pointer is — the lens follows, points and hands "
              "off from where the host's own pointer went; the desktop's own mouse moves are not seen")
WITHOUT_ASKING = "this desktop lets programs in your session type and read the screen without asking"


def setUpModule():
    global SESSION
    SESSION = SwaySession()
    if "XAUTHORITY" in SESSION.env:
        os.environ["XAUTHORITY"] = SESSION.env["XAUTHORITY"]


def tearDownModule():
    SESSION.stop()


def start_host(session):
    """The host in the session, listening, its menu window closed. Both grants are there from the start, so
    no wizard shows."""
    return wayland_host.start_host(session, windows=("Quillora Host",))


def typed(observer):
    return [k for k in presses(observer) if k not in MODIFIER_KEYVALS]


def keyval(ch):
    """GDK's keyval of a character: Latin-1 as itself, the rest as 0x01000000 + the code point."""
    c = ord(ch)
    return c if 0x20 <= c <= 0x7e or 0xa0 <= c <= 0xff else 0x01000000 + c


class WlrootsInput(ClickCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = start_host(SESSION)
        try:
            cls.spare = wayland_host.pair(SESSION, cls.host, "Spare phone")
            cls.phone = wayland_host.pair(SESSION, cls.host, "Test Phone")
            cls.wire_file = os.path.join(SESSION.dir, "observer-wire.log")
            cls.observer = Observer(SESSION, wire=cls.wire_file)
            cls.phone.reconnect()
            cls.perms = cls.phone.recv("perms")
            cls.observer.wait(cls.observer.active, 10)
        except BaseException:
            cls.host.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.spare.close()
        cls.phone.close()
        cls.observer.close()
        cls.host.stop()

    def setUp(self):
        self.o = self.observer

    def motion_is(self, x, y, timeout=10):
        want = ["%.1f" % x, "%.1f" % y]
        ok = self.o.wait(lambda: self.o.of("motion") and self.o.of("motion")[-1] == want, timeout)
        self.assertTrue(ok, (want, self.o.of("motion")[-3:]))

    def test_the_wlroots_path_is_chosen_granted_and_said_once(self):
        log = self.host.log()
        self.assertEqual(log.count(BACKEND_LINE), 1, log[-3000:])
        self.assertEqual(log.count(BLIND_LINE), 1, log[-3000:])
        self.assertNotIn("keys and pointer go through the desktop portal", log)
        items = {i["id"]: i for i in self.perms["items"]}
        for name in ("accessibility", "screen"):
            with self.subTest(item=name):
                self.assertTrue(items[name]["granted"], items[name])
                self.assertEqual(items[name]["pane"], "Offered by the compositor")
                self.assertIn(WITHOUT_ASKING, items[name]["detail"])

    def test_text_types_every_character_exactly(self):
        cases = ["plain ascii, Shift: ABC ~!@",
                 "accents: éàüñ ç",
                 "другой алфавит",
                 "emoji 😀 and ☃",
                 ]
        for text in cases:
            with self.subTest(text=text):
                self.o.clear()
                self.phone.send({"t": "text", "s": text})
                settle(self.phone)
                want = [keyval(c) for c in text]
                self.assertTrue(self.o.wait(lambda: len(typed(self.o)) >= len(want)), self.o.events[-20:])
                time.sleep(0.2)
                self.assertEqual(typed(self.o), want)
                self.assertTrue(self.o.wait(lambda: held(self.o) == set()), self.o.events[-10:])
        self.assertNotIn(SKIP_LINE, self.host.log())
        self.assertNotIn("другой", self.host.log())

    def test_keys_and_modifiers_wrap_the_key_and_are_let_go(self):
        cases = [  # phone bits, character or key, keyval expected, state bits that must be in force
            ({"c": "a", "mods": 1}, ord("a"), CONTROL_MASK),
            ({"c": "A", "mods": 3}, ord("A"), CONTROL_MASK | SHIFT_MASK),
            ({"k": "tab"}, 0xff09, 0),
            ({"k": "left", "mods": 2}, 0xff51, SHIFT_MASK),
        ]
        for msg, want, mask in cases:
            with self.subTest(msg=msg):
                self.o.clear()
                self.phone.send(dict({"t": "key"}, **msg))
                settle(self.phone)
                self.assertTrue(self.o.wait(lambda: want in presses(self.o)), self.o.events)
                self.assertTrue(self.o.wait(lambda: held(self.o) == set()), self.o.events)
                press = next(e for e in self.o.of("key") if e[0] == "press" and int(e[1], 16) == want)
                self.assertEqual(int(press[2], 16) & mask, mask, press)

    def test_moves_points_and_edges_land_exactly(self):
        self.phone.send({"t": "mm", "dx": -5000, "dy": -5000})  # the compositor keeps it on the output
        settle(self.phone)
        self.motion_is(0, 0)
        for dx, dy, at in [(40, 25, (40, 25)), (-10, 5, (30, 30)), (0, 100, (30, 130))]:
            self.phone.send({"t": "mm", "dx": dx, "dy": dy})
            self.motion_is(*at)
        cases = [
            ({"t": "edge.enter", "from": "left", "y": 0.25}, (0, HEIGHT * 0.25)),
            ({"t": "edge.enter", "from": "right", "y": 0.5}, (WIDTH - 1, HEIGHT * 0.5)),
            ({"t": "edge.enter", "from": "top", "y": 0.75}, (WIDTH * 0.75, 0)),
            ({"t": "edge.release", "to": "right", "y": 0.5}, (WIDTH - 1 - 4, HEIGHT * 0.5)),
        ]
        for msg, at in cases:
            with self.subTest(msg=msg):
                self.phone.send(msg)
                settle(self.phone)
                self.motion_is(*at)
        # Relative moves go on from where the host's own pointer put it.
        self.phone.send({"t": "mm", "dx": -100, "dy": 10})
        self.motion_is(WIDTH - 1 - 4 - 100, HEIGHT * 0.5 + 10)

    def test_pointing_in_the_screen_view_lands_within_a_pixel(self):
        self.addCleanup(self.phone.send, {"t": "tv.unsub"})
        self.phone.send({"t": "tv.sub", "w": 480, "h": 270, "z": 1.0, "f": "full"})
        state = self.phone.recv("tv.state", timeout=10)
        for x, y in [(0.25, 0.5), (0.8, 0.1)]:
            with self.subTest(x=x, y=y):
                self.phone.send({"t": "tv.point", "x": x, "y": y, "sq": state["sq"]})
                want = (WIDTH * x, HEIGHT * y)

                def there():
                    m = self.o.of("motion")
                    return m and abs(float(m[-1][0]) - want[0]) <= 1 and abs(float(m[-1][1]) - want[1]) <= 1
                self.assertTrue(self.o.wait(there), (want, self.o.of("motion")[-3:]))

    def wire(self):
        with open(self.wire_file, errors="replace") as f:
            return f.read()

    def test_scroll_both_ways_as_wheel_steps(self):
        # What the compositor sent the window is exact (a step is one wheel click of 15); GTK 4.8 reports a
        # discrete scroll as one step its way, and a horizontal one with its sign turned, so its own lines are
        # checked for the vertical direction only.
        cases = [  # phone dx, dy -> wl_pointer axis (0 vertical, 1 horizontal), steps (positive down or right)
            ({"dy": 1}, 0, -1),
            ({"dy": -2}, 0, 2),
            ({"dx": 1}, 1, -1),
            ({"dx": -1}, 1, 1),
        ]
        for msg, axis, steps in cases:
            with self.subTest(msg=msg):
                self.o.clear()
                wire_from = len(self.wire())
                self.phone.send(dict({"t": "sc"}, **msg))
                settle(self.phone)
                self.assertTrue(self.o.wait(lambda: self.o.of("scroll")), self.o.events)
                # A wl_pointer of version 8 or later gets the step as axis_value120 (Debian 13), an older one as
                # axis_discrete; libwayland 1.23 writes objects as "wl_pointer#N", older ones as "wl_pointer@N".
                discrete = re.compile(r"wl_pointer[@#]\d+\.(?:axis_discrete\(%d, %d\)|axis_value120\(%d, %d\))"
                                      % (axis, steps, axis, 120 * steps))
                value = re.compile(r"wl_pointer[@#]\d+\.axis\(\d+, %d, %s\.0+\)" % (axis, 15 * steps))
                self.assertTrue(self.o.wait(lambda: discrete.search(self.wire(), wire_from), 5),
                                self.wire()[wire_from:][-1500:])
                sent = self.wire()[wire_from:]
                self.assertEqual(len(discrete.findall(sent)), 1, sent[-1500:])
                self.assertTrue(value.search(sent), sent[-1500:])
                if axis == 0:
                    dy = sum(float(s[1]) for s in self.o.of("scroll"))
                    self.assertEqual((dy > 0) - (dy < 0), (steps > 0) - (steps < 0))

    def test_z_nothing_stays_held_when_the_phone_goes(self):
        # Last: the phone's connection is lost with a modifier and a button down.
        self.o.clear()
        self.phone.send({"t": "mod", "b": 2, "down": True})
        self.phone.send({"t": "mb", "b": 0, "down": True})
        settle(self.phone)
        self.assertTrue(self.o.wait(lambda: 0xffe1 in held(self.o) and self.o.of("button")), self.o.events)
        self.phone.close()
        self.assertTrue(self.o.wait(lambda: held(self.o) == set(), 10), self.o.events[-10:])
        self.assertTrue(self.o.wait(lambda: self.o.of("button")[-1][0] == "release", 10), self.o.of("button"))


if __name__ == "__main__":
    unittest.main()
