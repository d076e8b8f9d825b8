"""The browser receiver on a shared LAN, against the real host: a second machine on the viewer's link (its own
address in the peer namespace) holds 64 connections that trickle heads that never end, and guesses codes
(answered at once during its address's wait, and not compared),
while the viewer's machine is served as if it were alone; and a stream ends with its closing delimiter when
the phone stops the cast, so that its reader sees the stream end rather than break."""
import threading
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402

ATTACKER = browser_lan.OTHER_IP
HEADS = 64
REQUESTS = 30


class Trickler(threading.Thread):
    """Keeps HEADS connections from the attacker's address, each sending one byte of a head that never ends
    every 0.25 s, and opens a new one whenever one is dropped, until stopped (or 60 s at the most)."""

    def __init__(self, lan, port):
        super().__init__(daemon=True)
        self.lan, self.port = lan, port
        self.stop = threading.Event()
        self.opened = 0
        self.dropped = 0

    def run(self):
        import socket
        self.lan.enter_peer()
        slots = [None] * HEADS
        deadline = time.time() + 60
        try:
            while not self.stop.is_set() and time.time() < deadline:
                for i, s in enumerate(slots):
                    if s is None:
                        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                        s.settimeout(1)
                        try:
                            s.bind((ATTACKER, 0))
                            s.connect((browser_lan.HOST_IP, self.port))
                            self.opened += 1
                        except OSError:
                            s.close()
                            continue
                        slots[i] = s
                    try:
                        s.send(b"G")
                    except OSError:
                        s.close()
                        slots[i] = None
                        self.dropped += 1
                self.stop.wait(0.25)
        finally:
            for s in slots:
                if s is not None:
                    s.close()


def read_to_end(sock, timeout=20):
    """Everything a stream sends until the host ends it; (bytes, how it ended)."""
    data = b""
    sock.settimeout(timeout)
    while True:
        try:
            chunk = sock.recv(1 << 20)
        except OSError as e:
            return data, repr(e)
        if not chunk:
            return data, "end"
        data += chunk


class SharedLan(unittest.TestCase):
    def test_receiver_on_a_shared_lan(self):
        with browser_lan.casting_host([ATTACKER]) as (lan, phone, port, token, code, sid):
            with self.subTest("trickling heads"):
                self.trickling_heads(lan, port, token)
            with self.subTest("guessed codes"):
                self.guessed_codes(lan, port, token, code)
            with self.subTest("stream end"):
                self.stream_end(lan, phone, port, token, sid)

    def trickling_heads(self, lan, port, token):
        attacker = Trickler(lan, port)
        # After 1.5 s the attacker has taken every place it can; the requests span the attack's 30 s.
        answered = browser_lan.pings_answered(lan, port, token, attacker, REQUESTS, settle=1.5, every=0.9, timeout=5)
        print("legitimate requests answered: %d of %d; attacker opened %d connections, %d dropped"
              % (answered, REQUESTS, attacker.opened, attacker.dropped))
        # The attack was real: its heads were dropped and taken again all along.
        self.assertGreater(attacker.opened, HEADS)
        self.assertEqual(answered, REQUESTS)

    def guessed_codes(self, lan, port, token, code):
        wrong = "%04d" % ((int(code) + 1) % 10000)
        status, _, body = lan.http(port, "/?code=" + wrong, source=ATTACKER)
        first = time.monotonic()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn(b"didn't match", body)
        # Eleven more at once: each is answered at once, told how long its address still waits, and not compared.
        for _ in range(11):
            status, headers, body = lan.http(port, "/?code=" + wrong, source=ATTACKER, timeout=2)
            self.assertEqual(status, "HTTP/1.1 429 Too Many Requests")
            self.assertEqual(headers["retry-after"], "1")
            self.assertNotIn(b"didn't match", body)
        # The viewer's machine gets in at once with the right code.
        asked = time.monotonic()
        status, headers, _ = lan.http(port, "/?code=" + code)
        self.assertEqual(status, "HTTP/1.1 302 Found")
        self.assertEqual(headers["location"], "/c/" + token)
        self.assertLess(time.monotonic() - asked, 1.0)
        # Once the wait is over the guesser's next code is compared, and its address then waits 2 s.
        time.sleep(max(0.0, first + 1.1 - time.monotonic()))
        status, _, body = lan.http(port, "/?code=" + wrong, source=ATTACKER)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn(b"didn't match", body)
        status, headers, _ = lan.http(port, "/?code=" + code, source=ATTACKER)
        self.assertEqual(status, "HTTP/1.1 429 Too Many Requests")
        self.assertEqual(headers["retry-after"], "2")

    def stream_end(self, lan, phone, port, token, sid):
        s = lan.connect(port)
        s.sendall(b"GET /c/%s/stream?r=1 HTTP/1.1\r\n\r\n" % token.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        boundary = head.split(b"boundary=")[1].split(b"\r\n")[0]
        browser_lan.wait_viewers(phone, 1, timeout=15)
        phone.send({"t": "cast.stop", "sid": sid})
        data, how = read_to_end(s)
        data = head + data
        self.assertIn(b"\r\n--%s\r\nContent-Type: image/jpeg\r\n" % boundary, data)
        self.assertEqual(how, "end")
        self.assertTrue(data.endswith(b"\r\n--%s--\r\n" % boundary), data[-40:])


if __name__ == "__main__":
    unittest.main()
