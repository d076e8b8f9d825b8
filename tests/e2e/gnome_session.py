"""A headless GNOME session on Wayland for tests: a private session bus, PipeWire with WirePlumber, mutter as a
headless compositor with one virtual monitor and its own Xwayland, and the desktop portals activated on that bus.

    with GnomeSession() as g:           # ready when mutter's RemoteDesktop is on the bus and Xwayland is up
        g.env                           # DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, DISPLAY, XAUTHORITY, XDG_*
        w = g.observer()                # a GTK4 Wayland window over the monitor that logs its input
        g.answer_consent(allow=True)    # answers the portal's "Remote desktop" dialog once it shows
        g.stop_remote_desktop_sessions()  # the desktop ends every remote-desktop session it runs
        with g.seat_keyboard():         # a keyboard on the seat (mutter 48 activates no window without one)

Everything lives under one temporary folder (runtime dir 0700, data, config, cache, state), so portal grants and
state never outlive the run. Run as a program (`gnome_session.py --serve`) it prints the session's environment as
KEY=VALUE lines, then an empty line, and keeps the session until its standard input closes: the C++ tests use
it that way (and, run in that environment, `--stop-remote-desktop` to end the desktop's sessions and
`--seat-keyboard` to hold a keyboard on the seat: "ready" once it is there, until standard input closes).
"""
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session_rig import (HERE, SYSTEM_PYTHON, Session, SessionError, _bus_call, _wait, serve,  # noqa: E402
                         x11_socket_dir)

WIDTH, HEIGHT = 1280, 720

_MUTTER_RD = "org.gnome.Mutter.RemoteDesktop"


def mutter_major():
    """The major version of the mutter on PATH (0 when it does not say)."""
    out = subprocess.run(["mutter", "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    m = re.search(r"mutter (\d+)", out)
    return int(m.group(1)) if m else 0


class GnomeSession(Session):
    def __init__(self, size=(WIDTH, HEIGHT), timeout=30, monitors=None, features=()):
        """monitors: the virtual monitors' sizes, left to right (default: one of `size`); features: mutter's
        experimental features to turn on (e.g. "scale-monitor-framebuffer", its logical layout)."""
        self.width, self.height = size
        self.monitors = list(monitors) if monitors else [size]
        self.features = list(features)
        super().__init__("quillora-gnome-", timeout)

    def _start(self, timeout):
        env = self._private_env(values={"XDG_CURRENT_DESKTOP": "GNOME", "NO_AT_BRIDGE": "0", "GTK_A11Y": "atspi"})
        run = env["XDG_RUNTIME_DIR"]

        # The portal's GNOME backend starts with the library that lets a test end mutter's sessions from the
        # backend's own connection (stop_remote_desktop_sessions); the bus finds this service file first.
        services = os.path.join(env["XDG_DATA_HOME"], "dbus-1", "services")
        os.makedirs(services, exist_ok=True)
        with open(os.path.join(services, "org.freedesktop.impl.portal.desktop.gnome.service"), "w") as f:
            f.write("[D-BUS Service]\nName=org.freedesktop.impl.portal.desktop.gnome\n"
                    "Exec=/usr/bin/env LD_PRELOAD=%s /usr/libexec/xdg-desktop-portal-gnome\n" % _portal_stop_library())

        self._start_bus(timeout)

        self._spawn("pipewire", ["pipewire"])
        _wait(lambda: os.path.exists(os.path.join(run, "pipewire-0")), timeout, "pipewire")
        # No Bluetooth in the session: WirePlumber's Bluetooth monitor needs logind's /run/systemd, absent from the
        # fresh /run of an isolated test, and WirePlumber quits without it (then nothing links a screen stream).
        wp = os.path.join(env["XDG_CONFIG_HOME"], "wireplumber", "bluetooth.lua.d")
        os.makedirs(wp, exist_ok=True)
        with open(os.path.join(wp, "60-quillora-no-bluetooth.lua"), "w") as f:
            f.write("bluez_monitor.enabled = false\n")
        self._spawn("wireplumber", ["wireplumber"])

        x11_socket_dir()
        self.wayland_display = "quillora-wl-%d" % os.getpid()
        mutter_env = None
        if self.features:
            # The memory backend starts empty: mutter reads its experimental features from a key file instead.
            settings = os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
            os.makedirs(settings, exist_ok=True)
            with open(os.path.join(settings, "keyfile"), "w") as f:
                f.write("[org/gnome/mutter]\nexperimental-features=[%s]\n"
                        % ", ".join("'%s'" % x for x in self.features))
            mutter_env = dict(env, GSETTINGS_BACKEND="keyfile")
        argv = ["mutter", "--headless"]
        for w, h in self.monitors:
            argv += ["--virtual-monitor", "%dx%d" % (w, h)]
        mutter_log = self._spawn("mutter", argv + ["--wayland", "--wayland-display=" + self.wayland_display],
                                 env=mutter_env)
        env["WAYLAND_DISPLAY"] = self.wayland_display
        display = _wait(lambda: _find(mutter_log, rb"Using public X11 display (:\d+)"), timeout,
                        "mutter's Xwayland display")
        env["DISPLAY"] = display.decode()
        env["XAUTHORITY"] = _wait(lambda: _xauth(run), timeout, "Xwayland's authority file")
        _wait(lambda: self._owned(_MUTTER_RD), timeout, "mutter's RemoteDesktop")
        _wait(lambda: self._x_answers(), timeout, "Xwayland")

        # The portals start on demand from this bus; they need to know the compositor and the desktop.
        self._bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "UpdateActivationEnvironment",
                       "dict:string:string:" + ",".join(
                           "%s,%s" % (k, env[k]) for k in ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY",
                                                            "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                                                            "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                                                            "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                            "XDG_STATE_HOME", "HOME", "GSETTINGS_BACKEND",
                                                            "GTK_A11Y")))
        # Waking the portal now keeps its start-up out of the first test's time.
        _wait(lambda: self.portal_version() is not None, timeout, "the desktop portal")

    @property
    def remembers_consent(self):
        """Whether the session's portal can remember a remote-desktop consent (RemoteDesktop version 2 or later)."""
        return (self.portal_version() or 0) >= 2

    def remote_desktop_sessions(self):
        return remote_desktop_sessions(self.env)

    def stop_remote_desktop_sessions(self):
        return stop_remote_desktop_sessions(self.env)

    def seat_keyboard(self):
        return SeatKeyboard(self.env)

    # --- helpers that act in the session --------------------------------------------------------------------

    def observer(self, times=False):
        return Observer(self, times=times)

    def display_config(self, *args):
        """Runs display_config.py in the session (see there); its standard output."""
        r = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "display_config.py"), *args], env=self.env,
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise SessionError("display_config.py %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def answer_consent(self, allow=True, timeout=20, every_monitor=False):
        """Starts the helper that answers the next "Remote desktop" dialog; returns its process (wait() gives 0
        when it answered). every_monitor: ticks each monitor the dialog lists before sharing."""
        how = ("allow-all" if every_monitor else "allow") if allow else "refuse"
        return subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "portal_consent.py"), how, str(timeout)],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


class Observer:
    """The GTK4 Wayland window that records its input (wayland_observer.py), covering the monitor and focused.
    `events` holds its lines split in fields, e.g. ["key", "press", "0x61"], ["motion", "10.0", "20.0"]."""

    def __init__(self, session, timeout=20, times=False, wire=None):
        env = dict(session.env, GDK_BACKEND="wayland", GSK_RENDERER="cairo",
                   QUILLORA_OBSERVER_TIMES="1" if times else "0")
        if wire:
            env["QUILLORA_OBSERVER_WIRE"] = wire  # the window's Wayland traffic goes to that file
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "wayland_observer.py")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     bufsize=0)
        self.events = []
        self._buf = b""
        self._lock = threading.RLock()
        self._cv = threading.Condition(self._lock)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self.wait(lambda: ["ready"] in self.events, timeout):
            self.close()
            raise SessionError("the observer window did not show")

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            with self._cv:
                self.events.append(line.decode("utf-8", "replace").rstrip("\n").split(" "))
                self._cv.notify_all()

    def active(self):
        """The window has the keyboard focus, by its last "active" line."""
        with self._lock:
            states = [e[1] for e in self.events if e and e[0] == "active"]
        return bool(states) and states[-1] == "1"

    def command(self, *words):
        self.proc.stdin.write((" ".join(words) + "\n").encode())

    def wait(self, pred, timeout=10):
        deadline = time.time() + timeout
        with self._cv:
            while not pred():
                left = deadline - time.time()
                if left <= 0:
                    return False
                self._cv.wait(left)
            return True

    def of(self, kind):
        with self._lock:
            return [e[1:] for e in self.events if e and e[0] == kind]

    def clear(self):
        with self._lock:
            self.events = []

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def remote_desktop_sessions(env):
    """The object paths of the remote-desktop sessions mutter runs now."""
    base = "/org/gnome/Mutter/RemoteDesktop/Session"
    out = _bus_call(env, _MUTTER_RD, base, "org.freedesktop.DBus.Introspectable", "Introspect", check=False) or ""
    return [base + "/" + n for n in re.findall(r'<node name="(\w+)"', out)]


def _portal_stop_library():
    """tests/support/portal_stop_shim.c, built beside the tests."""
    lib = os.environ.get("QUILLORA_PORTAL_STOP")
    if not lib:
        src = os.environ.get("QUILLORA_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
        lib = os.path.join(src, "build", "tests", "libquillora_portal_stop.so")
    if not os.path.exists(lib):
        raise SessionError("the portal backend's test library is not built: " + lib)
    return lib


def stop_remote_desktop_sessions(env):
    """Ends every remote-desktop session from the desktop's side, as the user's "stop sharing" would: mutter
    closes its session and the portal tells its client. Mutter takes Stop only from the connection that made the
    session, the portal's GNOME backend (gnome-shell's "stop sharing" ends it inside mutter), so the backend
    makes the call itself, asked through the library it runs with (tests/support/portal_stop_shim.c)."""
    paths = remote_desktop_sessions(env)
    if not paths:
        return []
    run = env["XDG_RUNTIME_DIR"]
    backend = _process_in_session("xdg-desktop-portal-gnome", run)
    if backend is None:
        raise SessionError("the portal's GNOME backend is not running")
    request = os.path.join(run, "quillora-stop-sessions")
    done = request + ".done"
    if os.path.exists(done):
        os.unlink(done)
    with open(request + ".part", "w") as f:
        f.write("".join(p + "\n" for p in paths))
    os.rename(request + ".part", request)
    os.kill(backend, signal.SIGUSR1)
    answer = _wait(lambda: _find(done, rb"(?s)(.+)"), 20, "the portal backend's answer")
    os.unlink(done)
    # A session that never started (one whose dialog was refused) cannot be stopped: mutter refuses it.
    stopped = [p for p in paths if ("stopped " + p).encode() in answer.split(b"\n")]
    deadline = time.time() + 5
    while stopped and set(stopped) & set(remote_desktop_sessions(env)) and time.time() < deadline:
        time.sleep(0.05)
    if not stopped or set(stopped) & set(remote_desktop_sessions(env)):
        raise SessionError("mutter's sessions %s did not stop: %s" % (paths, answer.decode("utf-8", "replace")))
    return stopped


class SeatKeyboard:
    """A virtual keyboard (and pointer) on the session's seat while it lives: a started remote-desktop session
    of mutter's own, made here. A headless mutter's seat has no input device; mutter 43 still gives a new
    window the keyboard focus, mutter 48 activates no window while the seat has no keyboard, so a window that
    must be focused before any portal session exists maps inside one of these. Nothing is typed through it."""

    def __init__(self, env, timeout=10):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.abspath(__file__), "--seat-keyboard"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if r else b""
        if line.strip() != b"ready":
            self.close()
            raise SessionError("no keyboard on the seat: " + line.decode("utf-8", "replace"))

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _hold_seat_keyboard():
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def call(path, iface, method, ret):
        return bus.call_sync(_MUTTER_RD, path, iface, method, None, GLib.VariantType(ret), 0, 10000, None).unpack()

    (session,) = call("/org/gnome/Mutter/RemoteDesktop", _MUTTER_RD, "CreateSession", "(o)")
    call(session, _MUTTER_RD + ".Session", "Start", "()")
    # Mutter makes a session's keyboard when it is first used: a Shift tap, which types nothing.
    for state in (True, False):
        bus.call_sync(_MUTTER_RD, session, _MUTTER_RD + ".Session", "NotifyKeyboardKeysym",
                      GLib.Variant("(ub)", (0xffe1, state)), None, 0, 10000, None)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while sys.stdin.buffer.read1(4096):
        pass
    try:
        call(session, _MUTTER_RD + ".Session", "Stop", "()")
    except GLib.Error:
        pass  # already ended by the desktop


def _process_in_session(name, needle):
    """The pid of the process called `name` whose environment mentions `needle` (this session's runtime dir)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0]
            if os.path.basename(argv0) != name.encode():
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle.encode() in f.read():
                    return int(pid)
        except OSError:
            continue
    return None


def _find(path, pattern):
    try:
        with open(path, "rb") as f:
            m = re.search(pattern, f.read())
        return m.group(1) if m else None
    except OSError:
        return None


def _xauth(run):
    for n in os.listdir(run):
        if n.startswith(".mutter-Xwaylandauth."):
            return os.path.join(run, n)
    return None


_SERVED = ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
           "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "HOME")


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve(GnomeSession, _SERVED, "QUILLORA_GNOME_DIR")
    elif sys.argv[1:] == ["--seat-keyboard"]:
        _hold_seat_keyboard()
    elif sys.argv[1:] == ["--stop-remote-desktop"]:
        # In a session's environment: ends its remote-desktop sessions; fails when there was none.
        sys.exit(0 if stop_remote_desktop_sessions(dict(os.environ)) else 1)
    else:
        sys.exit("usage: gnome_session.py --serve | --stop-remote-desktop | --seat-keyboard")
