"""A stranger on the LAN who keeps trying, against the real host: from several addresses of its own (IPv4 aliases
in a network namespace the test makes), while the simulated phone pairs and opens its session beside it.

- one connection that begins a pairing again every few seconds: a paired phone still opens its session once that
  pairing's first 15 s are over (a repeat holds the place no longer);
- a fresh connection that begins a pairing every 2 s and leaves: the phone pairs, and the code shown stays one;
- a person who takes longer than 15 s to type the code while a stranger begins a pairing on a fresh connection
  every few seconds: the person's pairing keeps its place;
- a flood of bare connections from four processes while a session is open: the paired phone's session openings
  still go through probation.
The stranger's durations are scaled down where the rule is the same; every loop is bounded in count and time."""
import multiprocessing
import os
import re
import socket
import struct
import sys
import threading
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
from phone import HandshakeFailed, Phone, b64  # noqa: E402

STRANGER_IPS = ["10.77.0.%d" % i for i in range(11, 15)]
# Connections a second of the flood, from all its processes together.
FLOOD_RATE = 10000


def pair_begin_line(dev):
    """A pair.begin with well-formed keys of a device that will never type the code."""
    from cryptography.hazmat.primitives.asymmetric import ec
    from phone import spki
    return (('{"t":"pair.begin","dev":"%s","spk":"%s","epk":"%s","name":"stranger","plat":"?"}\n' % (
        dev, b64(spki(ec.generate_private_key(ec.SECP256R1()))), b64(spki(ec.generate_private_key(ec.SECP256R1())))))
        .encode())


class Codes(threading.Thread):
    """Every distinct pairing code the host writes to the test hook's file while it runs (bounded in time)."""

    def __init__(self, host, seconds=120):
        super().__init__(daemon=True)
        self.host, self.seconds = host, seconds
        self.seen = []
        self.stop_flag = threading.Event()

    def run(self):
        end = time.monotonic() + self.seconds
        while not self.stop_flag.is_set() and time.monotonic() < end:
            try:
                with open(self.host.code_file) as f:
                    code = f.read().strip()
            except OSError:
                code = ""
            if code and (not self.seen or self.seen[-1] != code):
                self.seen.append(code)
            self.stop_flag.wait(0.01)

    def stop(self):
        self.stop_flag.set()
        self.join(5)
        return len(set(self.seen))


class Stranger(threading.Thread):
    """Opens a connection every `every` s from the next of its addresses, sends a pair.begin on it and keeps it
    `keep` s (None: one connection only, which begins again every `every` s). Bounded in count and time."""

    def __init__(self, lan, every, keep, seconds=60, limit=200):
        super().__init__(daemon=True)
        self.lan, self.every, self.keep, self.seconds, self.limit = lan, every, keep, seconds, limit
        self.stop_flag = threading.Event()
        self.opened = 0
        self.closed_by_host_after = None  # the single connection: seconds from its first pair.begin

    def run(self):
        end = time.monotonic() + self.seconds
        held = []
        while not self.stop_flag.is_set() and self.opened < self.limit and time.monotonic() < end:
            try:
                s = self.lan.connect(hostproc.PORT, timeout=2, source=STRANGER_IPS[self.opened % len(STRANGER_IPS)])
            except OSError:
                self.stop_flag.wait(self.every)
                continue
            self.opened += 1
            if self.keep is None:
                self._persist(s, end)
                return
            try:
                s.sendall(pair_begin_line("stranger-%d" % self.opened))
            except OSError:
                pass
            held.append((time.monotonic() + self.keep, s))
            self.stop_flag.wait(self.every)
            now = time.monotonic()
            for t, old in [h for h in held if h[0] <= now]:
                old.close()
            held = [h for h in held if h[0] > now]
        for _, s in held:
            s.close()

    def _persist(self, s, end):
        first = time.monotonic()
        s.settimeout(0.2)
        line = pair_begin_line("stranger")  # the same device each time
        while not self.stop_flag.is_set() and time.monotonic() < end:
            try:
                s.sendall(line)
            except OSError:
                break
            until = time.monotonic() + self.every
            gone = False
            while time.monotonic() < until and not self.stop_flag.is_set():
                try:
                    if s.recv(65536) == b"":
                        gone = True
                        break
                except socket.timeout:
                    continue
                except OSError:
                    gone = True
                    break
            if gone:
                self.closed_by_host_after = time.monotonic() - first
                break
        s.close()

    def stop(self):
        self.stop_flag.set()
        self.join(10)


def _flood(ns, source, seconds, limit, counter, rate, keep=256):
    """One flooding process: bare connections from `source`, `rate` a second (as many as it can up to that), each
    left open and silent until `keep` newer ones stand (then reset: no TIME_WAIT), so that the host's tables
    stay full of them. An even rate the host keeps up with: a faster one only fills the system's accept queue,
    and then the flood stalls in gaps of a second."""
    import collections
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + ns, os.O_RDONLY)
    libc.setns(fd, 0x40000000)
    os.close(fd)
    n = 0
    held = collections.deque()
    start = time.monotonic()
    end = start + seconds
    while n < limit and time.monotonic() < end:
        if n % 16 == 0:
            ahead = start + n / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.settimeout(2)
        try:
            s.bind((source, 0))
            s.connect((browser_lan.HOST_IP, hostproc.PORT))
            n += 1
        except OSError:
            s.close()
            continue
        held.append(s)
        if len(held) > keep:
            held.popleft().close()
    for s in held:
        s.close()
    with counter.get_lock():
        counter.value += n


class StrangerTest(unittest.TestCase):
    def setUp(self):
        self.lan = browser_lan.Lan()
        for ip in STRANGER_IPS:
            self.lan.add_address(ip)
        self.host = hostproc.Host(display=False)
        self.host.wait_listening()
        self.threads = []
        self.failures = []

    def tearDown(self):
        for t in self.threads:
            t.stop()
        self.host.stop()
        self.lan.close()

    def start(self, t):
        self.threads.append(t)
        t.start()
        return t

    def paired(self, name):
        p = Phone(name=name)
        p.connect()
        p.pair(self.host.pairing_code)
        p.close()
        return p

    def attempt(self, step):
        try:
            step()
            return True
        except (HandshakeFailed, ConnectionError, TimeoutError, OSError) as e:
            self.failures.append(repr(e))
            return False

    def opening(self, phone, close=True):
        def step():
            phone.reconnect()
            phone.recv("perms")
            phone.send({"t": "ping"})
            phone.recv("pong")
        ok = self.attempt(step)
        if close or not ok:
            phone.close()
        return ok

    def pairing(self, name, typing=0.3):
        p = Phone(name=name)

        def typed():
            time.sleep(typing)
            return self.host.pairing_code()

        ok = self.attempt(lambda: (p.connect(), p.pair(typed)))
        p.close()
        return ok

    def test_one_connection_that_begins_again_and_again(self):
        phone = self.paired("Owner")
        stranger = self.start(Stranger(self.lan, every=4, keep=None, seconds=60))
        # Its pairing holds the place for its first 15 s, counted from its first pair.begin.
        time.sleep(16)
        openings = [self.opening(phone) for _ in range(5)]
        print("persistent pair.begin every 4 s: %d of %d session openings after its first 15 s" % (
            sum(openings), len(openings)), file=sys.stderr)
        self.assertEqual(sum(openings), len(openings), self.failures)
        self.assertIsNotNone(stranger.closed_by_host_after, "the paired phone took the place")

    def test_a_fresh_connection_that_begins_a_pairing_every_two_seconds(self):
        codes = self.start(Codes(self.host))
        stranger = self.start(Stranger(self.lan, every=2, keep=2, seconds=60))
        time.sleep(3)
        pairings = [self.pairing("Phone %d" % i) for i in range(6)]
        stranger.stop()
        minted = codes.stop()
        print("fresh pair.begin connection every 2 s (%d connections): %d of %d pairings, %d codes shown" % (
            stranger.opened, sum(pairings), len(pairings), minted), file=sys.stderr)
        self.assertEqual(sum(pairings), len(pairings), self.failures)
        # One code until the first phone paired with it; each pairing retires its code, so at most one more each.
        self.assertLessEqual(minted, len(pairings) + 1)

    def test_a_person_who_takes_longer_than_fifteen_seconds(self):
        stranger = self.start(Stranger(self.lan, every=3, keep=3, seconds=60))
        time.sleep(1)
        pairings = [self.pairing("Slow %d" % i, typing=17) for i in range(2)]
        print("person taking 17 s, fresh pair.begin connection every 3 s (%d): %d of %d pairings" % (
            stranger.opened, sum(pairings), len(pairings)), file=sys.stderr)
        self.assertEqual(sum(pairings), len(pairings), self.failures)

    def test_a_flood_of_bare_connections_while_a_session_is_open(self):
        # Two paired phones take the session from each other: each opening comes while the other's is open, so it
        # goes through probation.
        phones = [self.paired("Owner"), self.paired("Other")]
        self.assertTrue(self.opening(phones[1], close=False))
        counter = multiprocessing.Value("q", 0)
        seconds = 12
        procs = [multiprocessing.Process(target=_flood, args=(self.lan.ns, ip, seconds, 400000, counter, FLOOD_RATE / len(STRANGER_IPS)))
                 for ip in STRANGER_IPS]
        started = time.monotonic()
        for p in procs:
            p.start()
        time.sleep(1)
        openings = []
        while time.monotonic() - started < seconds - 1 and len(openings) < 20:
            openings.append(self.opening(phones[len(openings) % 2], close=False))
        for p in procs:
            p.join(seconds + 10)
        elapsed = time.monotonic() - started
        for p in phones:
            p.close()
        self.assertTrue(self.host.proc.poll() is None, "the host is still running")
        # The host's own count: its log summary of accepted connections, written out in full when it stops.
        self.host.stop()
        log = self.host.log()
        accepted = log.count("accept connection\n") + sum(
            int(n) for n in re.findall(r"accept connection \((\d+) more like this in the last minute\)", log))
        dropped = log.count("QL1: too many connections on probation — dropping the oldest")
        print("flood of %d bare connections (%d accepted by the host, %.0f a second, %d processes): "
              "%d of %d session openings" % (counter.value, accepted, accepted / elapsed, len(procs), sum(openings),
                                             len(openings)), file=sys.stderr)
        self.assertGreater(accepted / elapsed, 2000, "the flood ran")
        self.assertGreater(dropped, 0, "probation was full")
        self.assertGreaterEqual(len(openings), 5)
        # A phone whose hello has arrived when the table overflows keeps its place however many come after it.
        # One whose hello the flood's next 32 newcomers overtake in the system still goes, as any connection
        # that has said nothing does: at this rate that is a few milliseconds, so on a loaded machine a phone
        # may still lose one (without the rule, the phone keeps no place at all).
        self.assertGreaterEqual(sum(openings), 0.9 * len(openings), self.failures)


if __name__ == "__main__":
    unittest.main(verbosity=2)
