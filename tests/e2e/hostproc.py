"""Runs the real QuilloraHost for end-to-end tests: inside a network and mount namespace of the test's own
(only loopback exists, port 50808 is ours, /tmp and so the host log are private), under a private Xvfb,
with a temporary HOME and XDG folders and the pairing-code test hook.

    import hostproc
    hostproc.isolate()            # first thing in a test script: re-runs it inside its own namespaces
    with hostproc.Host() as host:
        phone = Phone(host.port) ...
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HOST_LOG = "/tmp/quillorahost.log"
_MARK = "QUILLORA_E2E_ISOLATED"


def isolate():
    """Re-executes the calling script in new network and mount namespaces (once)."""
    if os.environ.get(_MARK) == "1":
        return
    env = dict(os.environ, **{_MARK: "1"})
    # lo up, and a private /tmp so that the host log, Xvfb's socket and temp files are ours alone.
    script = 'ip link set lo up && mount -t tmpfs tmpfs /tmp && exec "$0" "$@"'
    cmd = ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", script,
           sys.executable] + sys.argv
    os.execvpe("unshare", cmd, env)


def host_binary():
    b = os.environ.get("QUILLORA_HOST_BIN")
    if not b or not os.access(b, os.X_OK):
        raise RuntimeError("QUILLORA_HOST_BIN does not name the built QuilloraHost")
    return b


def read_log():
    try:
        with open(HOST_LOG, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


class Xvfb:
    def __init__(self, screen="1280x800x24"):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        data = b""
        deadline = time.time() + 10
        while not data.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            data += chunk
        os.close(r)
        if not data.strip():
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + data.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Host:
    """The host process. `env` adds or overrides variables; `display=False` runs it without any X server."""

    def __init__(self, env=None, display=True, wait_listening=True, args=()):
        self.tmp = tempfile.mkdtemp(prefix="qh-e2e-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home, mode=0o700)
        self.code_file = os.path.join(self.tmp, "code.txt")
        self.xvfb = Xvfb() if display else None
        runtime = os.path.join(self.tmp, "run")
        os.makedirs(runtime, mode=0o700)
        e = {k: v for k, v in os.environ.items() if not k.startswith(("DISPLAY", "WAYLAND", "XDG_", "DBUS_"))}
        e.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "XDG_DATA_DIRS": os.path.join(self.tmp, "share"),
            "QUILLORA_QL1_TEST_CODE_FILE": self.code_file,
            # Never the machine's own bus: nothing may be advertised outside this namespace.
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "no-system-bus"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "no-session-bus"),
        })
        if self.xvfb:
            e["DISPLAY"] = self.xvfb.display
        if env:
            e.update(env)
        self.env = e
        self.log_start = len(read_log())
        self.proc = subprocess.Popen([host_binary()] + list(args), env=e, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.port = None
        if wait_listening:
            line = self.wait_log("listening on port ", timeout=20)
            self.port = int(line.split("listening on port ", 1)[1].split()[0])

    def log(self):
        return read_log()[self.log_start:]

    def wait_log(self, text, timeout=10.0, count=1):
        """Waits until `text` appears `count` times in this host's log; returns the last such line."""
        deadline = time.time() + timeout
        while True:
            lines = [l for l in self.log().splitlines() if text in l]
            if len(lines) >= count:
                return lines[count - 1]
            if self.proc.poll() is not None:
                raise RuntimeError("the host exited (%s) before logging %r" % (self.proc.returncode, text))
            if time.time() > deadline:
                raise TimeoutError("no %r in the host log:\n%s" % (text, self.log()[-3000:]))
            time.sleep(0.05)

    def read_code(self, timeout=5.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with open(self.code_file) as f:
                    code = f.read().strip()
                if len(code) == 14:
                    return code
            except OSError:
                pass
            time.sleep(0.05)
        raise TimeoutError("no pairing code in the test file")

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.xvfb:
            self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
