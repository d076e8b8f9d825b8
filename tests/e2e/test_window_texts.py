"""What a new user reads on each desktop, as a screen reader reads it (AT-SPI): the real host on its first run
in an X session (Xvfb), in a sway session and in a GNOME session, each 1280 x 720 with no tray. The welcome
window, the permission wizard it opens and the menu window say what is true on that desktop, in its own way of
granting, and nothing of another's; the wizard fits the 720-pixel-high screen with its title bar. Where nothing
opens web pages (no xdg-open), "Check for updates…" says so in the menu and the log."""
import json
import os
import re
import subprocess
import tempfile
import shutil
import time
import unittest

import hostproc

hostproc.isolate()

from session_rig import HERE, SYSTEM_PYTHON  # noqa: E402

APP = os.path.join(os.path.dirname(HERE), "app")
SCREEN_HEIGHT = 720
TITLE_BAR = 40
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

WELCOME, WIZARD, MENU = "Welcome to Quillora Host", "Set up Quillora Host", "Quillora Host"

# Per desktop: what each window says (each text in some label of that window), and what none of them says.
X11_SAYS = {
    WELCOME: ["Your X session grants these", "On X11 any program may post input", "No tray runs on this desktop"],
    # Both grants there: the summary, which points to the menu window.
    WIZARD: ["You\u2019re set up", "No tray runs on this desktop: the \u201cQuillora Host\u201d window"],
    MENU: ["keeps no per-app grant entries"],
}
X11_NEVER = ["Remote desktop", "compositor", "X session instead", "a Wayland session does not",
             "lives in the tray", "in the tray, at the edge"]
SWAY_SAYS = {
    WELCOME: ["Your compositor offers these", "On this compositor any program of your session",
              "No tray runs on this desktop"],
    WIZARD: ["You\u2019re set up", "No tray runs on this desktop: the \u201cQuillora Host\u201d window"],
    MENU: ["keeps no per-app grant entries"],
}
SWAY_NEVER = ["X session", "On X11", "XTest", "MIT-SHM", "Remote desktop", "in the tray, at the edge"]
GNOME_SAYS = {
    WELCOME: ["grants these in its own \u201cRemote desktop\u201d dialog", "asks once and not again at later starts",
              "No tray runs on this desktop"],
    # Nothing asked yet: the first page.
    WIZARD: ["Step 1 of 2", "remote desktop portal", "asks once and not again at later starts"],
    MENU: ["forgets the \u201cRemote desktop\u201d consent"],
}
GNOME_NEVER = ["X session", "On X11", "XTest", "MIT-SHM", "each time Quillora Host starts",
               "keeps no per-app grant entries", "in the tray, at the edge"]


def wait(fn, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    raise TimeoutError("no " + what)


def accessibility_bus(env, spawn):
    """Starts the accessibility bus on env's session bus, ready once it answers."""
    spawn([LAUNCHER, "--launch-immediately"], env)

    def answers():
        return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                               "org.a11y.Bus.GetAddress"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    wait(answers, 15, "accessibility bus")


def dump(title, env):
    """The "<role>\t<name>" lines of the host's window of that title."""
    r = subprocess.run([SYSTEM_PYTHON, os.path.join(APP, "atspi_dump.py"), title], env=dict(env, ATSPI_DUMP_SECONDS="20"),
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("no %r window through AT-SPI: %s" % (title, r.stderr))
    return [line for line in r.stdout.splitlines() if line != "end"]


def press(button, title, env):
    r = subprocess.run([SYSTEM_PYTHON, os.path.join(APP, "atspi_press.py"), button, title],
                       env=dict(env, ATSPI_PRESS_SECONDS="20"), capture_output=True, text=True, timeout=60)
    return r.returncode == 0


def visible(title, env):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], env=env,
                       capture_output=True, text=True, timeout=10)
    return r.stdout.split()


def xprop(window, env, *names):
    r = subprocess.run(["xprop", "-id", str(window), *names], env=env, capture_output=True, text=True, timeout=10)
    return r.stdout


def host_window(title, env):
    """The host's own visible X window of that title. Where the window manager's frames are X clients of their
    own (mutter 44 and later), the frame around it carries the same title and is left out."""
    def own():
        return [w for w in visible(title, env) if re.search(r'^WM_CLASS\(STRING\) = "QuilloraHost",',
                                                            xprop(w, env, "WM_CLASS"), re.M)]
    return wait(own, 20, "host's %r window" % title)[0]


def framed_rows(title, env):
    """(top, bottom, framed): the screen rows the host's X window of that title covers with the title bar and
    border its window manager reports (_NET_FRAME_EXTENTS); TITLE_BAR rows above it where none reports one."""
    window = host_window(title, env)
    # On the root window: a framed window's own position is its frame's.
    r = subprocess.run(["xwininfo", "-id", str(window)], env=env, capture_output=True, text=True, timeout=10)
    y = int(re.search(r"Absolute upper-left Y: +(-?\d+)", r.stdout).group(1))
    height = int(re.search(r"Height: +(\d+)", r.stdout).group(1))
    m = re.search(r"_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)",
                  xprop(window, env, "_NET_FRAME_EXTENTS"))
    above, below = (int(m.group(3)), int(m.group(4))) if m else (TITLE_BAR, 0)
    return y - above, y + height + below, bool(m)


class WindowTexts:
    """Mixed into one test case per desktop: self.session_env (the bus and displays) and self.start_host()."""

    SAYS = {}
    NEVER = []

    def first_run(self):
        # A settings folder the host has never written: its first run, which offers the welcome window.
        config = tempfile.mkdtemp(prefix="quillora-first-run-")
        self.addCleanup(shutil.rmtree, config, True)
        return {"XDG_CONFIG_HOME": config, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1"}

    def test_each_window_says_what_is_true_here(self):
        host = self.start_host(self.first_run())
        self.addCleanup(host.stop)
        host.wait_listening()
        env = dict(self.session_env, DISPLAY=host.env["DISPLAY"])
        if host.env.get("XAUTHORITY"):
            env["XAUTHORITY"] = host.env["XAUTHORITY"]
        read = {WELCOME: dump(WELCOME, env), MENU: dump(MENU, env)}
        # "Set them up", or "Check permissions" where both grants are there already (X11, sway).
        primary = [line.split("\t", 1)[1] for line in read[WELCOME]
                   if line.startswith("push button\t") and not line.endswith("\tLater")]
        self.assertTrue(primary, read[WELCOME])
        self.assertTrue(press(primary[0], WELCOME, env), host.log()[-2000:])
        read[WIZARD] = dump(WIZARD, env)
        for title, lines in read.items():
            said = "\n".join(lines)
            for text in self.SAYS[title]:
                self.assertIn(text, said, "%s:\n%s" % (title, said))
            for text in self.NEVER:
                self.assertNotIn(text, said, "%s:\n%s" % (title, said))
        # With its title bar, the wizard fits the screen's height.
        top, bottom, framed = framed_rows(WIZARD, env)
        rows = "rows %d to %d" % (top, bottom)
        self.assertLessEqual(bottom - top, SCREEN_HEIGHT, rows)
        if framed:
            # Where a window manager frames it, it also keeps it on the screen, title bar and all.
            self.assertGreaterEqual(top, 0, rows)
            self.assertLessEqual(bottom, SCREEN_HEIGHT, rows)
        self.check_updates(host, env)

    def check_updates(self, host, env):
        pass


class X11Texts(WindowTexts, unittest.TestCase):
    SAYS, NEVER = X11_SAYS, X11_NEVER

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quillora-texts-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.procs = []
        self.addCleanup(self.stop_procs)
        self.xvfb = hostproc.Xvfb("1280x%dx24" % SCREEN_HEIGHT)
        self.addCleanup(self.xvfb.stop)
        bus = os.path.join(self.tmp, "bus")
        conf = os.path.join(os.path.dirname(HERE), "support", "session_bus.conf")
        self.spawn(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile", "--address=unix:path=" + bus],
                   dict(os.environ))
        wait(lambda: os.path.exists(bus), 10, "session bus")
        self.session_env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus, DISPLAY=self.xvfb.display)
        accessibility_bus(self.session_env, self.spawn)

    def spawn(self, argv, env):
        self.procs.append(subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def stop_procs(self):
        for p in reversed(self.procs):
            hostproc.end_process(p)

    def check_updates(self, host, env):
        """Without xdg-open, "Check for updates…" says in the menu and the log where the page is."""
        self.assertTrue(press("Check for updates\u2026", MENU, env))
        note = "Nothing here opens web pages (xdg-open is not installed): visit "
        wait(lambda: any(note in line for line in dump(MENU, env)), 10, "note in the menu")
        self.assertTrue(host.wait_log("updates: could not open the download page "), host.log()[-1500:])

    def start_host(self, env):
        # A PATH without xdg-open (the host finds its other helpers by their full paths).
        bare = os.path.join(self.tmp, "bin")
        os.makedirs(bare, exist_ok=True)
        return hostproc.Host(display=False, env=dict(env, PATH=bare, DISPLAY=self.xvfb.display, QT_QPA_PLATFORM="xcb",
                                                     QT_QUICK_BACKEND="software",
                                                     DBUS_SESSION_BUS_ADDRESS=self.session_env[
                                                         "DBUS_SESSION_BUS_ADDRESS"]))


class DesktopSessionTexts(WindowTexts):
    SESSION = None

    @classmethod
    def make_session(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.SESSION = cls.make_session()
        try:
            accessibility_bus(cls.SESSION.env, lambda argv, env: cls.SESSION._spawn("atspi", argv, env=env))
        except BaseException:
            cls.SESSION.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.SESSION.stop()

    def setUp(self):
        self.session_env = dict(self.SESSION.env)

    def start_host(self, env):
        return hostproc.Host(session=self.SESSION, env=env)


def tree_windows(node):
    """Every window of a sway tree: (name, app_id) of each node that has an app id or an X class."""
    out = []
    if node.get("app_id") or node.get("window_properties"):
        out.append((node.get("name"), node.get("app_id")))
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        out.extend(tree_windows(child))
    return out


class SwayTexts(DesktopSessionTexts, unittest.TestCase):
    SAYS, NEVER = SWAY_SAYS, SWAY_NEVER

    def test_a_native_window_has_the_desktop_entrys_app_id(self):
        """Run as a Wayland client, the host's windows carry the app id its desktop entry is named by."""
        host = self.start_host({"QT_QPA_PLATFORM": "wayland"})
        self.addCleanup(host.stop)
        host.wait_listening()

        def menu_window():
            r = subprocess.run(["swaymsg", "-r", "-t", "get_tree"], env=self.SESSION.env, capture_output=True,
                               text=True, timeout=10)
            return [w for w in tree_windows(json.loads(r.stdout or "{}")) if w[0] == MENU]
        windows = wait(menu_window, 20, "native %r window" % MENU)
        self.assertEqual(windows[0][1], "org.quillora.QuilloraHost", windows)

    @classmethod
    def make_session(cls):
        from sway_session import SwaySession
        return SwaySession()


    def test_the_set_up_window_opens_only_while_a_step_is_open(self):
        """A portal that makes its session here (a backend beside sway, as the fallback test has it) puts the
        host on the portal path: with no consent kept the set-up window opens at start, with a kept one (the
        portal's restore token) nothing is left to grant and it stays shut."""
        from test_wlroots_portal_fallback import FakePortal, PORTAL_PATH
        for kept in (False, True):
            with self.subTest(kept=kept):
                portal = FakePortal(self.SESSION, {"create_session": "answers"})
                self.addCleanup(portal.stop)
                tmp = tempfile.mkdtemp(prefix="quillora-kept-")
                self.addCleanup(shutil.rmtree, tmp, True)
                env, token = hostproc.shared_home(tmp)
                if kept:
                    os.makedirs(os.path.dirname(token), mode=0o700)
                    with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                        f.write("tok-kept")
                host = self.start_host(env)
                self.addCleanup(host.stop)
                host.wait_listening(timeout=20)
                self.assertTrue(host.wait_log(PORTAL_PATH), host.log()[-2000:])
                host.close_window(MENU)
                shown = dict(self.SESSION.env, DISPLAY=host.env["DISPLAY"])
                if kept:
                    # It would open 0.8 s after the menu window.
                    deadline = time.monotonic() + 2.5
                    while time.monotonic() < deadline:
                        self.assertFalse(visible(WIZARD, shown), "opened with nothing left to grant")
                        time.sleep(0.1)
                else:
                    wait(lambda: visible(WIZARD, shown), 10, "set-up window")
                host.stop()
                portal.stop()


class GnomeTexts(DesktopSessionTexts, unittest.TestCase):
    SAYS, NEVER = GNOME_SAYS, GNOME_NEVER

    @classmethod
    def make_session(cls):
        from gnome_session import GnomeSession
        return GnomeSession()


if __name__ == "__main__":
    unittest.main()
