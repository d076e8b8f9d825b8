"""The host as installed (`QUILLORA_HOST_BIN` names the installed program; the suite installs the build into a
staging folder, scripts/package_test.sh installs the .deb in a fresh root): it starts with no build tree
around it, passes its self-test with the vectors it ships, listens, tells a paired phone that the cast sidecar
is there, starts that sidecar for a direct cast to the fake Cast device, and its "Start at login" entry starts
the installed program. When the program belongs to a Debian package, "Uninstall…" names that package.

The menu window is pressed through AT-SPI, as assistive technology would, on a session bus and an
accessibility bus of the test's own."""
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "app"))

import hostproc  # noqa: E402

hostproc.isolate()

import browser_lan  # noqa: E402
import cast_device  # noqa: E402
from phone import Phone  # noqa: E402

PRESS = os.path.join(os.path.dirname(HERE), "app", "atspi_press.py")
INSTALLED = os.environ.get("QUILLORA_HOST_BIN", "")
# What "Start at login" must start: the installed program's own path (its final place in a real install;
# the staged one in the suite).
EXPECT_EXEC = os.environ.get("QUILLORA_EXPECT_EXEC", INSTALLED)


def _wait(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise TimeoutError("no " + what)


class Desktop:
    """A session bus and the accessibility bus on it, for the host started afterwards."""

    def __init__(self, tmp):
        self.procs = []
        bus = os.path.join(tmp, "bus")
        self.address = "unix:path=" + bus
        # A bus that activates nothing: a portal it started would outlive it and hold the test's output.
        conf = os.path.join(os.path.dirname(HERE), "support", "session_bus.conf")
        self.procs.append(subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile",
                                            "--address=unix:path=" + bus]))
        _wait(lambda: os.path.exists(bus), 10, "session bus")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        self.procs.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]))

        def answers():
            return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                   "org.a11y.Bus.GetAddress"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
        _wait(answers, 10, "accessibility bus")

    def stop(self):
        for p in reversed(self.procs):
            hostproc.end_process(p)

    def left_running(self):
        """The programs still running on this bus once it stopped (what it or the host started on demand); a
        program still there would keep the test's output open after the test."""
        left = []
        needle = ("DBUS_SESSION_BUS_ADDRESS=" + self.address).encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    # A program the bus started has the bus's own address: this one and its guid.
                    if not any(v == needle or v.startswith(needle + b",") for v in f.read().split(b"\0")):
                        continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    left.append(f.read().replace(b"\0", b" ").decode(errors="replace").strip())
            except OSError:
                pass  # gone meanwhile
        return left


def press(name, env):
    return subprocess.run([sys.executable, PRESS, name], env=env, timeout=30).returncode == 0


def press_opening_alert(name, env):
    """Presses a button whose action opens a modal alert: the application answers the press only once that
    alert is closed, so the presser is left running (and ended with the test)."""
    return subprocess.Popen([sys.executable, PRESS, name], env=dict(env, ATSPI_PRESS_SECONDS="20"),
                            stderr=subprocess.DEVNULL)


def label_containing(text, timeout=15):
    """The first label of the running host whose name holds `text`, or None."""
    import pyatspi

    def walk(node, depth=0):
        if node is None or depth > 30:
            return None
        try:
            if node.getRole() in (pyatspi.ROLE_LABEL, pyatspi.ROLE_STATIC) and text in (node.name or ""):
                return node.name
            for child in node:
                hit = walk(child, depth + 1)
                if hit:
                    return hit
        except Exception:  # a node that went away while it was walked
            return None
        return None

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "Quillora Host":
                hit = walk(app)
                if hit:
                    return hit
        time.sleep(0.2)
    return None


def owning_package(path):
    r = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)], capture_output=True, text=True)
    return r.stdout.split(":", 1)[0].strip() if r.returncode == 0 else ""


@unittest.skipUnless(INSTALLED and os.path.isfile(INSTALLED), "QUILLORA_HOST_BIN names no installed host")
class InstalledHost(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.join("/tmp", "quillora-installed-%d" % os.getpid())
        os.makedirs(self.tmp, exist_ok=True)
        self.desktop = Desktop(self.tmp)
        self.lan = browser_lan.Lan()
        # A LAN with a router, as at home: the sidecar finds its addresses by the route out.
        subprocess.run(["ip", "route", "add", "default", "via", browser_lan.PEER_IP, "dev", "eth7"], check=True)
        # Nothing from a build tree: the installed program finds its own sidecar and vectors.
        env = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
        os.environ.pop("QUILLORA_CAST_HELPER", None)
        self.host = hostproc.Host(env=env)
        self.device = None

    def tearDown(self):
        if self.device:
            self.device.stop()
        self.host.stop()
        self.lan.close()
        self.desktop.stop()
        self.assertEqual(self.desktop.left_running(), [])

    def test_the_installed_host_runs_casts_and_starts_at_login(self):
        host = self.host
        host.wait_listening(timeout=30)
        self.assertTrue(host.wait_log("QL1 self-test passed", timeout=15), host.log())
        self.assertNotIn("SKIPPED", host.log())

        phone = Phone()
        phone.connect()
        self.assertTrue(phone.pair(host.pairing_code))
        host.close_pairing_window()
        hi = phone.reconnect()
        self.assertEqual(hi.get("direct"), 1, "the host found its sidecar: %s" % hi)

        # A direct cast starts that sidecar: the device is asked to launch the receiver and gets its offer.
        self.device = cast_device.CastDevice(self.lan)
        phone.send({"t": "cast.start", "rid": "r1", "audio": False, "quality": "auto",
                    "target": {"id": "4f1c0d2e9a7b4c35b1e0a9d87c6f5e21", "type": "cast",
                               "addr": browser_lan.PEER_IP, "port": cast_device.CAST_PORT}})
        launch = self.device.wait(lambda m: m["ns"] == "urn:x-cast:com.google.cast.receiver"
                                  and m["payload"].get("type") == "LAUNCH", timeout=20)
        self.assertRegex(launch["payload"]["appId"], r"^[0-9A-F]{8}$")
        offer = self.device.next_offer(timeout=20)
        self.assertIn("a=candidate:", offer["payload"]["data"]["sdp"], "the sidecar's WebRTC pipeline ran")
        self.assertNotIn("cast helper binary not found", host.log())
        phone.close()

        # "Start at login" writes the entry that starts this very program.
        env = dict(host.env)
        self.assertTrue(press("Start at login", env))
        entry = os.path.join(host.home, ".config", "autostart", "quillora-host.desktop")
        _wait(lambda: os.path.exists(entry), 15, "autostart entry")
        with open(entry) as f:
            lines = f.read().splitlines()
        self.assertIn("Exec=" + EXPECT_EXEC, lines)

        # The uninstaller names the package that owns the program, found the way it finds it.
        package = owning_package(INSTALLED)
        if not package:
            return
        os.environ["DISPLAY"] = env["DISPLAY"]
        pressers = [press_opening_alert("Uninstall…", env)]
        try:
            self.assertTrue(label_containing("remove it with “sudo apt remove %s”" % package),
                            "the confirmation names the package")
            pressers.append(press_opening_alert("Uninstall", env))
            self.assertTrue(label_containing("The program is still installed by the package “%s”" % package,
                                             timeout=20), "the closing alert names the package")
            _wait(lambda: not os.path.exists(entry), 15, "removal of the autostart entry")
        finally:
            for p in pressers:
                p.kill()
                p.wait()


if __name__ == "__main__":
    unittest.main()
