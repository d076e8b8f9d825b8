"""What the desktop sessions of the tests (gnome_session, sway_session, kde_session) have in common: one
temporary folder for everything a session writes (runtime dir 0700, home and XDG folders), its processes and
their logs, a private session bus, and a teardown that leaves nothing running or mounted.

A session subclasses `Session`, sets what it needs and calls `Session.__init__`, which makes the folder and
runs the subclass's `_start(timeout)`; if that fails, what was started is stopped again. `serve` is the
`--serve` mode of a session file: the environment as KEY=VALUE lines, an empty line, then the session until
standard input closes.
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

HERE = os.path.dirname(os.path.abspath(__file__))
# The interpreter with gi, Atspi and dbus (the `python3` on PATH may be another one).
SYSTEM_PYTHON = "/usr/bin/python3"

# The caller's display, bus and session type are never a test session's.
_NOT_INHERITED = ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM",
                  "GDK_BACKEND", "XDG_SESSION_TYPE")


class SessionError(RuntimeError):
    pass


class Session:
    def __init__(self, prefix, timeout):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.procs = []
        self._logs = []
        try:
            self._start(timeout)
        except BaseException:
            self.stop()
            raise

    def _start(self, timeout):
        raise NotImplementedError

    def _private_env(self, drop=(), values=None):
        """Sets self.env: the caller's environment without its display and bus (nor the names in `drop`), with
        the session's runtime dir, home and XDG folders, then `values`."""
        run = os.path.join(self.dir, "run")
        os.makedirs(run, mode=0o700)
        os.chmod(run, 0o700)
        home = os.path.join(self.dir, "home")
        env = {k: v for k, v in os.environ.items() if k not in _NOT_INHERITED and k not in drop}
        env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": run,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_SESSION_TYPE": "wayland",
            "GSETTINGS_BACKEND": "memory",
        })
        env.update(values or {})
        for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            os.makedirs(env[k], exist_ok=True)
        self.env = env
        return env

    def _start_bus(self, timeout):
        bus = os.path.join(self.env["XDG_RUNTIME_DIR"], "bus")
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus])
        _wait(lambda: os.path.exists(bus), timeout, "the session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus

    def _spawn(self, name, argv, env=None):
        log = os.path.join(self.dir, name + ".log")
        f = open(log, "wb")
        self._logs.append(f)
        p = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=f,
                             stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=die_with_parent)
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
        # Whatever the bus activated (the portals, the accessibility bus) belongs to no process group of ours.
        _kill_under(self.dir)
        # The document portal, which GTK wakes on the bus, mounts a FUSE file system in the runtime dir; a killed
        # one leaves it mounted.
        doc = os.path.join(self.dir, "run", "doc")
        if os.path.ismount(doc) or _mounted(doc):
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

    # --- asking the session -----------------------------------------------------------------------------------

    def _bus_call(self, *args, check=True):
        return _bus_call(self.env, *args, check=check)

    def _owned(self, name):
        out = self._bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", "string:" + name, check=False)
        return bool(out and "boolean true" in out)

    def portal_version(self):
        """The version of the desktop portal's RemoteDesktop on the session bus, or None when none answers."""
        out = self._bus_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.DBus.Properties", "Get",
                             "string:org.freedesktop.portal.RemoteDesktop", "string:version", check=False)
        m = re.search(r"uint32 (\d+)", out or "")
        return int(m.group(1)) if m else None

    def _x_answers(self):
        r = subprocess.run(["xdpyinfo"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=10)
        return r.returncode == 0


def serve(make, keys, dir_key):
    """Runs the session `make()` returns for a program that reads its environment: the variables named in
    `keys` and `dir_key` (the session's folder) as KEY=VALUE lines, then an empty line; it ends when standard
    input closes, or at SIGTERM."""
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    with make() as s:
        for k in keys:
            sys.stdout.write("%s=%s\n" % (k, s.env[k]))
        sys.stdout.write("%s=%s\n\n" % (dir_key, s.dir))
        sys.stdout.flush()
        while True:
            select.select([sys.stdin], [], [])
            if not sys.stdin.buffer.read1(4096):
                break


def x11_socket_dir():
    """Xwayland puts its socket in /tmp/.X11-unix, and a compositor gives up on X when it cannot (a fresh /tmp
    has none)."""
    if not os.path.isdir("/tmp/.X11-unix"):
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        os.chmod("/tmp/.X11-unix", 0o1777)


def _bus_call(env, dest, path, method_iface, method, *args, check=True):
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=" + dest, path,
                        method_iface + "." + method, *args],
                       env=env, capture_output=True, text=True, timeout=20)
    if check and r.returncode != 0:
        raise SessionError("%s.%s: %s" % (method_iface, method, r.stderr.strip()))
    return r.stdout if r.returncode == 0 else None


def _mounted(path):
    try:
        with open("/proc/self/mounts") as f:
            return any(line.split()[1] == path for line in f)
    except OSError:
        return False


def die_with_parent():
    """A session process ends with the test that started it, however that test ends (the bus's services end
    with the bus)."""
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _wait(fn, timeout, what):
    deadline = time.time() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.time() > deadline:
            raise SessionError("timed out waiting for " + what)
        time.sleep(0.05)


def _kill_under(folder):
    """Ends the processes that run with an environment pointing into `folder` (the bus-activated services)."""
    me = os.getpid()
    needle = folder.encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == me:
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle not in f.read():
                    continue
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass
