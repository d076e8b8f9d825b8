"""A phone pairs with the real host through the code hook, reconnects with its stored keys over a new
connection, and talks over the sealed session; a second paired phone is vetted on probation and takes over."""
import sys
import unittest

import hostproc

hostproc.isolate()

from phone import HandshakeFailed, Phone, paired_phone  # noqa: E402


class Pairing(unittest.TestCase):
    def setUp(self):
        self.host = hostproc.Host()
        self.host.wait_listening()

    def tearDown(self):
        self.host.stop()

    def test_pair_reconnect_and_sealed_session(self):
        p = Phone(name="Ada's phone")
        p.connect()
        ok = p.pair(self.host.pairing_code)
        self.assertEqual(ok["t"], "pair.ok")
        # Pairing does not open a session: the phone reconnects with its keys.
        hi = p.reconnect()
        self.assertEqual(hi["t"], "hi")
        self.assertEqual(hi["v"], 2)
        for k in ("ql", "hid", "n", "epk", "name", "os", "cast", "browser", "audio", "direct"):
            self.assertIn(k, hi)
        perms = p.recv("perms")
        self.assertEqual(len(perms["items"]), 2)
        for item in perms["items"]:
            for k in ("id", "name", "granted", "required", "fixable", "pane", "detail"):
                self.assertIn(k, item)
        self.assertEqual(p.counter_in, 1)  # perms was the first sealed record
        p.send({"t": "ping"})
        self.assertEqual(p.recv("pong")["t"], "pong")
        self.assertTrue(self.host.wait_log("QL1: session open with Ada's phone"))

        # A later connection reconnects again with the same stored keys.
        p.reconnect()
        p.recv("perms")
        p.send({"t": "ping"})
        p.recv("pong")

    def test_wrong_pairing_mac_is_refused(self):
        p = Phone()
        p.connect()
        p.send_plain({"t": "pair.begin", "dev": p.dev, "spk": "AAAA", "epk": "AAAA", "name": "x"})
        self.assertEqual(p.recv(), {"t": "pair.no", "why": "mac"})

    def test_unpaired_phone_cannot_open_a_session(self):
        p = Phone()
        p.connect()
        ans = p.hello()
        self.assertEqual(ans, {"t": "ql.no", "why": "unknown"})

    def test_second_phone_is_vetted_then_takes_over(self):
        a, b = Phone(name="First"), Phone(name="Second")
        for p in (a, b):  # both pair while no session is open
            p.connect()
            p.pair(self.host.pairing_code)
        a.reconnect()
        a.recv("perms")
        # b arrives while a's session is open: on probation it may greet and ping but not disturb a.
        b.connect()
        b.send_plain({"t": "ping"})
        self.assertEqual(b.recv(), {"t": "pong"})
        a.send({"t": "ping"})
        a.recv("pong")
        b.open_session()
        self.assertTrue(self.host.wait_log("QL1: session open with Second"))
        b.recv("perms")
        b.send({"t": "ping"})
        b.recv("pong")
        self.assertTrue(a.closed_by_host(5))

    def test_garbage_peers_never_disturb_the_live_phone(self):
        import socket
        a = paired_phone(self.host, "Live")
        a.recv("perms")
        self.rss_before = self.rss_kib()
        peers = []
        for i in range(100):
            s = socket.create_connection(("127.0.0.1", hostproc.PORT))
            s.sendall(b"\x00\xffgarbage %d\n{not json}\n" % i)
            peers.append(s)
            if i % 10 == 0:
                a.send({"t": "ping"})
                a.recv("pong")
            a.send({"t": "mm", "dx": 3, "dy": 2})  # the live phone keeps pointing meanwhile
        rss_mid = self.rss_kib()
        for s in peers:
            s.close()
        a.send({"t": "ping"})
        a.recv("pong")
        # Unauthenticated peers cannot make the host hold more than the probation limits allow.
        self.assertLess(rss_mid - self.rss_before, 64 * 1024)

    def rss_kib(self):
        with open("/proc/%d/status" % self.host.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def test_cast_signal_with_a_wrong_token_is_dropped(self):
        a = paired_phone(self.host, "Caster")
        a.recv("perms")
        a.send({"t": "cast.sig", "sid": "nope", "token": "x" * 43, "kind": "answer", "data": {"sdp": "v=0"}})
        a.send({"t": "ping"})
        self.assertEqual(a.recv_any()["t"], "pong")  # nothing was answered to the signal


if __name__ == "__main__":
    unittest.main(verbosity=2)
