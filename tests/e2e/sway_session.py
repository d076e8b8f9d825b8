"""A headless sway session for tests: a private session bus, sway on the headless backend with the pixman
renderer and no input devices of its own, and Xwayland (or, with `xwayland=False`, `xwayland disable` as many
sway users run it: then no DISPLAY, and every program is a Wayland client).

    with SwaySession() as s:            # ready when sway answers swaymsg and Xwayland is up
        s.env                           # DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, DISPLAY, SWAYSOCK, XDG_*
        s.outputs()                     # swaymsg -t get_outputs, parsed
        s.msg("output", "HEADLESS-1", "scale", "2")
        s.add_output(1280, 720)         # swaymsg create_output, then its mode; returns the new output's name

The headless backend starts one output; sway gives it 1920x1080 unless told otherwise, so the session sets
the first output's mode to `size`. Everything lives under one temporary folder (runtime dir 0700, home and XDG
folders). Run as a program (`sway_session.py --serve [WxH]`) it prints the session's environment as KEY=VALUE
lines, then an empty line, and keeps the session until its standard input closes (`--serve [WxH] --no-xwayland`
without Xwayland); in a session's environment
`sway_session.py --msg ARGS...` runs one swaymsg command.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session_rig import Session, SessionError, _wait, serve, x11_socket_dir  # noqa: E402

WIDTH, HEIGHT = 1280, 720

# Outputs keep what they were given; windows go fullscreen without borders that would move the test's pixels.
_CONFIG = """\
default_border none
default_floating_border none
focus_follows_mouse no
seat * hide_cursor 0
"""


class SwaySession(Session):
    def __init__(self, size=(WIDTH, HEIGHT), timeout=30, xwayland=True):
        self.width, self.height = size
        self.xwayland = xwayland
        super().__init__("quillora-sway-", timeout)

    def _start(self, timeout):
        env = self._private_env(drop=("SWAYSOCK", "XDG_CURRENT_DESKTOP"), values={"XDG_CURRENT_DESKTOP": "sway"})
        run = env["XDG_RUNTIME_DIR"]
        self._start_bus(timeout)

        x11_socket_dir()
        config = os.path.join(run, "sway.conf")
        self._display_file = os.path.join(run, "display")
        with open(config, "w") as f:
            f.write("xwayland force\n" if self.xwayland else "xwayland disable\n")
            f.write(_CONFIG)
            f.write("output HEADLESS-1 mode %dx%d position 0 0 scale 1\n" % (self.width, self.height))
            if self.xwayland:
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
        if not self.xwayland:
            return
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


_SERVED = ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
           "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "HOME")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        xwayland = "--no-xwayland" not in sys.argv
        sizes = [a for a in sys.argv[2:] if a != "--no-xwayland"]
        w, h = (int(v) for v in (sizes[0] if sizes else "%dx%d" % (WIDTH, HEIGHT)).split("x"))
        served = _SERVED if xwayland else tuple(k for k in _SERVED if k != "DISPLAY")
        serve(lambda: SwaySession(size=(w, h), xwayland=xwayland), served, "QUILLORA_SWAY_DIR")
    elif sys.argv[1:2] == ["--msg"]:
        try:
            swaymsg(dict(os.environ), *sys.argv[2:])
        except SessionError as e:
            sys.exit(str(e))
    else:
        sys.exit("usage: sway_session.py --serve [WxH] [--no-xwayland] | --msg ARGS...")
