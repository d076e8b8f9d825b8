"""Input on a headless KDE Plasma 6 session (KWin, xdg-desktop-portal-kde), through the desktop portal's
RemoteDesktop, into a native GTK4 Wayland window: the consent dialog answered over AT-SPI with "Allow restoring
on future sessions", keys and mixed text exactly (through the portal's Notify calls, and through the host's own
EIS input on the same desktop), modifiers, moves, clicks, scrolls in the four directions by
KDE's rule (a wheel step as a smooth scroll of one step's distance, its vertical sign turned), nothing held once
the session is gone, and the remembered consent: a second session given the restore token starts with no dialog.

KDE Plasma 6 is Debian 13's; elsewhere the program exits 77, which CTest reports as skipped: a skip here is not
a pass, the KDE input has not been tried on that machine."""
import os
import subprocess
import sys
import time
import unittest

import kde_session

SKIP_EXIT = 77
PRESS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "app", "atspi_press.py")
SKIP = kde_session.available()
if SKIP:
    print("KDE input NOT TESTED (skipped, not passed): " + SKIP)
    sys.exit(SKIP_EXIT)

import hostproc  # noqa: E402
from phone import Phone, granted, recv_input  # noqa: E402

hostproc.isolate()

from portal_remote_desktop import BTN_LEFT, BTN_RIGHT, KEYBOARD, POINTER, PortalError, RemoteDesktop  # noqa: E402

SESSION = None
CONTROL_MASK, SHIFT_MASK = 0x4, 0x1
XK_SHIFT_L, XK_CONTROL_L = 0xffe1, 0xffe3
# One wheel click as a smooth scroll (libinput's and KWin's distance); the host's KDE rule sends this per step.
PIXELS_PER_STEP = 15.0


def setUpModule():
    global SESSION
    SESSION = kde_session.KdeSession()


def tearDownModule():
    if SESSION:
        SESSION.stop()


MODIFIER_KEYVALS = range(0xffe1, 0xffef)


def held(observer):
    """Keyvals pressed and not released, in the window's view."""
    down = set()
    for kind, keyval, *_ in observer.of("key"):
        (down.add if kind == "press" else down.discard)(int(keyval, 16))
    return down


def buttons_down(observer):
    down = set()
    for kind, n, *_ in observer.of("button"):
        (down.add if kind == "press" else down.discard)(n)
    return down


def keysym_of(ch):
    """The X keysym of a character: Latin-1 as itself, the rest as Unicode keysyms."""
    cp = ord(ch)
    return cp if 0x20 <= cp <= 0x7e or 0xa0 <= cp <= 0xff else 0x01000000 | cp


def kde_scroll(up, left):
    """The smooth scroll KDE's rule makes of the phone's steps (up away from the user, left to the left): one
    axis, the larger; a step is PIXELS_PER_STEP, down and right positive, the vertical sign turned because
    KWin inverts the portal's smooth vertical scrolling."""
    vertical = abs(up) >= abs(left)
    steps = -(up if vertical else left)
    px = steps * PIXELS_PER_STEP
    return (0.0, -px) if vertical else (px, 0.0)


class KdeInput(unittest.TestCase):
    """One remembered consent, then everything reaches the window; the last tests close the session."""

    @classmethod
    def setUpClass(cls):
        cls.observer = SESSION.observer()
        cls.rd = RemoteDesktop(SESSION.env)
        consent = SESSION.answer_consent(allow=True, remember=True)
        t0 = time.monotonic()
        cls.token = cls.rd.open(persist=True)
        cls.first_start = time.monotonic() - t0
        cls.consent_answer = consent.communicate(timeout=30)[0].decode()
        cls.observer.wait(cls.observer.active, 10)
        cls.rd.motion(0, 0)  # KWin makes the fake input device on the first event

    @classmethod
    def tearDownClass(cls):
        cls.rd.close()
        cls.observer.close()

    def settle(self, pred, timeout=5):
        self.rd.flush()
        return self.observer.wait(pred, timeout)

    def presses(self):
        return [e for e in self.observer.of("key") if e[0] == "press"]

    def test_0_consent_asked_and_remembered(self):
        self.assertIn("answered", self.consent_answer)
        self.assertEqual(self.rd.devices & (KEYBOARD | POINTER), KEYBOARD | POINTER)
        self.assertTrue(self.token, "Start returned no restore token although restoring was allowed")

    def test_keys_and_mixed_text_exactly(self):
        """Both levels of the layout, in order, each once; KWin adds the Shift for the second level itself."""
        text = "Hello, World 42! aZ9-+=;:'\"/?<>[]{}~`@#$%^&*()_|\\"
        self.observer.clear()
        for ch in text:
            self.rd.keysym(keysym_of(ch), True)
            self.rd.keysym(keysym_of(ch), False)
        typed = lambda: [int(e[1], 16) for e in self.presses() if int(e[1], 16) not in MODIFIER_KEYVALS]
        self.assertTrue(self.settle(lambda: len(typed()) >= len(text)), self.observer.events)
        self.assertEqual(typed(), [keysym_of(ch) for ch in text])
        # Each released once (a second-level key's release may name its first level: Shift is up by then).
        releases = lambda: [e for e in self.observer.of("key") if e[0] == "release" and int(e[1], 16) not in MODIFIER_KEYVALS]
        self.assertTrue(self.observer.wait(lambda: len(releases()) >= len(text), 5))
        self.assertEqual(len(releases()), len(text))

    def test_characters_off_the_layout_type_nothing(self):
        """A character the keymap lacks gives no key at all (never a wrong one): why the host skips it."""
        self.observer.clear()
        for ch in "\u00e4\u00f6\u00fc":
            self.rd.keysym(keysym_of(ch), True)
            self.rd.keysym(keysym_of(ch), False)
        self.rd.keysym(ord("x"), True)
        self.rd.keysym(ord("x"), False)
        self.assertTrue(self.settle(lambda: self.presses()), self.observer.events)
        time.sleep(0.2)
        self.assertEqual([int(e[1], 16) for e in self.presses()], [ord("x")])

    def test_modifiers(self):
        cases = [  # (modifier keysym, its mask, key keysym)
            (XK_CONTROL_L, CONTROL_MASK, ord("a")),
            (XK_SHIFT_L, SHIFT_MASK, ord("b")),
        ]
        for mod, mask, key in cases:
            with self.subTest(modifier=hex(mod)):
                self.observer.clear()
                self.rd.keysym(mod, True)
                self.rd.keysym(key, True)
                self.rd.keysym(key, False)
                self.rd.keysym(mod, False)
                self.assertTrue(self.settle(lambda: sum(1 for e in self.observer.of("key") if e[0] == "release")
                                            >= 2), self.observer.events)
                presses = [(int(e[1], 16), int(e[2], 16)) for e in self.presses()]
                self.assertEqual(presses[0][0], mod)
                keyed = [state for keyval, state in presses if keyval != mod]
                self.assertEqual(len(keyed), 1, presses)
                self.assertTrue(keyed[0] & mask, presses)
                # released: the next key comes without it
                self.observer.clear()
                self.rd.keysym(ord("c"), True)
                self.rd.keysym(ord("c"), False)
                self.assertTrue(self.settle(lambda: self.presses()), self.observer.events)
                self.assertFalse(int(self.presses()[0][2], 16) & mask)

    def last_motion(self):
        m = self.observer.of("motion")
        return (float(m[-1][0]), float(m[-1][1])) if m else None

    def test_moves(self):
        # From a known corner: a long move left and up stops at the edge.
        self.rd.motion(-3000, -3000)
        self.assertTrue(self.settle(lambda: self.last_motion() == (0.0, 0.0)), self.observer.of("motion")[-3:])
        for dx, dy in [(100, 50), (37, 0), (0, 21), (-12, -7)]:
            with self.subTest(move=(dx, dy)):
                x, y = self.last_motion()
                self.rd.motion(dx, dy)
                self.assertTrue(self.settle(lambda: self.last_motion() == (x + dx, y + dy)),
                                (self.observer.of("motion")[-3:], x + dx, y + dy))

    def test_clicks(self):
        for btn, gtk in [(BTN_LEFT, "1"), (BTN_RIGHT, "3")]:
            with self.subTest(button=hex(btn)):
                self.observer.clear()
                self.rd.button(btn, True)
                self.rd.button(btn, False)
                self.assertTrue(self.settle(lambda: len(self.observer.of("button")) >= 2), self.observer.events)
                self.assertEqual([e[:2] for e in self.observer.of("button")], [["press", gtk], ["release", gtk]])

    def test_scroll_four_ways_by_the_step(self):
        """What the host's KDE rule sends for one phone step each way arrives as one step the right way."""
        total = []
        for name, up, left, sign in [("up", 1, 0, (0, -1)), ("down", -1, 0, (0, 1)),
                                     ("left", 0, 1, (-1, 0)), ("right", 0, -1, (1, 0))]:
            with self.subTest(direction=name):
                self.observer.clear()
                dx, dy = kde_scroll(up, left)
                self.rd.axis(dx, dy)
                self.assertTrue(self.settle(lambda: any(float(a) or float(b) for a, b in self.observer.of("scroll"))),
                                self.observer.events)
                got = [(float(a), float(b)) for a, b in self.observer.of("scroll")]
                sx, sy = sum(a for a, _ in got), sum(b for _, b in got)
                total.append((name, sx, sy))
                self.assertEqual((sx > 0) - (sx < 0), sign[0], got)
                self.assertEqual((sy > 0) - (sy < 0), sign[1], got)
        # The same distance each way (GTK reports a smooth scroll in its own unit: equal, not 15).
        amounts = {abs(sx) + abs(sy) for _, sx, sy in total}
        self.assertEqual(len(amounts), 1, total)

    def test_discrete_step_is_one_pixel_on_kde(self):
        """Why the rule sends smooth scrolls: KWin turns the portal's discrete step into a 1 px scroll, a small
        fraction of one step's smooth distance (should KWin mend it, this fails and the rule can go)."""
        sums = []
        for send in (lambda: self.rd.axis_discrete(0, 1), lambda: self.rd.axis(*kde_scroll(-1, 0))):
            self.observer.clear()
            send()
            self.assertTrue(self.settle(lambda: self.observer.of("scroll")), self.observer.events)
            time.sleep(0.2)
            sums.append(sum(float(b) for _, b in self.observer.of("scroll")))
        discrete, smooth = sums
        self.assertGreater(smooth, 0)
        self.assertLess(abs(discrete), smooth / 5, sums)

    def test_scroll_amount_grows_with_the_steps(self):
        self.observer.clear()
        self.rd.axis(*kde_scroll(-1, 0))
        self.assertTrue(self.settle(lambda: self.observer.of("scroll")))
        time.sleep(0.2)
        one = sum(float(b) for _, b in self.observer.of("scroll"))
        self.observer.clear()
        self.rd.axis(*kde_scroll(-3, 0))
        self.assertTrue(self.settle(lambda: self.observer.of("scroll")))
        time.sleep(0.2)
        three = sum(float(b) for _, b in self.observer.of("scroll"))
        self.assertAlmostEqual(three, 3 * one, places=3)

    def test_z_nothing_held_after_the_session_closes(self):
        """KWin lets go of a held key when the session closes but not of a held button, so whoever drives the
        session releases what it holds before closing it: after that, nothing is down in the window."""
        self.observer.clear()
        self.rd.keysym(XK_SHIFT_L, True)
        self.rd.button(BTN_LEFT, True)
        self.assertTrue(self.settle(lambda: self.presses() and self.observer.of("button")), self.observer.events)
        self.rd.keysym(XK_SHIFT_L, False)
        self.rd.button(BTN_LEFT, False)
        self.rd.close()
        self.assertTrue(self.observer.wait(lambda: held(self.observer) == set() and buttons_down(self.observer) == set(),
                                           5), self.observer.events)


class KdeEisInput(unittest.TestCase):
    """The host's own EIS input (the path it takes where the portal offers ConnectToEIS, as KDE 6.3's does) on
    KDE's session: keys through the EIS keymap's levels, moves, clicks, wheel steps, and nothing held once the
    connection goes."""

    @classmethod
    def setUpClass(cls):
        import dbus
        cls.observer = SESSION.observer()
        cls.rd = RemoteDesktop(SESSION.env)
        consent = SESSION.answer_consent(allow=True)
        cls.rd.open()
        consent.communicate(timeout=30)
        fd = cls.rd.portal.ConnectToEIS(cls.rd.session, dbus.Dictionary({}, signature="sv")).take()
        cls.driver = subprocess.Popen([hostproc.eis_driver_binary(), str(fd)], pass_fds=[fd], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, bufsize=1)
        os.close(fd)
        cls.observer.wait(cls.observer.active, 10)

    @classmethod
    def tearDownClass(cls):
        if cls.driver.poll() is None:
            cls.driver.stdin.close()
            cls.driver.wait(10)
        cls.rd.close()
        cls.observer.close()

    def send(self, *lines):
        for line in lines:
            self.driver.stdin.write(line + "\n")
        self.driver.stdin.write("sync\n")
        self.driver.stdin.flush()
        self.assertEqual(self.driver.stdout.readline().strip(), "synced")

    def presses(self):
        return [e for e in self.observer.of("key") if e[0] == "press"]

    def test_keys_on_both_levels_and_modifiers(self):
        text = "Hello, World 42! aZ9-+=;:'\"/?<>[]{}~`@#$%^&*()_|\\"
        self.observer.clear()
        for ch in text:
            self.send("key %x 1" % keysym_of(ch), "key %x 0" % keysym_of(ch))
        typed = lambda: [int(e[1], 16) for e in self.presses() if int(e[1], 16) not in MODIFIER_KEYVALS]
        self.assertTrue(self.observer.wait(lambda: len(typed()) >= len(text), 10), self.observer.events)
        self.assertEqual(typed(), [keysym_of(ch) for ch in text])
        self.observer.clear()
        self.send("key %x 1" % XK_CONTROL_L, "key 61 1", "key 61 0", "key %x 0" % XK_CONTROL_L)
        self.assertTrue(self.observer.wait(lambda: any(int(e[1], 16) == 0x61 for e in self.presses()), 5),
                        self.observer.events)
        self.assertTrue(next(int(e[2], 16) for e in self.presses() if int(e[1], 16) == 0x61) & CONTROL_MASK)

    def test_moves_and_clicks(self):
        self.send("motion -3000 -3000")
        last = lambda: tuple(float(v) for v in self.observer.of("motion")[-1]) if self.observer.of("motion") else None
        self.assertTrue(self.observer.wait(lambda: last() == (0.0, 0.0), 5), self.observer.of("motion")[-3:])
        self.send("motion 40 25")
        self.assertTrue(self.observer.wait(lambda: last() == (40.0, 25.0), 5), self.observer.of("motion")[-3:])
        for code, gtk in [(BTN_LEFT, "1"), (BTN_RIGHT, "3")]:
            self.observer.clear()
            self.send("button %d 1" % code, "button %d 0" % code)
            self.assertTrue(self.observer.wait(lambda: len(self.observer.of("button")) >= 2, 5), self.observer.events)
            self.assertEqual([e[:2] for e in self.observer.of("button")], [["press", gtk], ["release", gtk]])

    def test_wheel_steps_four_ways(self):
        """A wheel step (the host's EIS scroll: 120 per step) arrives as one step the right way, on each axis."""
        amounts = []
        for name, sx, sy, sign in [("down", 0, 1, (0, 1)), ("up", 0, -1, (0, -1)),
                                   ("right", 1, 0, (1, 0)), ("left", -1, 0, (-1, 0))]:
            with self.subTest(direction=name):
                self.observer.clear()
                self.send("scroll %d %d" % (sx, sy))
                self.assertTrue(self.observer.wait(lambda: any(float(a) or float(b)
                                                               for a, b in self.observer.of("scroll")), 5),
                                self.observer.events)
                time.sleep(0.2)
                got = [(float(a), float(b)) for a, b in self.observer.of("scroll")]
                tx, ty = sum(a for a, _ in got), sum(b for _, b in got)
                self.assertEqual(((tx > 0) - (tx < 0), (ty > 0) - (ty < 0)), sign, got)
                amounts.append(abs(tx) + abs(ty))
        self.assertEqual(len(set(amounts)), 1, amounts)
        self.assertEqual(amounts[0], 1.0)  # one wheel click, as GTK counts a discrete step

    def test_z_nothing_held_after_the_connection_goes(self):
        """KWin drops a gone client's keys but keeps its buttons down, so the host lets go of both first."""
        self.observer.clear()
        self.send("key %x 1" % XK_SHIFT_L, "button %d 1" % BTN_LEFT)
        self.assertTrue(self.observer.wait(lambda: self.presses() and self.observer.of("button"), 5),
                        self.observer.events)
        self.driver.stdin.close()
        self.driver.wait(10)
        self.assertTrue(self.observer.wait(lambda: held(self.observer) == set() and buttons_down(self.observer) == set(),
                                           5), self.observer.events)


class KdeRememberedConsent(unittest.TestCase):
    """The restore token of an allowed, remembered consent starts a later session with no dialog, and hands out
    a new token each time (tokens are single-use); a stale token asks again."""

    def test_second_session_asks_nothing(self):
        rd = RemoteDesktop(SESSION.env)
        consent = SESSION.answer_consent(allow=True, remember=True)
        token = rd.open(persist=True)
        self.assertEqual(consent.communicate(timeout=30)[0].decode().strip(), "answered")
        rd.close()
        for round_ in range(2):
            with self.subTest(round=round_):
                watch = subprocess.Popen([kde_session.SYSTEM_PYTHON, os.path.join(kde_session.HERE, "kde_consent.py"),
                                          "dump", "3"], env=SESSION.env, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
                again = RemoteDesktop(SESSION.env)
                new = again.open(persist=True, restore_token=token, timeout=10)
                self.assertEqual(watch.communicate(timeout=30)[0].decode().strip(), "no dialog")
                self.assertEqual(again.devices & (KEYBOARD | POINTER), KEYBOARD | POINTER)
                self.assertTrue(new)
                with SESSION.observer() as w:
                    again.motion(0, 0)
                    again.keysym(ord("k"), True)
                    again.keysym(ord("k"), False)
                    again.flush()
                    self.assertTrue(w.wait(lambda: any(e[0] == "press" and e[3] == "k" for e in w.of("key")), 5),
                                    w.events)
                again.close()
                token = new

    def test_stale_token_asks_once(self):
        consent = SESSION.answer_consent(allow=True, remember=True)
        rd = RemoteDesktop(SESSION.env)
        token = rd.open(persist=True, restore_token="00000000-0000-0000-0000-000000000000")
        self.assertEqual(consent.communicate(timeout=30)[0].decode().strip(), "answered")
        self.assertTrue(token)
        rd.close()

    def test_refused_dialog(self):
        consent = SESSION.answer_consent(allow=False)
        rd = RemoteDesktop(SESSION.env)
        with self.assertRaises(PortalError) as e:
            rd.open(persist=False)
        self.assertEqual(consent.communicate(timeout=30)[0].decode().strip(), "answered")
        self.assertEqual((e.exception.step, e.exception.code), ("Start", 1))
        rd.close()


class KdeHostAcrossStarts(unittest.TestCase):
    """The host itself on KDE, two starts sharing one home folder: the first phone session asks (KWin here
    cannot cast the screen, so the host asks once more for input alone), input works with the screen off; a
    second host start with the paired phone opens no dialog and the phone's input arrives."""

    def setUp(self):
        import tempfile
        import shutil
        self.tmp = tempfile.mkdtemp(prefix="quillora-kde-host-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env, self.token = hostproc.shared_home(self.tmp)
        self.host = self.phone = None
        self.observer = SESSION.observer()
        self.addCleanup(self.observer.close)

    def tearDown(self):
        if self.phone:
            self.phone.close()
        if self.host:
            self.host.stop()

    def start_host(self, step_open=True):
        """step_open: no consent is kept, so the set-up window opens; with a kept one it must not."""
        if self.host:
            self.host.stop()
        # Its windows are Wayland ones here (no Xwayland): closed over AT-SPI, as a screen reader would, so
        # that the observer keeps the focus.
        self.host = hostproc.Host(session=SESSION, env=dict(self.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"))
        self.host.wait_listening()
        self.close_window("Quillora Host")  # no tray here: the menu as a window
        if step_open:
            self.close_window("Set up Quillora Host")
        else:
            # It would open 0.8 s after the menu window: nothing may be there to close.
            r = subprocess.run([kde_session.SYSTEM_PYTHON, PRESS, "Close", "Set up Quillora Host"],
                               env=dict(SESSION.env, ATSPI_PRESS_SECONDS="2.5"), timeout=60)
            self.assertNotEqual(r.returncode, 0, "the set-up window opened with nothing left to do")
        return self.host

    def dialogs_answered(self):
        """Answers each consent dialog, the first within 20 s, each further one within 5 s of the one before."""
        n = 0
        while True:
            consent = SESSION.answer_consent(allow=True, remember=True, timeout=20 if n == 0 else 5)
            if consent.communicate(timeout=60)[0].decode().strip() != "answered":
                return n
            n += 1

    def close_window(self, title):
        r = subprocess.run([kde_session.SYSTEM_PYTHON, PRESS, "Close", title], env=SESSION.env, timeout=60)
        self.assertEqual(r.returncode, 0, "no %r window to close" % title)

    def input_on(self):
        try:
            return recv_input(self.phone, True, timeout=40)[-1]
        except TimeoutError as e:
            self.fail("%s\n%s" % (e, self.host.log()[-3000:]))

    def move_and_see(self):
        """A pointer move from the phone reaches the fullscreen window (under the pointer whatever has the
        keyboard focus: KWin leaves that nowhere once the consent dialogs close)."""
        self.observer.clear()
        self.phone.send({"t": "mm", "dx": 7, "dy": 5})
        self.assertTrue(self.observer.wait(lambda: self.observer.of("motion"), 10),
                        self.observer.events[-20:] + [self.host.log()[-2000:]])

    def test_a_second_host_start_asks_nothing_and_input_arrives(self):
        self.start_host()
        self.phone = Phone(name="Test Phone")
        self.phone.connect()
        self.phone.pair(self.host.pairing_code)
        self.close_window("Pair a phone")
        self.phone.close()
        self.phone.reconnect()
        # KWin fails the session that asks for the screen too after its dialog; the host then asks for input
        # alone, which KWin shows a dialog for again.
        self.assertEqual(self.dialogs_answered(), 2, self.host.log()[-3000:])
        perms = self.input_on()
        self.assertFalse(granted(perms, "screen"))  # no screen casting without OpenGL
        self.assertTrue(os.path.exists(self.token))
        self.move_and_see()

        self.phone.close()
        self.start_host(step_open=False)
        watch = SESSION.answer_consent(allow=False, timeout=8)  # would refuse a dialog, were one to show
        self.phone.reconnect()
        self.input_on()
        self.assertEqual(watch.communicate(timeout=40)[0].decode().strip(), "no dialog", self.host.log()[-3000:])
        self.assertIn("input control: passing the remembered consent", self.host.log())
        self.move_and_see()


if __name__ == "__main__":
    unittest.main(verbosity=2)
