"""The browser receiver against a stranger with many addresses of its own (IPv4 aliases on the viewer's link),
against the real host: 8 addresses holding 8 connections each that send nothing, or 8 wrong codes each during
their address's wait, all topped up every 50 ms, while the viewer's machine polls the ping as its page does;
then wrong codes from 120 addresses at once, and the viewer with the right code once they stop."""
import select
import socket
import threading
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402

HOLDERS = ["10.77.0.%d" % (10 + i) for i in range(8)]
GUESSERS = ["10.77.0.%d" % (100 + i) for i in range(120)]
PER_ADDRESS = 8
PINGS = 30
GUESS_WINDOW = 12.0  # seconds of guessing from the many addresses


class Holder(threading.Thread):
    """PER_ADDRESS connections from each of HOLDERS, each sending `payload` once (b"" for none); every 50 ms
    the ones the host closed or answered are opened again. Stops when told, or after 60 s at the most."""

    def __init__(self, lan, port, payload):
        super().__init__(daemon=True)
        self.lan, self.port, self.payload = lan, port, payload
        self.stop = threading.Event()
        self.opened = self.ended = 0

    def run(self):
        self.lan.enter_peer()
        slots = {(a, i): None for a in HOLDERS for i in range(PER_ADDRESS)}
        deadline = time.time() + 60
        try:
            while not self.stop.is_set() and time.time() < deadline:
                for key, s in slots.items():
                    if s is None:
                        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                        s.settimeout(1)
                        try:
                            s.bind((key[0], 0))
                            s.connect((browser_lan.HOST_IP, self.port))
                            if self.payload:
                                s.sendall(self.payload)
                        except OSError:
                            s.close()
                            continue
                        slots[key] = s
                        self.opened += 1
                live = [s for s in slots.values() if s is not None]
                readable, _, _ = select.select(live, [], [], 0)
                for s in readable:  # an answer, the end, or a reset: the place is gone either way
                    key = next(k for k, v in slots.items() if v is s)
                    s.close()
                    slots[key] = None
                    self.ended += 1
                self.stop.wait(0.05)
        finally:
            for s in slots.values():
                if s is not None:
                    s.close()


class Guesser(threading.Thread):
    """Wrong codes from one address, one at a time, until the window ends: asks again 0.1 s after a 429 or a
    refused connection, and stops for good at a 403."""

    def __init__(self, lan, port, address, codes, end):
        super().__init__(daemon=True)
        self.lan, self.port, self.address, self.codes, self.end = lan, port, address, codes, end
        self.compared = self.waits = self.refused = self.lost = 0

    def run(self):
        self.lan.enter_peer()
        for code in self.codes:
            left = self.end - time.time()
            if left <= 0:
                return
            data = b""
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(left)
                s.bind((self.address, 0))
                s.connect((browser_lan.HOST_IP, self.port))
                s.sendall(b"GET /?code=%04d HTTP/1.1\r\n\r\n" % code)
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            finally:
                s.close()
            if data.startswith(b"HTTP/1.1 200 OK") and b"didn't match" in data:
                self.compared += 1
                continue
            if data.startswith(b"HTTP/1.1 403"):
                self.refused += 1
                return
            if data.startswith(b"HTTP/1.1 429"):
                self.waits += 1
            else:
                self.lost += 1
            time.sleep(0.1)


class ManyAddresses(unittest.TestCase):
    def test_stranger_with_many_addresses(self):
        with browser_lan.casting_host(HOLDERS + GUESSERS) as (lan, _, port, token, code, _):
            with self.subTest("silent connections"):
                self.viewer_beside(lan, port, token, b"", "8x8 silent connections")
            with self.subTest("codes guessed from many addresses"):
                self.many_guessers(lan, port, code)
            with self.subTest("codes during their address's wait"):
                wrong = (int(code) + 1) % 10000
                for a in HOLDERS:  # each address's first wrong code starts its wait
                    try:
                        lan.http(port, "/?code=%04d" % wrong, source=a, timeout=3)
                    except OSError:
                        pass
                self.viewer_beside(lan, port, token, b"GET /?code=%04d HTTP/1.1\r\n\r\n" % wrong,
                                   "8x8 wrong-code requests")

    def viewer_beside(self, lan, port, token, payload, what):
        holder = Holder(lan, port, payload)
        # A second is enough for the holder to take every place it can.
        answered = browser_lan.pings_answered(lan, port, token, holder, PINGS, settle=1.0, every=0.3, timeout=3)
        print("%s: viewer's pings answered %d of %d; the holder opened %d connections, %d ended by the host"
              % (what, answered, PINGS, holder.opened, holder.ended))
        self.assertGreaterEqual(holder.opened, len(HOLDERS) * PER_ADDRESS)
        self.assertEqual(answered, PINGS)

    def many_guessers(self, lan, port, code):
        end = time.time() + GUESS_WINDOW
        wrong = [c for c in range(10000) if c != int(code)]
        guessers = [Guesser(lan, port, a, wrong[i * 80:(i + 1) * 80], end) for i, a in enumerate(GUESSERS)]
        for g in guessers:
            g.start()
        for g in guessers:
            g.join(GUESS_WINDOW + 15)
        stopped = time.monotonic()
        compared = sum(g.compared for g in guessers)
        waits = sum(g.waits for g in guessers)
        print("codes compared from %d addresses in %.0f s: %d (answered 429: %d, refused 403: %d, unanswered: %d)"
              % (len(GUESSERS), GUESS_WINDOW, compared, waits, sum(g.refused for g in guessers),
                 sum(g.lost for g in guessers)))
        # The viewer, on its own address, with the right code, as a browser would after each 429.
        got_in = None
        tries = 0
        while time.monotonic() - stopped < 75 and got_in is None:
            tries += 1
            try:
                status, headers, _ = lan.http(port, "/?code=" + code, timeout=5)
            except OSError:
                time.sleep(0.5)
                continue
            if status == "HTTP/1.1 302 Found":
                got_in = time.monotonic() - stopped
            elif status.startswith("HTTP/1.1 429"):
                time.sleep(min(float(headers.get("retry-after", "1")), 60.0))
            else:
                self.fail("the right code answered " + status)
        print("the viewer got in %.1f s after the guessing stopped (%d tries)" % (got_in or -1, tries))
        # The first 20 wrong codes, then one after each doubling wait: 1, 3 and 7 s into the window.
        self.assertGreaterEqual(compared, 20)
        self.assertLessEqual(compared, 24)
        self.assertGreater(waits, 0)
        self.assertIsNotNone(got_in)
        self.assertLess(got_in, 60.0)


if __name__ == "__main__":
    unittest.main()
