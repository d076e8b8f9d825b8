"""Casting to an AirPlay receiver on the network, for real: a private Avahi daemon in this test's own namespace
publishes receivers, the phone scans for them, asks whether one can be reached and starts a cast. Linux has no
system mirroring menu, so the cast takes the guided path; the cast outlives a reconnect of its phone and ends
with the phone's stop."""
import socket
import time
import unittest

import hostproc
from avahi_lab import AvahiLab
from phone import paired_phone

hostproc.isolate()


class CastAirPlayTest(unittest.TestCase):
    def setUp(self):
        self.lab = AvahiLab()
        self.lab.start()
        self.host = None

    def tearDown(self):
        if self.host:
            self.host.stop()
        self.lab.stop()

    def wait_for(self, p, want, timeout=20):
        """The next message for which want(message) holds, skipping the others."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                m = p.recv_any(timeout=max(0.1, deadline - time.time()))
            except TimeoutError:
                break
            if m is not None and want(m):
                return m
        self.fail("no matching message within %s s; host log:\n%s" % (timeout, self.host.log()[-3000:]))

    def test_scan_reach_start_guided_reconnect_and_stop(self):
        self.lab.publish("Bedroom", "_airplay._tcp", 7000, "deviceid=AA:BB:CC:DD:EE:01", "model=AppleTV5,3")
        self.lab.publish("Kitchen group", "_googlecast._tcp", 8009, "id=g1", "fn=Google-Cast-Group-1", "ca=4")
        self.host = hostproc.Host(env={"DBUS_SYSTEM_BUS_ADDRESS": self.lab.env["DBUS_SYSTEM_BUS_ADDRESS"]})
        self.host.wait_listening()
        p = paired_phone(self.host)

        p.send({"t": "cast.scan.sub"})
        listed = self.wait_for(p, lambda m: m.get("t") == "cast.targets" and
                               any(i.get("name") == "Bedroom" for i in m.get("items", [])))
        self.assertEqual([i["name"] for i in listed["items"]], ["Bedroom"])  # the audio-only group is hidden
        tv = listed["items"][0]
        self.assertEqual(tv["type"], "airplay")

        # Reach: a listener on this namespace's loopback answers at once; the phone gets its rid back.
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        self.addCleanup(server.close)
        p.send({"t": "cast.reach", "addr": "127.0.0.1", "port": server.getsockname()[1], "rid": "q1"})
        reach = self.wait_for(p, lambda m: m.get("t") == "cast.reach.res")
        self.assertEqual((reach["rid"], reach["ok"]), ("q1", True))

        p.send({"t": "cast.start", "rid": "r1", "target": {"id": tv["id"], "type": "airplay"}})
        first = self.wait_for(p, lambda m: m.get("t") in ("cast.status", "cast.err"))
        self.assertEqual(first["t"], "cast.status", first)
        self.assertEqual((first["rid"], first["stage"]), ("r1", "resolving"))
        sid = first["sid"]
        self.wait_for(p, lambda m: m.get("t") == "cast.ready" and m.get("sid") == sid)
        guided = self.wait_for(p, lambda m: m.get("t") == "cast.status" and m.get("stage") == "guided", timeout=40)
        self.assertNotIn("rid", guided)

        # The phone drops and comes back within the grace: it hears where the cast stands.
        p.close()
        time.sleep(0.5)
        p.reconnect()
        state = self.wait_for(p, lambda m: m.get("t") == "cast.state")
        self.assertEqual(state["sid"], sid)

        p.send({"t": "cast.stop", "sid": sid})
        stopped = self.wait_for(p, lambda m: m.get("t") == "cast.status" and m.get("state") == "stopped")
        self.assertEqual(stopped["sid"], sid)
        with self.assertRaises(TimeoutError):
            while True:
                m = p.recv_any(timeout=1.5)
                if m is not None and m.get("t") == "cast.status":
                    self.assertNotEqual(m.get("state"), "stopped", "one stopped status, not two")
        self.assertIn("cast stop requested", self.host.log())


if __name__ == "__main__":
    unittest.main()
