"""A paired phone drives the real host on a headless GNOME session (Wayland): after the user allows the desktop's
"Remote desktop" dialog, keys, text, modifiers, pointer, clicks, scrolls, zoom and media keys reach a native GTK4
Wayland window; nothing stays pressed when the phone leaves or hands off; the clipboard crosses between the
Wayland window and the phone through Xwayland. A refused dialog, and the desktop ending the session, leave input
off, tell the phone, and log it once."""
import os
import subprocess
import time
import unittest

import hostproc

hostproc.isolate()

from gnome_session import GnomeSession, HEIGHT, WIDTH  # noqa: E402
import mutter_screencast  # noqa: E402
from phone import recv_input  # noqa: E402
import wayland_host  # noqa: E402

SESSION = None
SKIP_LINE = "input: some characters have no key on this keyboard layout and were not typed"
DROP_LINE = "input dropped: Accessibility is not granted to this build"
MODIFIER_KEYVALS = range(0xffe1, 0xffef)
CONTROL_MASK, SHIFT_MASK = 0x4, 0x1


def setUpModule():
    global SESSION
    SESSION = GnomeSession()
    # This process's own X clients (xdotool, xclient) talk to the session's Xwayland.
    os.environ["XAUTHORITY"] = SESSION.env["XAUTHORITY"]


def tearDownModule():
    SESSION.stop()





BACKEND_EIS = "input: the desktop portal offers EIS — keys and pointer go through libei"
BACKEND_LINES = (BACKEND_EIS, "input: the desktop portal gives no EIS connection (",
                 "input: this build has no libei — keys and pointer go through the desktop portal's Notify calls")


def eis_expected():
    """Input goes through EIS where the portal's RemoteDesktop is version 2 or later (ConnectToEIS) and the host
    was built with libei."""
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                        "--object-path", "/org/freedesktop/portal/desktop", "--method",
                        "org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.RemoteDesktop", "version"],
                       env=SESSION.env, capture_output=True, text=True, timeout=10)
    version = int("".join(c for c in r.stdout if c.isdigit()) or 0)
    linked = subprocess.run(["ldd", hostproc.host_binary()], capture_output=True, text=True).stdout
    return version >= 2 and "libei.so" in linked


def input_item(perms):
    return next(i for i in perms["items"] if i["id"] == "accessibility")


def settle(phone):
    phone.send({"t": "ping"})
    phone.recv("pong")


def presses(observer):
    return [int(e[1], 16) for e in observer.of("key") if e[0] == "press"]


def held(observer):
    """Keyvals pressed and not released, in the observer's view."""
    down = set()
    for kind, keyval, *_ in observer.of("key"):
        (down.add if kind == "press" else down.discard)(int(keyval, 16))
    return down


def assert_input_dropped(test, host, phone, observer):
    """With input off the phone's keys and moves reach nothing, and the host says so once."""
    observer.clear()
    phone.send({"t": "key", "c": "x"})
    phone.send({"t": "mm", "dx": 10, "dy": 10})
    phone.send({"t": "key", "c": "y"})
    settle(phone)
    time.sleep(0.5)
    test.assertEqual(observer.of("key"), [])
    test.assertEqual(observer.of("motion"), [])
    test.assertTrue(host.wait_log(DROP_LINE))
    test.assertEqual(host.log().count(DROP_LINE), 1)


class ClickCases:
    """The phone's clicks and held buttons reach the observer window `o` in order; for a TestCase with a paired
    `phone`, on any Wayland desktop."""

    def test_clicks_and_buttons(self):
        self.o.clear()
        self.phone.send({"t": "mc", "b": 0})
        self.phone.send({"t": "mc", "b": 1})
        self.phone.send({"t": "mb", "b": 0, "down": True})
        self.phone.send({"t": "mb", "b": 0, "down": False})
        want = [["press", "1"], ["release", "1"], ["press", "3"], ["release", "3"], ["press", "1"], ["release", "1"]]
        self.assertTrue(self.o.wait(lambda: len(self.o.of("button")) >= len(want)), self.o.events)
        self.assertEqual([b[:2] for b in self.o.of("button")], want)


class ConsentedInput(ClickCases, unittest.TestCase):
    """One host, one consent: everything the phone does reaches the Wayland window."""

    @classmethod
    def setUpClass(cls):
        cls.host = wayland_host.start_host(SESSION)
        try:
            cls.start_phones()
        except BaseException:
            cls.host.stop()
            raise

    @classmethod
    def start_phones(cls):
        # The spare phone is for the hand-off: it pairs while no session is open.
        cls.spare = wayland_host.pair(SESSION, cls.host, "Spare phone")
        cls.phone = wayland_host.pair(SESSION, cls.host, "Test Phone")
        cls.observer = SESSION.observer()
        consent = SESSION.answer_consent(allow=True)
        cls.phone.reconnect()
        first = cls.phone.recv("perms")
        cls.first_perms_granted = input_item(first)["granted"]
        cls.later_perms = recv_input(cls.phone, True)
        cls.consent_answer = consent.communicate(timeout=30)[0].decode()
        # The phone types as soon as it hears input is on, and the window has the focus back from the dialog
        # (on a loaded machine that takes the compositor a while; keys meanwhile go to no window).
        cls.observer.wait(cls.observer.active, 10)
        cls.phone.send({"t": "key", "c": "q"})
        settle(cls.phone)

    @classmethod
    def tearDownClass(cls):
        cls.spare.close()
        cls.phone.close()
        cls.observer.close()
        cls.host.stop()

    def setUp(self):
        self.o = self.observer

    def wait_presses(self, n, timeout=10):
        self.assertTrue(self.o.wait(lambda: len(presses(self.o)) >= n, timeout), self.o.events[-20:])

    def test_a_consent_turns_input_on_and_the_first_key_arrives(self):
        self.assertIn("answered", self.consent_answer)
        self.assertFalse(self.first_perms_granted)  # asked for when the session opened, not before
        self.assertTrue(self.host.wait_log("input: Wayland session ("))
        self.assertTrue(self.host.wait_log("input control: the desktop allowed keyboard and pointer"))
        self.assertTrue(self.o.wait(lambda: ord("q") in presses(self.o), 5), self.o.events)

    def test_one_input_backend_is_chosen_and_logged_once(self):
        log = self.host.log()
        self.assertEqual(sum(log.count(line) for line in BACKEND_LINES), 1, log[-3000:])
        self.assertEqual(BACKEND_EIS in log, eis_expected())

    def test_rows_of_characters_on_two_levels(self):
        rows = ["`1234567890-=qwertyuiop[]\\asdfghjkl;'zxcvbnm,./",
                '~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:"ZXCVBNM<>?',
                "aA1!zZ/? Mixed: Shift, then NOT, then not."]
        for row in rows:
            with self.subTest(row=row):
                self.o.clear()
                self.phone.send({"t": "text", "s": row})
                settle(self.phone)
                want = [ord(c) for c in row]
                self.assertTrue(self.o.wait(lambda: len([k for k in presses(self.o) if k not in MODIFIER_KEYVALS])
                                            >= len(want)), self.o.events[-20:])
                time.sleep(0.2)
                self.assertEqual([k for k in presses(self.o) if k not in MODIFIER_KEYVALS], want)
                self.assertTrue(self.o.wait(lambda: held(self.o) == set()), self.o.events[-10:])

    def test_keys_and_text_type_what_the_layout_holds_in_order(self):
        self.o.clear()
        skips_before = self.host.log().count(SKIP_LINE)
        text = "Hi, wörld — Ж€ ok\n"
        self.phone.send({"t": "text", "s": text})
        self.phone.send({"t": "key", "k": "tab"})
        self.phone.send({"t": "key", "c": "Z"})
        self.phone.send({"t": "text", "s": "ab", "del": 2})
        typed = [c for c in text if 0x20 <= ord(c) < 0x7f]
        want = [ord(c) for c in typed] + [0xff0d, 0xff09, ord("Z"), 0xff08, 0xff08, ord("a"), ord("b")]
        self.wait_presses(len(want) + 1)  # + the Shift the compositor adds for "Z" and "H"
        time.sleep(0.2)
        self.assertEqual([k for k in presses(self.o) if k not in MODIFIER_KEYVALS], want)
        # The text with skipped characters logged once, the others not at all; never what was typed.
        self.assertEqual(self.host.log().count(SKIP_LINE), skips_before + 1)
        self.assertNotIn("wörld", self.host.log())
        self.assertEqual(held(self.o), set())

    def test_modifiers_wrap_the_key_and_are_let_go(self):
        cases = [  # phone bits, character, keyval expected, state bits that must be in force
            (1, "a", ord("a"), CONTROL_MASK),
            (8, "c", ord("c"), CONTROL_MASK),
            (3, "A", ord("A"), CONTROL_MASK | SHIFT_MASK),
        ]
        for bits, ch, keyval, mask in cases:
            with self.subTest(bits=bits, ch=ch):
                self.o.clear()
                self.phone.send({"t": "key", "c": ch, "mods": bits})
                settle(self.phone)
                self.assertTrue(self.o.wait(lambda: keyval in presses(self.o)), self.o.events)
                self.assertTrue(self.o.wait(lambda: held(self.o) == set()), self.o.events)
                press = next(e for e in self.o.of("key") if e[0] == "press" and int(e[1], 16) == keyval)
                self.assertEqual(int(press[2], 16) & mask, mask, press)

    def test_held_modifier_applies_until_released(self):
        self.o.clear()
        self.addCleanup(self.phone.send, {"t": "mod", "b": 2, "down": False})
        self.phone.send({"t": "mod", "b": 2, "down": True})
        self.phone.send({"t": "key", "k": "left"})
        settle(self.phone)
        self.assertTrue(self.o.wait(lambda: 0xff51 in presses(self.o) and held(self.o) == {0xffe1}),
                        self.o.events)
        left = next(e for e in self.o.of("key") if int(e[1], 16) == 0xff51)
        self.assertEqual(int(left[2], 16) & SHIFT_MASK, SHIFT_MASK, left)
        self.phone.send({"t": "mod", "b": 2, "down": False})
        self.assertTrue(self.o.wait(lambda: held(self.o) == set()), self.o.events)

    def test_pointer_moves_by_the_phone_deltas(self):
        self.phone.send({"t": "mm", "dx": -5000, "dy": -5000})  # the compositor keeps it on the monitor
        settle(self.phone)
        self.assertTrue(self.o.wait(lambda: self.o.of("motion") and self.o.of("motion")[-1] == ["0.0", "0.0"]),
                        self.o.of("motion")[-3:])
        for dx, dy, at in [(40, 25, (40, 25)), (-10, 5, (30, 30)), (0, 100, (30, 130))]:
            self.phone.send({"t": "mm", "dx": dx, "dy": dy})
            want = ["%.1f" % at[0], "%.1f" % at[1]]
            self.assertTrue(self.o.wait(lambda: self.o.of("motion")[-1] == want), (want, self.o.of("motion")[-3:]))
        self.phone.send({"t": "mm", "dx": 50000, "dy": 50000})
        want = ["%.1f" % (WIDTH - 1), "%.1f" % (HEIGHT - 1)]
        self.assertTrue(self.o.wait(lambda: self.o.of("motion")[-1] == want), self.o.of("motion")[-3:])

    def test_edge_enter_and_release_put_the_pointer_on_the_edge(self):
        cases = [  # message, where the window sees the pointer
            ({"t": "edge.enter", "from": "left", "y": 0.25}, (0, HEIGHT * 0.25)),
            ({"t": "edge.enter", "from": "right", "y": 0.5}, (WIDTH - 1, HEIGHT * 0.5)),
            ({"t": "edge.enter", "from": "top", "y": 0.75}, (WIDTH * 0.75, 0)),
            ({"t": "edge.enter", "from": "bottom", "y": 0.1}, (WIDTH * 0.1, HEIGHT - 1)),
            ({"t": "edge.enter", "from": "left", "y": 7}, (0, HEIGHT - 1)),  # kept on the screen
            ({"t": "edge.release", "to": "right", "y": 0.5}, (WIDTH - 1 - 4, HEIGHT * 0.5)),  # just inside
        ]
        for msg, at in cases:
            with self.subTest(msg=msg):
                self.phone.send(msg)
                settle(self.phone)
                want = ["%.1f" % at[0], "%.1f" % at[1]]
                self.assertTrue(self.o.wait(lambda: self.o.of("motion") and self.o.of("motion")[-1] == want),
                                (want, self.o.of("motion")[-3:]))
        self.assertNotIn("cannot be moved to a point", self.host.log())

    def edge_messages_until_pong(self):
        self.phone.send({"t": "ping"})
        seen = []
        while True:
            m = self.phone.recv(timeout=10)
            if m["t"] == "pong":
                return seen
            if m["t"].startswith("edge"):
                seen.append(m)

    def test_edge_hand_off_fires_when_the_pointer_reaches_an_armed_edge(self):
        # Moved through the portal over the Wayland window, where only the screen stream's cursor tells where
        # the pointer is (nothing captures the screen for the phone meanwhile).
        self.addCleanup(self.phone.send, {"t": "edge.disarm"})
        self.phone.send({"t": "edge.enter", "from": "top", "y": 0.5})
        self.phone.send({"t": "mm", "dx": 0, "dy": HEIGHT // 2})
        self.phone.send({"t": "edge.arm", "sides": ["left", "right"]})
        time.sleep(1.5)  # the watch's stream is up and has told where the pointer is: on no edge
        self.assertEqual(self.edge_messages_until_pong(), [])
        self.phone.send({"t": "mm", "dx": -5000, "dy": 0})
        self.assertEqual(self.phone.recv("edge", timeout=5), {"t": "edge", "side": "left", "y": 0.5})
        self.phone.send({"t": "mm", "dx": 100, "dy": 0})
        self.assertEqual(self.phone.recv("edge.cancel", timeout=5), {"t": "edge.cancel"})
        self.phone.send({"t": "mm", "dx": 50000, "dy": -HEIGHT // 4})
        self.assertEqual(self.phone.recv("edge", timeout=5), {"t": "edge", "side": "right", "y": 0.25})
        self.assertTrue(self.o.wait(lambda: self.o.of("motion")[-1] == ["%.1f" % (WIDTH - 1), "%.1f" % (HEIGHT / 4)]),
                        self.o.of("motion")[-3:])

    def test_pointing_in_the_screen_view_and_leaving_manual_follow_move_the_pointer(self):
        self.addCleanup(self.phone.send, {"t": "tv.unsub"})
        self.phone.send({"t": "tv.sub", "w": 480, "h": 270, "z": 1.0, "f": "full"})
        state = self.phone.recv("tv.state", timeout=10)  # the lens, once it is published
        self.assertEqual(state["f"], "full")
        # A quarter in and half down what the phone shows: the whole monitor.
        self.phone.send({"t": "tv.point", "x": 0.25, "y": 0.5, "sq": state["sq"]})
        want = ["%.1f" % (WIDTH / 4), "%.1f" % (HEIGHT / 2)]
        self.assertTrue(self.o.wait(lambda: self.o.of("motion") and self.o.of("motion")[-1] == want),
                        (want, self.o.of("motion")[-3:]))
        # Now in manual follow, frozen on the whole monitor: the next move starts from its middle.
        self.phone.send({"t": "mm", "dx": 10, "dy": -20})
        want = ["%.1f" % (WIDTH / 2 + 10), "%.1f" % (HEIGHT / 2 - 20)]
        self.assertTrue(self.o.wait(lambda: self.o.of("motion")[-1] == want), (want, self.o.of("motion")[-3:]))
        time.sleep(0.3)
        self.assertEqual(self.o.of("motion")[-1], want)

    def screen_shows(self, expected, tolerance=6, timeout=10):
        """Waits until the compositor's picture of the monitor has `expected` ({(x, y): (r, g, b)})."""
        deadline = time.time() + timeout
        while True:
            frame = mutter_screencast.grab(SESSION.env)
            seen = {p: frame.pixel(*p) for p in expected}
            if all(max(abs(a - b) for a, b in zip(seen[p], expected[p])) <= tolerance for p in expected):
                return
            if time.time() > deadline:
                self.fail("the screen shows %s, expected %s" % (seen, expected))
            time.sleep(0.1)

    def test_overlay_shows_over_the_wayland_window(self):
        self.addCleanup(self.phone.send, {"t": "ovl.mode", "m": "off"})
        # Points in the observer's red and yellow quarters (the consent dialog may still be closing at first).
        spot, far = (320, 180), (1100, 600)
        window = {spot: (255, 0, 0), far: (255, 255, 0)}
        self.screen_shows(window)
        self.phone.send({"t": "ovl.mode", "m": "black"})
        self.screen_shows({spot: (0, 0, 0), far: (0, 0, 0)})
        # Everything but the spot dimmed by half: the window shows through the translucent overlay.
        self.phone.send({"t": "ovl.mode", "m": "spotlight", "rf": 0.1, "dim": 50})
        self.phone.send({"t": "ovl.move", "x": 0.25, "y": 0.25})
        self.screen_shows({spot: window[spot], far: tuple(c // 2 for c in window[far])})
        self.phone.send({"t": "ovl.mode", "m": "off"})
        self.screen_shows(window, tolerance=0)

    def test_overlay_glides_the_real_pointer_to_the_phone_s_point(self):
        self.addCleanup(self.phone.send, {"t": "ovl.mode", "m": "off"})
        self.phone.send({"t": "ovl.cursor", "x": 0.75, "y": 0.25})
        # Each step halves the distance left; the last one posted stops within a pixel of the point.
        want = (WIDTH * 0.75, HEIGHT * 0.25)

        def there():
            m = self.o.of("motion")
            return m and abs(float(m[-1][0]) - want[0]) < 1 and abs(float(m[-1][1]) - want[1]) < 1
        self.assertTrue(self.o.wait(there), (want, self.o.of("motion")[-3:]))

    def test_overlay_lets_clicks_through_to_the_wayland_window(self):
        # The overlay is an X window on mutter's Xwayland, over the whole monitor and the Wayland window.
        self.addCleanup(self.phone.send, {"t": "ovl.mode", "m": "off"})
        self.phone.send({"t": "ovl.mode", "m": "spotlight", "dim": 80})
        self.assertTrue(wayland_host.wait_window(SESSION, "Quillora overlay"), self.host.log()[-1500:])
        self.o.clear()
        self.phone.send({"t": "edge.enter", "from": "top", "y": 0.5})
        self.phone.send({"t": "mm", "dx": 0, "dy": 300})
        self.phone.send({"t": "mc", "b": 0})
        self.phone.send({"t": "mc", "b": 1})
        want = [["press", "1", "640.0", "300.0"], ["release", "1", "640.0", "300.0"],
                ["press", "3", "640.0", "300.0"], ["release", "3", "640.0", "300.0"]]
        self.assertTrue(self.o.wait(lambda: len(self.o.of("button")) >= len(want)), self.o.events[-10:])
        self.assertEqual(self.o.of("button"), want)

    def test_scroll_four_ways_one_step_per_line(self):
        cases = [  # phone dx, dy -> GTK's dx, dy (GTK: positive is right and down)
            ({"dy": 1}, (0, -1)),
            ({"dy": -2}, (0, 2)),
            ({"dx": 1}, (-1, 0)),
            ({"dx": -1}, (1, 0)),
        ]
        for msg, (gx, gy) in cases:
            with self.subTest(msg=msg):
                self.o.clear()
                self.phone.send(dict({"t": "sc"}, **msg))
                settle(self.phone)
                self.assertTrue(self.o.wait(lambda: self.o.of("scroll")), self.o.events)
                time.sleep(0.1)
                total = [sum(float(s[0]) for s in self.o.of("scroll")), sum(float(s[1]) for s in self.o.of("scroll"))]
                self.assertEqual(total, [gx, gy])

    def test_zoom_and_media_keys(self):
        self.o.clear()
        self.phone.send({"t": "zoom", "d": 2})
        self.phone.send({"t": "zoom", "d": -1})
        self.phone.send({"t": "cc", "u": "playpause"})
        self.phone.send({"t": "cc", "u": "volup"})
        want = [ord("="), ord("="), ord("-"), 0x1008ff14, 0x1008ff13]
        self.assertTrue(self.o.wait(lambda: len([k for k in presses(self.o) if k not in MODIFIER_KEYVALS]) >= 5),
                        self.o.events)
        self.assertEqual([k for k in presses(self.o) if k not in MODIFIER_KEYVALS], want)
        zooms = [e for e in self.o.of("key") if e[0] == "press" and int(e[1], 16) in (ord("="), ord("-"))]
        self.assertTrue(all(int(e[2], 16) & CONTROL_MASK for e in zooms), zooms)
        self.assertTrue(self.o.wait(lambda: held(self.o) == set()))

    def test_clipboard_crosses_between_the_wayland_window_and_the_phone(self):
        self.o.command("copy", "copied on Wayland ✓")
        self.assertTrue(self.o.wait(lambda: ["copied"] in self.o.events))
        deadline = time.time() + 10
        got = None
        while time.time() < deadline:
            self.phone.send({"t": "clip.get"})
            got = self.phone.recv("clip").get("s")
            if got == "copied on Wayland ✓":
                break
            time.sleep(0.2)
        self.assertEqual(got, "copied on Wayland ✓")
        self.phone.send({"t": "clip.set", "s": "from the phone ✓"})
        settle(self.phone)
        deadline = time.time() + 10
        while time.time() < deadline:
            n = len(self.o.of("clip"))
            self.o.command("paste")
            self.assertTrue(self.o.wait(lambda: len(self.o.of("clip")) > n))
            if self.o.of("clip")[-1] == ["from", "the", "phone", "✓"]:
                break
            time.sleep(0.2)
        self.assertEqual(self.o.of("clip")[-1], ["from", "the", "phone", "✓"])

    def test_zz_nothing_stays_pressed_after_loss_or_hand_off(self):
        # Runs last (by name): it ends with another phone in charge. Loss: the phone holds Shift and a button,
        # then its connection drops.
        self.o.clear()
        self.phone.send({"t": "mod", "b": 2, "down": True})
        self.phone.send({"t": "mb", "b": 0, "down": True})
        settle(self.phone)
        self.assertTrue(self.o.wait(lambda: held(self.o) == {0xffe1} and self.o.of("button")), self.o.events)
        self.phone.close()
        self.assertTrue(self.o.wait(lambda: held(self.o) == set() and self.o.of("button")[-1][0] == "release"),
                        self.o.events)
        # Back again: the same portal session serves it (no dialog), then another phone takes over.
        self.phone.reconnect()
        self.assertTrue(input_item(self.phone.recv("perms"))["granted"])
        self.o.clear()
        self.phone.send({"t": "mod", "b": 1, "down": True})
        settle(self.phone)
        self.assertTrue(self.o.wait(lambda: held(self.o) == {0xffe3}), self.o.events)
        self.spare.reconnect()
        self.assertTrue(input_item(self.spare.recv("perms"))["granted"])
        self.assertTrue(self.o.wait(lambda: held(self.o) == set()), self.o.events)
        self.spare.send({"t": "key", "c": "w"})
        self.assertTrue(self.o.wait(lambda: ord("w") in presses(self.o)), self.o.events)
        self.assertEqual(self.host.log().count("input control: asking the desktop"), 1)

    def test_zzz_desktop_ends_the_session(self):
        # Last of all (by name), with the phone that took over: the desktop stops its remote-desktop session.
        phone = self.spare
        self.assertTrue(SESSION.stop_remote_desktop_sessions())
        self.assertFalse(input_item(phone.recv("perms", timeout=10))["granted"])
        line = "input control: the desktop ended the remote-desktop session"
        self.assertTrue(self.host.wait_log(line))
        self.assertEqual(self.host.log().count(line), 1)
        assert_input_dropped(self, self.host, phone, self.o)


class FirstClickOfEveryEisConnection(unittest.TestCase):
    """The host's EIS input on the new devices of one session after another (a remembered consent starts each
    without the dialog): the first click and wheel step of each reach the window under the pointer, which the
    new pointer never moved over (mutter 48 gives a pointer that has not moved no window)."""

    SESSIONS = 6

    def test_the_first_click_and_step_of_each_connection_arrive(self):
        if not eis_expected():
            self.skipTest("no EIS here: the portal does not offer it or the host is built without libei")
        import dbus
        from portal_remote_desktop import RemoteDesktop
        observer = SESSION.observer()
        self.addCleanup(observer.close)
        consent = SESSION.answer_consent(allow=True)
        token = None
        for i in range(self.SESSIONS):
            rd = RemoteDesktop(SESSION.env)
            self.addCleanup(rd.close)
            token = rd.open(persist=True, restore_token=token)
            if i == 0:
                self.assertIn("answered", consent.communicate(timeout=30)[0].decode())
            self.assertTrue(token, "the desktop gave no restore token")
            fd = rd.portal.ConnectToEIS(rd.session, dbus.Dictionary({}, signature="sv")).take()
            observer.clear()
            driver = subprocess.Popen([hostproc.eis_driver_binary(), str(fd)], pass_fds=[fd], stdin=subprocess.PIPE)
            os.close(fd)
            driver.stdin.write(b"button 273 1\nbutton 273 0\nscroll 0 1\n")
            driver.stdin.flush()
            arrived = observer.wait(lambda: len(observer.of("button")) >= 2 and observer.of("scroll"), 5)
            driver.stdin.close()
            driver.wait(10)
            rd.close()
            self.assertTrue(arrived, "session %d: %s" % (i + 1, observer.events))
            self.assertEqual([b[:2] for b in observer.of("button")], [["press", "3"], ["release", "3"]])


class InputTurnedOff(unittest.TestCase):
    """A refused dialog: input off, the phone told, one log line. (The desktop ending a started session is the
    consented host's last test: a window that maps after input mutter saw does not get the focus.)"""

    def setUp(self):
        self.host = wayland_host.start_host(SESSION)
        self.phone = wayland_host.pair(SESSION, self.host, "Test Phone")
        self.observer = SESSION.observer()

    def tearDown(self):
        self.phone.close()
        self.observer.close()
        self.host.stop()

    def test_refused_dialog(self):
        consent = SESSION.answer_consent(allow=False)
        self.phone.reconnect()
        seen = []
        deadline = time.time() + 30
        while time.time() < deadline and not self.host.wait_log("was refused", 0.1):
            pass
        self.assertIn("answered", consent.communicate(timeout=30)[0].decode())
        # The session's opening "perms", then the one that follows the answer: both with input off.
        seen = [self.phone.recv("perms"), self.phone.recv("perms")]
        self.assertEqual([input_item(m)["granted"] for m in seen], [False, False])
        self.assertEqual(self.host.log().count("input control: the desktop's \"Remote desktop\" dialog was refused"),
                         1)
        assert_input_dropped(self, self.host, self.phone, self.observer)
        # A new session of the same phone does not ask again: only the user's request would.
        self.phone.close()
        self.phone.reconnect()
        self.assertFalse(input_item(self.phone.recv("perms"))["granted"])
        settle(self.phone)
        self.assertEqual(self.host.log().count("input control: asking the desktop"), 1)


if __name__ == "__main__":
    unittest.main()
