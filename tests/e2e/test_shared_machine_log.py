"""The host log on a machine shared with others, against the real host: a flood of connections that never
authenticate grows the log only a little and loses no count, and a log path in /tmp that someone else took
first sends the log to the user's own state folder instead of losing it."""
import os
import pwd
import re
import socket
import shutil
import stat
import tempfile
import time
import unittest

import hostproc

hostproc.isolate()

from phone import Phone  # noqa: E402

NOTICE = "host log: /tmp/quillorahost.log is not this user's own file — the log is in %s"
# What strangers send, one line (or two) per connection, in turn: garbage, a legacy hello with a name of its
# own, input before any session, a pairing attempt with a wrong code.
STRANGER_LINES = [
    lambda n: b"garbage \x00 not json\n",
    lambda n: b'{"t":"hello","name":"stranger-%d"}\n' % n,
    lambda n: b'{"t":"key","c":"a"}\n',
    lambda n: b'{"t":"pair.begin","dev":"d%d","spk":"AAAA","epk":"AAAA"}\n{"t":"pair.conf","mac":"AAAA"}\n' % n,
]


def flood(seconds, limit=20000):
    """Connects, sends a stranger's line and closes, every 2 ms for `seconds` (at most `limit` times); returns
    how many connections were made."""
    made = 0
    start = time.time()
    while time.time() - start < seconds and made < limit:
        try:
            with socket.create_connection(("127.0.0.1", hostproc.PORT), timeout=1) as s:
                made += 1
                s.sendall(STRANGER_LINES[made % len(STRANGER_LINES)](made))
        except OSError:
            pass
        time.sleep(0.002)
    return made


def read(path):
    with open(path) as f:
        return f.read()


def message(line):
    return re.sub(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000: ", "", line)


class FloodOfStrangers(unittest.TestCase):
    def test_the_log_grows_little_and_every_accept_is_counted(self):
        host = hostproc.Host()
        try:
            host.wait_listening()
            phone = Phone(name="Owner")
            phone.connect()
            phone.pair(host.pairing_code)
            host.close_pairing_window()
            before = len(host.log().encode())
            started = time.time()
            # Strangers while no session is open (each replaces the last), then beside the owner's session
            # (each waits on probation).
            made = flood(5)
            phone.reconnect()
            phone.recv("perms")
            made += flood(5)
            phone.send({"t": "ping"})
            phone.recv("pong", timeout=10)
            time.sleep(0.5)  # the log's queue catches up
            rate = (len(host.log().encode()) - before) / 1000.0 / (time.time() - started)
            print("log growth under a flood of %d unauthenticated connections: %.2f kB/s" % (made, rate))
            self.assertGreater(made, 500)
            self.assertLess(rate, 2.0)

            # The owner's own lines are never summarised: each media key is logged.
            for _ in range(12):
                phone.send({"t": "cc", "u": "playpause"})
            phone.send({"t": "ping"})
            phone.recv("pong", timeout=10)
            self.assertTrue(host.wait_log("QL1: session open with Owner"))
            deadline = time.time() + 10
            while host.log().count(": media playpause\n") < 12 and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(host.log().count(": media playpause\n"), 12)
            phone.close()
        finally:
            host.stop()

        # At shutdown the counts still held back are written: every accepted connection is in the log, one by
        # one or in a count (the owner's two connections and the one that saw the host listen among them).
        lines = [message(l) for l in host.log().splitlines()]
        counted = re.compile(r"^accept connection \((\d+) more like this in the last minute\)$")
        accepted = 0
        for l in lines:
            m = counted.match(l)
            if m:
                accepted += int(m.group(1))
            elif l == "accept connection":
                accepted += 1
        self.assertEqual(accepted, made + 3)
        self.assertTrue(any(counted.match(l) for l in lines))
        self.assertIn("QL1: dropped a message from an unauthenticated connection", lines)
        self.assertTrue(any(re.match(r"^QL1: pairing attempt failed \(1/3\) \(\d+ more like this", l) for l in lines),
                        lines[-40:])


class PlantedLogPath(unittest.TestCase):
    def plant(self, kind):
        path = hostproc.HOST_LOG
        if kind == "link":
            with open("/tmp/victim", "w") as f:
                f.write("precious")
            os.symlink("/tmp/victim", path)
        elif kind == "fifo":
            os.mkfifo(path, 0o600)
        elif kind == "folder":
            os.mkdir(path, 0o755)
        elif kind == "file of another user":
            with open(path, "w") as f:
                f.write("theirs\n")
            os.chmod(path, 0o666)
            os.chown(path, 65534, 65534)

    def intact(self, kind):
        st = os.lstat(hostproc.HOST_LOG)
        if kind == "link":
            return stat.S_ISLNK(st.st_mode) and read("/tmp/victim") == "precious"
        if kind == "fifo":
            return stat.S_ISFIFO(st.st_mode)
        if kind == "folder":
            return stat.S_ISDIR(st.st_mode) and not os.listdir(hostproc.HOST_LOG)
        return st.st_uid == 65534 and read(hostproc.HOST_LOG) == "theirs\n"

    def clear(self):
        for p in (hostproc.HOST_LOG, "/tmp/victim"):
            if os.path.isdir(p) and not os.path.islink(p):
                os.rmdir(p)
            elif os.path.lexists(p):
                os.unlink(p)

    def test_the_log_goes_to_the_users_state_folder(self):
        cases = [("link", None), ("fifo", None), ("folder", None), ("file of another user", "state")]
        for kind, state in cases:
            with self.subTest(kind):
                self.clear()
                self.plant(kind)
                # XDG_STATE_HOME, when set, is where the state folder lies.
                env = {"XDG_STATE_HOME": tempfile.mkdtemp(prefix="quillora-state-")} if state else None
                host = hostproc.Host(display=False, env=env)
                try:
                    host.wait_listening()
                    base = env["XDG_STATE_HOME"] if env else os.path.join(host.home, ".local", "state")
                    moved = os.path.join(base, "quillora-host", "quillorahost.log")
                    deadline = time.time() + 10
                    text = ""
                    while "listening on port" not in text and time.time() < deadline:
                        time.sleep(0.05)
                        text = read(moved) if os.path.exists(moved) else ""
                    lines = text.splitlines()
                    self.assertTrue(lines, "nothing in " + moved)
                    self.assertEqual(message(lines[0]), NOTICE % moved)
                    self.assertIn("listening on port", text)
                    self.assertEqual(host.stderr().count(NOTICE % moved), 1, host.stderr())
                    self.assertEqual(os.stat(moved).st_mode & 0o777, 0o600)
                    self.assertEqual(os.stat(os.path.dirname(moved)).st_mode & 0o777, 0o700)
                    self.assertTrue(self.intact(kind), "the plant was touched")
                finally:
                    host.stop()
                    if env:
                        shutil.rmtree(env["XDG_STATE_HOME"], ignore_errors=True)
        self.clear()



class PlantedRuntimeFolder(unittest.TestCase):
    def test_one_host_per_user_without_a_runtime_folder(self):
        """No XDG_RUNTIME_DIR, and Qt's fallback folder in /tmp taken by someone else: a second host of the same
        user still makes the first one quit, rather than running beside it."""
        qt_fallback = "/tmp/runtime-" + pwd.getpwuid(os.geteuid()).pw_name
        with open(qt_fallback, "w"):
            pass
        first = second = None
        try:
            first = hostproc.Host(display=False, env={"XDG_RUNTIME_DIR": ""})
            first.wait_listening()
            second = hostproc.Host(display=False, env={"XDG_RUNTIME_DIR": "", "HOME": first.home})
            self.assertEqual(first.proc.wait(10), 0, "the first host did not quit")
            second.wait_listening()
            # The same user, so the same folder of its own in /tmp (this test's /run holds no runtime folder).
            lock = "/tmp/quillora-host-%d/quillora-host.lock" % os.getuid()
            self.assertTrue(os.path.isfile(lock))
            self.assertEqual(os.stat(os.path.dirname(lock)).st_mode & 0o777, 0o700)
        finally:
            if second:
                second.stop()
            if first:
                first.stop()
            os.unlink(qt_fallback)


if __name__ == "__main__":
    unittest.main()
