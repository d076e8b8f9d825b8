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
import subprocess
import sys

from gnome_session import Observer
from session_rig import HERE, SYSTEM_PYTHON, Session, SessionError, _wait, serve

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


class KdeSession(Session):
    def __init__(self, size=(WIDTH, HEIGHT), timeout=40):
        reason = available()
        if reason:
            raise SessionError(reason)
        self.width, self.height = size
        super().__init__("quillora-kde-", timeout)

    def _start(self, timeout):
        env = self._private_env(drop=("XDG_CURRENT_DESKTOP",), values={"NO_AT_BRIDGE": "0", "GTK_A11Y": "atspi"})
        run = env["XDG_RUNTIME_DIR"]
        self._start_bus(timeout)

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

    def observer(self, times=False):
        return Observer(self, times=times)

    def answer_consent(self, allow=True, remember=False, timeout=20):
        """Starts the helper that answers the next "Remote control requested" dialog; returns its process
        (wait() gives 0 when it answered). remember: ticks "Allow restoring on future sessions" first."""
        how = ("allow-remember" if remember else "allow") if allow else "refuse"
        return subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "kde_consent.py"), how, str(timeout)],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


_SERVED = ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
           "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "HOME")


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve(KdeSession, _SERVED, "QUILLORA_KDE_DIR")
    elif sys.argv[1:] == ["--available"]:
        reason = available()
        print(reason or "yes")
        sys.exit(1 if reason else 0)
    else:
        sys.exit("usage: kde_session.py --serve | --available")
