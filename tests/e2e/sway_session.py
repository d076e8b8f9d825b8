"""A headless sway session for tests: a private session bus, sway on the headless backend with the pixman
renderer and no input devices of its own, and Xwayland.

    with SwaySession() as s:            # ready when sway answers swaymsg and Xwayland is up
        s.env                           # DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, DISPLAY, SWAYSOCK, XDG_*
        s.outputs()                     # swaymsg -t get_outputs, parsed
        s.msg("output", "HEADLESS-1", "scale", "2")
        s.add_output(1280, 720)         # swaymsg create_output, then its mode; returns the new output's name

The headless backend starts one output; sway gives it 1920x1080 unless told otherwise, so the session sets
the first output's mode to `size`. Everything lives under one temporary folder (runtime dir 0700, home and XDG
folders). Run as a program (`sway_session.py --serve [WxH]`) it prints the session's environment as KEY=VALUE
lines, then an empty line, and keeps the session until its standard input closes; in a session's environment
`sway_session.py --msg ARGS...` runs one swaymsg command.
"""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gnome_session import SessionError, _die_with_parent, _kill_under, _mounted, _wait  # noqa: E402

WIDTH, HEIGHT = 1280, 720

# Outputs keep what they were given; windows go fullscreen without borders that would move the test's pixels.
_CONFIG = """\
xwayland force
default_border none
default_floating_border none
focus_follows_mouse no
seat * hide_cursor 0
"""


class SwaySession:
    def __init__(self, size=(WIDTH, HEIGHT), timeout=30):
        self.width, self.height = size
        self.dir = tempfile.mkdtemp(prefix="quillora-sway-")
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
               if k not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SWAYSOCK",
                            "QT_QPA_PLATFORM", "GDK_BACKEND", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP")}
        env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": run,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_CURRENT_DESKTOP": "sway",
            "XDG_SESSION_TYPE": "wayland",
            "GSETTINGS_BACKEND": "memory",
        })
        for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            os.makedirs(env[k], exist_ok=True)
        self.env = env

        bus = os.path.join(run, "bus")
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus])
        _wait(lambda: os.path.exists(bus), timeout, "the session bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus

        # Xwayland puts its socket there; a fresh /tmp has none.
        if not os.path.isdir("/tmp/.X11-unix"):
            os.makedirs("/tmp/.X11-unix", exist_ok=True)
            os.chmod("/tmp/.X11-unix", 0o1777)
        config = os.path.join(run, "sway.conf")
        self._display_file = os.path.join(run, "display")
        with open(config, "w") as f:
            f.write(_CONFIG)
            f.write("output HEADLESS-1 mode %dx%d position 0 0 scale 1\n" % (self.width, self.height))
            # sway gives the programs it starts its Xwayland's DISPLAY.
            f.write("exec sh -c 'echo \"$DISPLAY\" > %s.tmp && mv %s.tmp %s'\n" % ((self._display_file,) * 3))
        sway_env = dict(env, WLR_BACKENDS="headless", WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1",
                        WLR_HEADLESS_OUTPUTS="1")
        # sway 1.7 refuses to start as root (it cannot tell a setuid start from one that may regain root):
        # inside a user namespace it is an ordinary user, mapped back to the caller, so its files are ours. Where
        # no user namespace can be made (a chroot) it starts as it is: later sways have no such check.
        argv = ["sway", "-c", config, "-d"]
        if os.geteuid() == 0 and _user_namespaces():
            argv = ["unshare", "--user", "--map-user=1000", "--map-group=1000"] + argv
        sway_log = self._spawn("sway", argv, env=sway_env)
        self.sway_log = sway_log
        sock = _wait(lambda: self._socket(run, "wayland-"), timeout, "sway's Wayland socket")
        env["WAYLAND_DISPLAY"] = sock
        env["SWAYSOCK"] = _wait(lambda: self._swaysock(run), timeout, "sway's IPC socket")
        _wait(lambda: self._answers(), timeout, "swaymsg")
        env["DISPLAY"] = _wait(lambda: self._xdisplay(), timeout, "sway's Xwayland display")
        _wait(lambda: self._x_answers(), timeout, "Xwayland")

    @staticmethod
    def _socket(run, prefix):
        for n in sorted(os.listdir(run)):
            if n.startswith(prefix) and not n.endswith(".lock"):
                return n
        return None

    @staticmethod
    def _swaysock(run):
        for n in os.listdir(run):
            if n.startswith("sway-ipc.") and n.endswith(".sock"):
                return os.path.join(run, n)
        return None

    def _xdisplay(self):
        try:
            with open(self._display_file) as f:
                return f.read().strip() or None
        except OSError:
            return None

    def _answers(self):
        r = subprocess.run(["swaymsg", "-t", "get_version"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)
        return r.returncode == 0

    def _x_answers(self):
        r = subprocess.run(["xdpyinfo"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=10)
        return r.returncode == 0

    def _spawn(self, name, argv, env=None):
        log = os.path.join(self.dir, name + ".log")
        f = open(log, "wb")
        self._logs.append(f)
        p = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=f,
                             stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=_die_with_parent)
        self.procs.append((name, p))
        return log

    def msg(self, *args):
        """One swaymsg command; its parsed JSON answer. Raises when sway says it failed."""
        return swaymsg(self.env, *args)

    def outputs(self):
        return json.loads(subprocess.run(["swaymsg", "-r", "-t", "get_outputs"], env=self.env, check=True,
                                         capture_output=True, text=True, timeout=10).stdout)

    def add_output(self, width, height):
        before = {o["name"] for o in self.outputs()}
        self.msg("create_output")
        name = _wait(lambda: next((o["name"] for o in self.outputs() if o["name"] not in before), None), 10,
                     "the new output")
        self.msg("output", name, "mode", "%dx%d" % (width, height))
        return name

    def stop(self):
        for name, p in reversed(self.procs):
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


def _user_namespaces():
    return subprocess.run(["unshare", "--user", "--map-user=1000", "--map-group=1000", "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def swaymsg(env, *args):
    r = subprocess.run(["swaymsg", "-r", "--", " ".join(args)], env=env, capture_output=True, text=True, timeout=10)
    try:
        answer = json.loads(r.stdout or "null")
    except ValueError:
        answer = None
    if r.returncode != 0 or (isinstance(answer, list) and not all(a.get("success") for a in answer)):
        raise SessionError("swaymsg %s: %s %s" % (" ".join(args), r.stdout.strip(), r.stderr.strip()))
    return answer


def _serve(size):
    with SwaySession(size=size) as s:
        keys = ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK", "XDG_RUNTIME_DIR",
                "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CURRENT_DESKTOP",
                "XDG_SESSION_TYPE", "HOME")
        for k in keys:
            sys.stdout.write("%s=%s\n" % (k, s.env[k]))
        sys.stdout.write("QUILLORA_SWAY_DIR=%s\n\n" % s.dir)
        sys.stdout.flush()
        while True:
            select.select([sys.stdin], [], [])
            if not sys.stdin.buffer.read1(4096):
                break


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
        w, h = (int(v) for v in (sys.argv[2] if len(sys.argv) > 2 else "%dx%d" % (WIDTH, HEIGHT)).split("x"))
        _serve((w, h))
    elif sys.argv[1:2] == ["--msg"]:
        try:
            swaymsg(dict(os.environ), *sys.argv[2:])
        except SessionError as e:
            sys.exit(str(e))
    else:
        sys.exit("usage: sway_session.py --serve [WxH] | --msg ARGS...")
