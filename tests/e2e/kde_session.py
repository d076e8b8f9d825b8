"""A headless KDE Plasma 6 session on Wayland for tests: a private session bus, KWin as a virtual (headless)
compositor with one output, and the desktop portals (xdg-desktop-portal with its KDE backend) activated on
that bus. No PipeWire and no Xwayland: KWin casts the screen only with OpenGL compositing, which these
machines lack, so a KDE session here serves input alone.

    with KdeSession() as k:             # ready when KWin answers on the bus and the portal's RemoteDesktop is up
        k.env                           # DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, XDG_*
        w = k.observer()                # the GTK4 Wayland window of gnome_session.Observer, fullscreen, focused
        k.answer_consent(allow=True, remember=True)  # answers the "Remote control requested" dialog over AT-SPI

What KWin needs to run headless here: kwin-common, qt6-wayland and plasma-workspace installed; no
XDG_CURRENT_DESKTOP=KDE in KWin's own environment (it then loads the Plasma session's pieces, absent here);
KWIN_WAYLAND_NO_PERMISSION_CHECKS=1, so that the portal's backend may use KWin's restricted input protocol.
The portal and its clients see XDG_CURRENT_DESKTOP=KDE (the portal picks its KDE backend by it), and the
backend runs with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 so that its dialog is on the accessibility bus.

KDE Plasma 6 is Debian 13's (6.3); `available()` says whether this machine has it, and why not.
Run as a program (`kde_session.py --serve`) it prints the session's environment as KEY=VALUE lines, then an
empty line, and keeps the session until its standard input closes.
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from gnome_session import (SYSTEM_PYTHON, HERE, Observer, SessionError, _bus_call, _die_with_parent,  # noqa: F401
                           _kill_under, _wait)

WIDTH, HEIGHT = 1280, 720
KWIN = "/usr/bin/kwin_wayland"
PORTAL_KDE = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"


def available():
    """None when this machine can run the session, else the reason it cannot (for a test's skip message)."""
    missing = [p for p in (KWIN, PORTAL_KDE) if not os.access(p, os.X_OK)]
    if missing:
        return ("no KDE Plasma 6 here (%s missing): the KDE session runs on Debian 13, whose release packages "
                "install it" % ", ".join(missing))
    return None


class KdeSession:
    def __init__(self, size=(WIDTH, HEIGHT), timeout=40):
        reason = available()
        if reason:
            raise SessionError(reason)
        self.width, self.height = size
        self.dir = tempfile.mkdtemp(prefix="quillora-kde-")
        self.procs = []
        self._logs = []
        try:
            self._start(timeout)
        except BaseException:
            self.stop()
            raise

    def _start(self, timeout):
        d = self.dir
        run = os.path.join(d, "run")
        os.makedirs(run, mode=0o700)
        os.chmod(run, 0o700)
        home = os.path.join(d, "home")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                            "QT_QPA_PLATFORM", "GDK_BACKEND", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP")}
        env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": run,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_SESSION_TYPE": "wayland",
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "0",
            "GTK_A11Y": "atspi",
        })
        for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            os.makedirs(env[k], exist_ok=True)

        bus = os.path.join(run, "bus")
        self.env = env
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus])
        _wait(lambda: os.path.exists(bus), timeout, "the session bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus

        self.wayland_display = "quillora-kwin-%d" % os.getpid()
        # KWin itself wakes the portal, so the portal's environment is set before KWin starts.
        env.update({
            "WAYLAND_DISPLAY": self.wayland_display,
            "XDG_CURRENT_DESKTOP": "KDE",
            "QT_QPA_PLATFORM": "wayland",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })
        keys = ("WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "HOME", "QT_QPA_PLATFORM",
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "GTK_A11Y")
        self._bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "UpdateActivationEnvironment",
                       "dict:string:string:" + ",".join("%s,%s" % (k, env[k]) for k in keys))
        kwin_env = {k: v for k, v in env.items() if k not in ("XDG_CURRENT_DESKTOP", "WAYLAND_DISPLAY")}
        kwin_env.update(KWIN_WAYLAND_NO_PERMISSION_CHECKS="1", QT_QPA_PLATFORM="offscreen",
                        KWIN_COMPOSE="Q")  # QPainter: there is no OpenGL here
        self._spawn("kwin", [KWIN, "--virtual", "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities",
                             "--width", str(self.width), "--height", str(self.height),
                             "--socket", self.wayland_display], env=kwin_env)
        _wait(lambda: os.path.exists(os.path.join(run, self.wayland_display)), timeout, "KWin's Wayland socket")
        _wait(lambda: self._owned("org.kde.KWin"), timeout, "KWin on the bus")

        # The portal's clients are not Qt programs of the session: they keep their own platform choice.
        del env["QT_QPA_PLATFORM"]
        _wait(lambda: self.portal_version() is not None, timeout, "the desktop portal")

    def _spawn(self, name, argv, env=None):
        log = os.path.join(self.dir, name + ".log")
        f = open(log, "wb")
        self._logs.append(f)
        p = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=f,
                             stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=_die_with_parent)
        self.procs.append((name, p))
        return log

    def stop(self):
        for _name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except OSError:
                    pass
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    try:
                        os.killpg(p.pid, signal.SIGKILL)
                    except OSError:
                        pass
                    p.wait()
        self.procs = []
        for f in self._logs:
            f.close()
        self._logs = []
        _kill_under(self.dir)
        doc = os.path.join(self.dir, "run", "doc")
        if os.path.ismount(doc):
            subprocess.run(["fusermount3", "-u", "-z", doc], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name + ".log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def _bus_call(self, *args, check=True):
        return _bus_call(self.env, *args, check=check)

    def _owned(self, name):
        out = self._bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", "string:" + name, check=False)
        return bool(out and "boolean true" in out)

    def portal_version(self):
        out = self._bus_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.DBus.Properties", "Get",
                             "string:org.freedesktop.portal.RemoteDesktop", "string:version", check=False)
        m = re.search(r"uint32 (\d+)", out or "")
        return int(m.group(1)) if m else None

    def observer(self, times=False):
        return Observer(self, times=times)

    def answer_consent(self, allow=True, remember=False, timeout=20):
        """Starts the helper that answers the next "Remote control requested" dialog; returns its process
        (wait() gives 0 when it answered). remember: ticks "Allow restoring on future sessions" first."""
        how = ("allow-remember" if remember else "allow") if allow else "refuse"
        return subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "kde_consent.py"), how, str(timeout)],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def _serve():
    with KdeSession() as k:
        keys = ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                "HOME")
        for key in keys:
            sys.stdout.write("%s=%s\n" % (key, k.env[key]))
        sys.stdout.write("QUILLORA_KDE_DIR=%s\n\n" % k.dir)
        sys.stdout.flush()
        while True:
            select.select([sys.stdin], [], [])
            if not sys.stdin.buffer.read1(4096):
                break


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
        _serve()
    elif sys.argv[1:] == ["--available"]:
        reason = available()
        print(reason or "yes")
        sys.exit(1 if reason else 0)
    else:
        sys.exit("usage: kde_session.py --serve | --available")
