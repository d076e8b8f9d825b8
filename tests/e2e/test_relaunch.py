"""Starting the host again while it runs, against the real host: the new copy ends the old one and comes up on
the phone port itself, also while a phone is pushing a file to the clipboard; and whatever the environment of
each start says about a runtime folder, the same user's starts find each other and never serve side by side."""
import base64
import os
import re
import shutil
import signal
import tempfile
import time
import unittest

import hostproc

hostproc.isolate()

from clipboard_manager import ClipboardManager  # noqa: E402
from phone import paired_phone  # noqa: E402

RELAUNCHES = 20
# How long the desktop's clipboard manager takes to answer a quitting host, request after request: longer than
# the new host's patience with a port in use, every second time.
MANAGER_DELAYS = [0, 4.0]


def listening_port(host, timeout=15):
    """The port the host says it listens on once it is up (the preferred one, or the system's after giving up
    on it)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        m = re.search(r"listening on port (\d+)", host.log())
        if m:
            return int(m.group(1))
        if host.proc.poll() is not None:
            raise RuntimeError("host exited with %s: %s" % (host.proc.returncode, host.stderr()))
        time.sleep(0.02)
    raise TimeoutError("the host never listened: %s" % host.log()[-1500:])


def listens(port):
    """Whether anything in this namespace listens on TCP `port`."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                    return True
    return False


def start_push(phone, pid, data, sent):
    """Announces a push of `data` and sends the first `sent` bytes of it."""
    phone.send({"t": "clip.file.push", "id": pid, "name": "relaunch-%s.bin" % pid, "size": len(data)})
    assert phone.recv("clip.file.ok") == {"t": "clip.file.ok", "id": str(pid)}
    for at in range(0, sent, 30000):
        phone.send({"t": "clip.file.chunk", "id": pid, "data": base64.b64encode(data[at:min(at + 30000, sent)]).decode()})


class Relaunch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quillora-relaunch-")
        self.hosts = []
        self.manager = None
        self.xvfb = hostproc.Xvfb()
        # One user on one desktop: every start shares the home (the phone stays paired) and the display.
        env, _ = hostproc.shared_home(self.tmp)
        run = os.path.join(self.tmp, "run")
        os.mkdir(run, 0o700)
        self.env = dict(env, DISPLAY=self.xvfb.display, QT_QPA_PLATFORM="xcb", QT_QUICK_BACKEND="software",
                        XDG_RUNTIME_DIR=run)

    def tearDown(self):
        for h in reversed(self.hosts):
            h.stop()
        if self.manager:
            self.manager.close()  # while its display is still there
        self.xvfb.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, **env):
        h = hostproc.Host(display=False, env=dict(self.env, **env))
        self.hosts.append(h)
        return h

    def test_every_relaunch_during_a_file_push_keeps_the_phone_port(self):
        manager = self.manager = ClipboardManager(self.xvfb.display, MANAGER_DELAYS)
        host = self.start()
        self.assertEqual(listening_port(host), hostproc.PORT)
        phone = paired_phone(host)
        host.close_window("Pair a phone")
        ports, ends = [], []
        for n in range(RELAUNCHES):
            # One push done (the host now owns the clipboard), one under way when the new copy starts.
            data = os.urandom(200_000)
            start_push(phone, "d%d" % n, data, len(data))
            phone.send({"t": "clip.file.done", "id": "d%d" % n})
            self.assertEqual(phone.recv("clip.file.saved")["id"], "d%d" % n)
            start_push(phone, "h%d" % n, data, len(data) // 2)
            newer = self.start()
            try:
                for at in range(len(data) // 2, len(data), 30000):
                    phone.send({"t": "clip.file.chunk", "id": "h%d" % n,
                                "data": base64.b64encode(data[at:at + 30000]).decode()})
            except OSError:
                pass  # the old host may already be gone
            # It quits of itself, or is killed when it takes too long about it; either way it is gone.
            ends.append(host.proc.wait(10))
            self.assertIn(ends[-1], (0, -9))
            ports.append(listening_port(newer))
            host = newer
            phone.reconnect(port=ports[-1])
        kept = ports.count(hostproc.PORT)
        print("relaunches that kept port %d: %d of %d; old hosts killed: %d (ports %s)" % (
            hostproc.PORT, kept, RELAUNCHES, ends.count(-9), ports))
        # Every old host handed its clipboard to the manager, so the slow quits were among them.
        self.assertGreaterEqual(manager.requests, RELAUNCHES)
        self.assertEqual(kept, RELAUNCHES, ports)
        self.assertFalse(re.search(r"falling back to an OS-assigned port", host.log()))

    def test_a_quitting_host_lets_the_port_go_before_its_slow_teardown(self):
        # The clipboard manager keeps the quitting host waiting for seconds.
        self.manager = ClipboardManager(self.xvfb.display, [4.0])
        host = self.start()
        self.assertEqual(listening_port(host), hostproc.PORT)
        phone = paired_phone(host)
        host.close_window("Pair a phone")
        data = os.urandom(50_000)
        start_push(phone, "q", data, len(data))
        phone.send({"t": "clip.file.done", "id": "q"})
        self.assertEqual(phone.recv("clip.file.saved")["id"], "q")
        host.proc.send_signal(signal.SIGTERM)
        deadline = time.time() + 2
        while listens(hostproc.PORT) and time.time() < deadline:
            time.sleep(0.02)
        self.assertFalse(listens(hostproc.PORT), "the quitting host still holds the phone port")
        self.assertIsNone(host.proc.poll(), "the host was quick after all: the test shows nothing")
        self.assertEqual(host.proc.wait(10), 0)
        self.assertEqual(self.manager.requests, 1)

    def test_one_host_per_user_whatever_the_runtime_folder_variable_says(self):
        run_a, run_b = (os.path.join(self.tmp, n) for n in ("run-a", "run-b"))
        for d in (run_a, run_b):
            os.mkdir(d, 0o700)
        # What XDG_RUNTIME_DIR is for the first start, then for the second ("" : unset).
        cases = [(run_a, ""), ("", run_a), (run_a, run_b)]
        for first_run, second_run in cases:
            with self.subTest(first=first_run, second=second_run):
                first = self.start(XDG_RUNTIME_DIR=first_run)
                second = None
                try:
                    self.assertEqual(listening_port(first), hostproc.PORT)
                    second = self.start(XDG_RUNTIME_DIR=second_run)
                    try:
                        status = first.proc.wait(10)
                    except Exception:
                        status = None
                    self.assertEqual(status, 0, "two hosts of one user run side by side")
                    self.assertEqual(listening_port(second), hostproc.PORT)
                    self.assertIsNone(second.proc.poll())
                finally:
                    # The next case starts from no host at all.
                    for h in (second, first):
                        if h:
                            h.stop()


if __name__ == "__main__":
    unittest.main()
