"""Runs the real QuilloraHost for an end-to-end test, isolated from every other test.

`isolate()` re-runs the calling test inside its own network and mount namespaces (root only): a private
loopback, so every host can listen on its own port 50808, and a private /tmp, so each host has its own
/tmp/quillorahost.log and X socket (the test's checkout and build are bound back in when they lie under /tmp).
`Host` then starts a private Xvfb and the host with a temporary HOME and XDG folders, and the pairing-code hook
pointed at a file the test reads.

Whatever a test does, what `Host` started goes with it: a `Host` that fails half way, or whose host never listens,
stops what it had started; one a test never stopped (its setUp failed later, before tearDown could run) is stopped
when the interpreter exits; and the kernel ends Xvfb when this process ends, also when it is killed (a host on it
then loses its display and quits).
"""
import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PORT = 50808
HOST_LOG = "/tmp/quillorahost.log"
_MARK = "QUILLORA_E2E_ISOLATED"

# What was started and not yet stopped, in order.
_running = []


@atexit.register
def _stop_running():
    for thing in reversed(list(_running)):
        try:
            thing.stop()
        except Exception as e:  # the others still have to go
            print("hostproc: could not stop %r: %s" % (thing, e), file=sys.stderr)


def isolate():
    """Re-executes this script in fresh namespaces unless already inside them; either way this process then has
    a home of its own (`private_home`)."""
    if os.environ.get(_MARK) == "1":
        os.environ[_MARK] = "done"  # a child that calls this again must not hide this /tmp in turn
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # An empty /run of our own: `ip netns add` and the Avahi lab write there, and must neither leave anything
        # on the machine nor meet what a crashed earlier run left (a namespace file of a reused pid).
        _mount("tmpfs", "/run", "tmpfs", 0, "mode=0755")
        _private_tmp()
        private_home()
        return
    if os.environ.get(_MARK) or os.geteuid() != 0 or shutil.which("unshare") is None:
        private_home()
        return  # already isolated, or run in place (tests then share loopback and /tmp)
    env = dict(os.environ, **{_MARK: "1"})
    cmd = ["unshare", "--net", "--mount", "--propagation", "private", sys.executable] + sys.argv
    os.execvpe("unshare", cmd, env)


_HOME_MARK = "QUILLORA_TEST_PRIVATE_HOME"


def private_home():
    """Points this process, and so every program it starts (browsers, npm, sound servers, the host), at a home of
    its own, removed when it exits, so that no test writes into the caller's home: HOME is a new folder, the XDG
    base folders are unset so that they follow HOME (also in a child given another HOME), XDG_RUNTIME_DIR is a new
    folder of mode 0700. A process that already has one keeps it."""
    if os.environ.get(_HOME_MARK) and os.environ.get(_HOME_MARK) == os.environ.get("HOME"):
        return
    home = tempfile.mkdtemp(prefix="quillora-test-home-")
    run = os.path.join(home, "run")
    os.mkdir(run, 0o700)
    atexit.register(shutil.rmtree, home, True)
    os.environ.update({"HOME": home, "XDG_RUNTIME_DIR": run, _HOME_MARK: home})
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
        os.environ.pop(k, None)


def _private_tmp():
    """Mounts an empty /tmp, then binds back from the old one whatever of this test lies there (a checkout or a
    build under /tmp), so that the host's /tmp is its own and the test still finds its files."""
    tmp = os.path.realpath("/tmp")
    keep = [os.path.dirname(os.path.abspath(__file__)), os.path.abspath(sys.argv[0]), host_binary(),
            os.environ.get("QUILLORA_SOURCE_DIR", ""), sys.executable, os.getcwd(),
            *os.environ.get("PYTHONPATH", "").split(os.pathsep)]
    tops = set()
    for p in filter(None, keep):
        rel = os.path.relpath(os.path.realpath(p), tmp)
        if rel != "." and not rel.startswith(".."):
            tops.add(rel.split(os.sep)[0])
    old = os.open(tmp, os.O_PATH | os.O_DIRECTORY)  # the old /tmp stays reachable through it
    _mount("tmpfs", tmp, "tmpfs", 0, "mode=1777")
    for top in sorted(tops):
        src = "/proc/self/fd/%d/%s" % (old, top)
        dst = os.path.join(tmp, top)
        if os.path.isdir(src):
            os.mkdir(dst)
        else:
            open(dst, "w").close()
        _mount(src, dst, None, _MS_BIND | _MS_REC, None)
    os.close(old)


_MS_BIND = 4096
_MS_REC = 16384


def _mount(source, target, fstype, flags, data):
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    enc = lambda s: s.encode() if s is not None else None  # noqa: E731
    if libc.mount(enc(source), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (source, target, os.strerror(e)))


def shared_home(tmp):
    """A home folder under `tmp` for host starts one after another (their paired phones, their kept consent),
    not a first run: the environment that points a Host at it, and the path of its kept restore token."""
    home = os.path.join(tmp, "home")
    settings = os.path.join(home, ".config", "Quillora")
    os.makedirs(settings)
    with open(os.path.join(settings, "Quillora Host.conf"), "w") as f:
        f.write("[General]\nquillora.didShowWelcome=true\n")
    env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
           "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache")}
    return env, os.path.join(home, ".local", "share", "Quillora Host", "portal-restore-token")


def host_binary():
    b = os.environ.get("QUILLORA_HOST_BIN")
    if not b:
        src = os.environ.get("QUILLORA_SOURCE_DIR",
                             os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
        b = os.path.join(src, "build", "QuilloraHost", "QuilloraHost")
    return b


def eis_driver_binary():
    """tests/platform_wayland/eis_input_driver: the host's own EIS input on a connection a test hands it."""
    b = os.environ.get("QUILLORA_EIS_DRIVER_BIN")
    if not b:
        b = os.path.join(os.path.dirname(os.path.dirname(host_binary())), "tests", "eis_input_driver")
    return b


def end_process(proc, timeout=10):
    """Ends a child process: SIGTERM, and SIGKILL if it is still there after `timeout` seconds."""
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _ended_with_us(cmd):
    """cmd, run so that the kernel sends it SIGTERM when this process ends, however it ends (setpriv sets the
    signal and execs it: the pid stays the program's). This process must start it from its main thread, whose
    end is the signal's trigger."""
    return ["setpriv", "--pdeathsig", "TERM", "--", *cmd] if shutil.which("setpriv") else list(cmd)


class Xvfb:
    def __init__(self, screen="1920x1080x24"):
        r, w = os.pipe()
        cmd = ["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"]
        try:
            self.proc = subprocess.Popen(_ended_with_us(cmd), pass_fds=(w,), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        finally:
            os.close(w)
        _running.append(self)
        num = b""
        with os.fdopen(r, "rb") as f:
            while not num.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    break
                num += c
        if not num.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + num.decode().strip()

    def stop(self):
        if self in _running:
            _running.remove(self)
        if self.proc.poll() is None:
            end_process(self.proc)


class Host:
    """The host process. `env` entries override the defaults; `display=False` runs it with no X server;
    `session` (a gnome_session.GnomeSession) runs it in that desktop session as the desktop would start it: with
    the session's bus, displays and runtime folder, and no Qt platform chosen for it."""

    # The variables of a desktop session the host takes from it.
    SESSION_KEYS = ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE")

    def __init__(self, display=True, env=None, args=(), session=None, own_runtime_folder=False):
        """`own_runtime_folder`: the host runs in a mount namespace whose /run/user/<uid> is a folder of its own,
        as another user's host on this machine would: it neither ends nor is ended by the test's other hosts
        (one host runs per user, and the host finds its runtime folder by its user id)."""
        self.own_runtime_folder = own_runtime_folder
        self.tmp = tempfile.mkdtemp(prefix="quillora-e2e-")
        self.xvfb = None
        self.proc = None
        self._err = None
        _running.append(self)
        try:
            self._start(display, env, args, session)
        except BaseException:
            self.stop()
            raise

    def _start(self, display, env, args, session):
        self.home = os.path.join(self.tmp, "home")
        run = os.path.join(self.tmp, "run")
        os.makedirs(self.home)
        os.makedirs(run, mode=0o700)
        # Not a first run: the welcome window would cover the screen the tests read.
        settings = os.path.join(self.home, ".config", "Quillora")
        os.makedirs(settings)
        with open(os.path.join(settings, "Quillora Host.conf"), "w") as f:
            f.write("[General]\nquillora.didShowWelcome=true\n")
        self.code_file = os.path.join(self.tmp, "pairing-code")
        self.session = session
        self.xvfb = Xvfb() if display and session is None else None
        e = dict(os.environ)
        e.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": run,
            "QUILLORA_QL1_TEST_CODE_FILE": self.code_file,
            # Never the machine's own system bus: its Avahi daemon would advertise us outside this namespace.
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "no-system-bus"),
        })
        # Neither Xvfb nor the headless session has a GPU: Mesa's software GL takes about half a second of the
        # main thread to bring up for the pairing window (seconds on a loaded machine), Qt Quick's own software
        # renderer almost none.
        if self.xvfb:
            e["DISPLAY"] = self.xvfb.display
            e.setdefault("QT_QPA_PLATFORM", "xcb")
            e.setdefault("QT_QUICK_BACKEND", "software")
        elif session is not None:
            for k in ("QT_QPA_PLATFORM", "XAUTHORITY", "WAYLAND_DISPLAY", "DISPLAY"):
                e.pop(k, None)
            # A session without Xwayland (the KDE one) has no DISPLAY: the host is then a Wayland client.
            e.update({k: session.env[k] for k in self.SESSION_KEYS if k in session.env})
            e.setdefault("QT_QUICK_BACKEND", "software")
        else:
            e.pop("DISPLAY", None)
        if env:
            e.update(env)
        self.env = e
        self.log_start = _size(HOST_LOG)
        self._err = open(os.path.join(self.tmp, "stderr"), "wb")
        cmd = [host_binary(), *args]
        if self.own_runtime_folder:
            cmd = ["unshare", "--mount", "/bin/sh", "-c",
                   'mkdir -p /run/user && mount -t tmpfs -o mode=0755 tmpfs /run/user && mkdir -m 0700 /run/user/$(id -u)'
                   ' && mount --bind "$0" /run/user/$(id -u) && exec "$@"', run, *cmd]
        self.proc = subprocess.Popen(cmd, env=e, stdout=subprocess.DEVNULL, stderr=self._err)

    def wait_listening(self, port=PORT, timeout=15):
        """Returns once the host listens. A host that never did is stopped, with its Xvfb, before the error goes
        up: a test's setUp that fails here gets no tearDown."""
        try:
            self._wait_listening(port, timeout)
        except BaseException:
            self.stop()
            raise

    def _wait_listening(self, port, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("host exited with %s: %s" % (self.proc.returncode, self.stderr()))
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
                    # 50808 lies in the ephemeral port range: with nothing listening, a connect can pick it as
                    # its own source port and connect to itself.
                    if s.getsockname() != s.getpeername():
                        return
            except OSError:
                pass
            time.sleep(0.05)
        raise TimeoutError("host not listening on %d" % port)

    def pairing_code(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with open(self.code_file) as f:
                    code = f.read().strip()
                if code:
                    return code
            except OSError:
                pass
            time.sleep(0.02)
        raise TimeoutError("no pairing code written")

    def log(self):
        """What this host wrote to the host log since it started."""
        try:
            with open(HOST_LOG, "rb") as f:
                f.seek(self.log_start)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_log(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def close_pairing_window(self, timeout=10):
        """Closes the "Pair a phone" window that pairing opened, with its title-bar button as a user would, so
        that it covers nothing a test reads off the screen. Raises when no such window shows up."""
        if self.xvfb or self.session:
            self.close_window("Pair a phone", timeout)

    def close_window(self, title, timeout=10):
        """Closes the host's X window of that title as a user would, once it shows (on a Wayland session, so
        that the window below gets the focus and the pointer back)."""
        import xclient
        display = self.env["DISPLAY"]
        env = dict(os.environ, DISPLAY=display)
        if self.env.get("XAUTHORITY"):
            env["XAUTHORITY"] = self.env["XAUTHORITY"]

        def shown():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], env=env,
                               capture_output=True, timeout=10)
            return [int(w) for w in r.stdout.split()]

        deadline = time.time() + timeout
        windows = shown()
        while not windows and time.time() < deadline:
            time.sleep(0.05)
            windows = shown()
        if not windows:
            raise TimeoutError("no %r window: %s" % (title, self.log()[-1500:]))
        for w in windows:
            xclient.close_window(display, w)
        # Gone before anything else maps: a window that maps while it still has the focus may be kept below it.
        while shown():
            if time.time() > deadline:
                raise TimeoutError("the %r window did not close" % title)
            time.sleep(0.05)

    def stderr(self):
        try:
            with open(os.path.join(self.tmp, "stderr"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-4000:]
        except OSError:
            return ""

    def stop(self):
        """Ends the host, then its Xvfb; again and again if need be, and for a host that started only half way."""
        if self in _running:
            _running.remove(self)
        try:
            if self.proc and self.proc.poll() is None:
                end_process(self.proc)
        finally:
            if self._err:
                self._err.close()
            if self.xvfb:
                self.xvfb.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0
