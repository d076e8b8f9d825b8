"""Bare TCP connections from another machine of the LAN against the real host. A flood of them (one every
20 ms, each closing at once or staying silent) while a phone pairs ten times and an already-paired phone opens
its session twenty times: every pairing and every session opening goes through, and no bare client ever
closes the phone. And one idle connection after the owner of a browser cast has left is closed within 15 s,
so it cannot stand in for a phone when the cast's grace ends."""
import os
import socket
import sys
import threading
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
from phone import HandshakeFailed, Phone, paired_phone  # noqa: E402
from test_audio import Pulse  # noqa: E402

PAIRINGS = 10
OPENINGS = 20


class Flood(threading.Thread):
    """Opens a bare connection every `interval` s until stopped (bounded in count and time); every other one is
    closed at once, the rest stay open and silent (at most `keep` of them at a time)."""

    def __init__(self, connect, interval=0.02, limit=6000, seconds=200, keep=64):
        super().__init__(daemon=True)
        self.connect, self.interval, self.limit, self.seconds, self.keep = connect, interval, limit, seconds, keep
        self.stop_flag = threading.Event()
        self.opened = 0
        self.refused = 0
        self.held = []

    def run(self):
        end = time.monotonic() + self.seconds
        while not self.stop_flag.is_set() and self.opened < self.limit and time.monotonic() < end:
            try:
                s = self.connect()
            except OSError:
                self.refused += 1
            else:
                self.opened += 1
                if self.opened % 2:
                    s.close()
                else:
                    self.held.append(s)
                    if len(self.held) > self.keep:
                        self.held.pop(0).close()
            self.stop_flag.wait(self.interval)

    def stop(self):
        self.stop_flag.set()
        self.join(10)
        for s in self.held:
            s.close()


class FloodTest(unittest.TestCase):
    def setUp(self):
        self.lan = browser_lan.Lan() if os.geteuid() == 0 else None
        self.host = hostproc.Host(display=False)
        self.host.wait_listening()
        self.flood = Flood(self.bare_connection)

    def tearDown(self):
        self.flood.stop()
        self.host.stop()
        if self.lan:
            self.lan.close()

    def bare_connection(self):
        if self.lan:
            return self.lan.connect(hostproc.PORT, timeout=2)
        # Without a namespace of our own: another loopback address still makes another peer.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(2)
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", hostproc.PORT))
        return s

    def attempt(self, what, step):
        try:
            step()
            return None
        except (HandshakeFailed, ConnectionError, TimeoutError, OSError) as e:
            return "%s: %r" % (what, e)

    def typed_code(self):
        # The user reads the code off the screen and types it: bare connections keep coming meanwhile.
        time.sleep(0.3)
        return self.host.pairing_code()

    def served(self, p):
        p.recv("perms")
        p.send({"t": "ping"})
        p.recv("pong")
        # Still live a moment later, with the flood going on.
        time.sleep(0.1)
        p.send({"t": "ping"})
        p.recv("pong")

    def test_pairings_and_session_openings_go_through_under_a_flood(self):
        # The phone that opens its session later pairs before the flood.
        phone = Phone(name="Opener")
        phone.connect()
        phone.pair(self.host.pairing_code)
        phone.close()
        self.flood.start()
        failures = []
        paired = 0
        for i in range(PAIRINGS):
            p = Phone(name="Flooded %d" % i)

            def pair():
                p.connect()
                p.pair(self.typed_code)

            err = self.attempt("pairing %d" % i, pair)
            if err:
                failures.append(err)
            else:
                paired += 1
            p.close()
        opened = 0
        for i in range(OPENINGS):
            err = self.attempt("opening %d" % i, lambda: (phone.reconnect(), self.served(phone)))
            if err:
                failures.append(err)
            else:
                opened += 1
            phone.close()
        print("under the flood (%d bare connections): %d of %d pairings, %d of %d session openings" % (
            self.flood.opened, paired, PAIRINGS, opened, OPENINGS), file=sys.stderr)
        self.assertGreater(self.flood.opened, 50, "the flood ran")
        self.assertEqual((paired, opened), (PAIRINGS, OPENINGS), failures)
        self.assertTrue(self.host.proc.poll() is None, "the host is still running")



class IdleConnectionDuringACast(unittest.TestCase):
    def setUp(self):
        self.lan = browser_lan.Lan()
        self.pulse = Pulse()
        self.host = hostproc.Host(env={"PULSE_SERVER": self.pulse.env["PULSE_SERVER"]})
        self.host.wait_listening()

    def tearDown(self):
        self.host.stop()
        self.pulse.stop()
        self.lan.close()

    def test_an_idle_connection_is_closed_while_the_cast_waits_for_its_owner(self):
        phone = paired_phone(self.host, "Caster")
        phone.recv("perms")
        browser_lan.start_browser_cast(phone, audio=False)
        phone.close()
        idle = self.lan.connect(hostproc.PORT, timeout=30)
        started = time.monotonic()
        self.assertEqual(idle.recv(1024), b"", "the host closes it without a word")
        waited = time.monotonic() - started
        idle.close()
        self.assertGreater(waited, 13)
        self.assertLess(waited, 20)
        # Whether the host had seen the phone go when the idle connection came (then it held the live place) or
        # not yet (then it was vetted on probation), it had 15 s. The log is written from its own queue, so its
        # line may follow the close by a moment.
        lines = ("QL1: a connection did not open its session within 15 s — closing it",
                 "QL1: a probationary connection never authenticated — dropping it, the open session stays")
        deadline = time.monotonic() + 10
        while not any(line in self.host.log() for line in lines) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(any(line in self.host.log() for line in lines), self.host.log())
        # The grace is still running: the cast was not stopped early either.
        self.assertNotIn("cast owner gone", self.host.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
