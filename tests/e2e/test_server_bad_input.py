"""Bad input on the phone line against the real host: each case runs on a fresh sealed session (or before
one) and must close exactly what it should, with the log line that says why."""
import base64
import os
import time
import unittest

import hostproc

hostproc.isolate()

from phone import Phone  # noqa: E402

MiB4 = 4 * 1024 * 1024


class BadInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = hostproc.Host()
        cls.host.wait_listening()
        cls.phone = Phone(name="Tester")
        cls.phone.connect()
        cls.phone.pair(cls.host.pairing_code)

    @classmethod
    def tearDownClass(cls):
        cls.phone.close()
        cls.host.stop()

    def sealed_session(self, version=2):
        self.phone.reconnect(version=version)
        self.phone.recv("perms")
        return self.phone

    def test_sealed_lines_that_must_close_the_connection(self):
        cases = [
            ("not base64", lambda p: b"this is not base64!\n"),
            ("carriage return before the line feed", lambda p: self._sealed(p, b'{"t":"ping"}')[:-1] + b"\r\n"),
            ("a record that does not open", lambda p: base64.b64encode(os.urandom(80)) + b"\n"),
            ("a record sealed with the wrong counter", lambda p: self._sealed(p, b'{"t":"ping"}', counter=5)),
            ("plaintext JSON after the session opened", lambda p: b'{"t":"ping"}\n'),
        ]
        for what, line in cases:
            with self.subTest(what):
                before = self.host.log().count("QL1: sealed line failed to open — closing")
                p = self.sealed_session()
                p.send_raw(line(p))
                self.assertTrue(p.closed_by_host(timeout=10), what)
                # The log is written on its own queue: wait for this case's line, then check it came once.
                deadline = time.time() + 10
                while self.host.log().count("QL1: sealed line failed to open — closing") <= before and \
                        time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.host.log().count("QL1: sealed line failed to open — closing"), before + 1)

    def _sealed(self, p, data, counter=None):
        from phone import seal
        import ql1_constants as C
        n = p.counter_out if counter is None else counter
        if counter is None:
            p.counter_out += 1
        return base64.b64encode(seal(data, p.key_out, C.PREFIX_PHONE_TO_HOST, n)) + b"\n"

    def test_empty_lines_are_skipped_in_both_phases(self):
        p = self.phone
        p.connect()
        p.send_raw(b'\n\n{"t":"ping"}\r\n')  # a CR before the LF is JSON white space in the clear
        self.assertEqual(p.recv("pong"), {"t": "pong"})
        p.open_session()
        p.recv("perms")
        p.send_raw(b"\n\n" + self._sealed(p, b'{"t":"ping"}') + b"\n")
        self.assertEqual(p.recv("pong"), {"t": "pong"})  # the empty lines used no counter

    def test_four_mib_line_limit(self):
        p = self.sealed_session()
        p.send_raw(b"A" * MiB4)  # exactly the limit, no line feed yet: still waiting
        self.assertFalse(p.closed_by_host(timeout=1))
        p.send_raw(b"A")
        self.assertTrue(p.closed_by_host(timeout=10))
        self.assertTrue(self.host.wait_log("receive: a line passed 4 MiB without a newline — closing the connection"))

    def test_before_the_session_opens(self):
        p = self.phone
        p.connect()
        p.send_plain({"t": "clip.set", "s": "sneaky"})
        p.send_plain({"t": "ping"})
        self.assertEqual(p.recv("pong"), {"t": "pong"})
        self.assertTrue(self.host.wait_log("QL1: dropped a message from an unauthenticated connection"))
        # A stranger gets no 4 MiB of memory: 64 KiB without a line feed closes it.
        p.send_raw(b"x" * (64 * 1024 + 1))
        self.assertTrue(p.closed_by_host(timeout=10))
        self.assertTrue(self.host.wait_log("receive: a line passed 64 KiB before the session opened"))

    def test_version_gates_follow_the_hello(self):
        p = self.sealed_session(version=1)
        p.send({"t": "clip.get", "id": 3})
        p.send({"t": "ovl.timer", "on": True, "secs": 60})
        p.send({"t": "ping"})
        p.recv("pong")
        self.assertTrue(self.host.wait_log("clipboard ignored: no v2 hello on this connection"))
        self.assertTrue(self.host.wait_log("overlay timer on"))
        try:
            m = p.recv("clip", timeout=0.5)
            self.fail("gated clip.get answered: %r" % (m,))
        except TimeoutError:
            pass

    def test_three_wrong_pairing_macs_retire_the_code(self):
        stranger = Phone(name="Guesser")
        for attempt in range(3):
            stranger.connect()
            with self.assertRaises(Exception):
                stranger.pair(lambda: "0000-0000-0000")
        self.assertTrue(self.host.wait_log("QL1: pairing attempt failed (3/3)"))
        self.assertTrue(self.host.wait_log("QL1: pairing code retired — too many failed attempts"))
        stranger.close()


if __name__ == "__main__":
    unittest.main()
