"""The host's advertisement, for real: a private system bus and an Avahi daemon that may only use loopback,
inside a network namespace of this test's own; avahi-browse must resolve the host's service with its port
and TXT record, and a second host under the same name must be renamed."""
import os
import signal
import socket
import subprocess
import time
import unittest

import hostproc
import phone
from avahi_lab import AvahiLab

hostproc.isolate()

def browse(env, want, timeout=15):
    deadline = time.time() + timeout
    while True:
        out = subprocess.run(["avahi-browse", "-rpt", "_vexul._tcp"], env=env, capture_output=True, text=True,
                             timeout=15).stdout
        resolved = [l.split(";") for l in out.splitlines() if l.startswith("=")]
        if len(resolved) >= want or time.time() > deadline:
            return resolved
        time.sleep(0.3)


class AvahiNamespaceTest(unittest.TestCase):
    def setUp(self):
        self.lab = AvahiLab()
        self.env = self.lab.env
        self.sock = self.lab.sock
        self.hosts = []

    def start_bus_and_daemon(self):
        self.lab.start()

    def tearDown(self):
        for h in self.hosts:
            h.stop()
        self.lab.stop()

    def test_service_resolves_with_port_and_txt_and_is_renamed_on_collision(self):
        self.start_bus_and_daemon()
        time.sleep(1.0)
        env = {"DBUS_SYSTEM_BUS_ADDRESS": self.env["DBUS_SYSTEM_BUS_ADDRESS"]}
        first = hostproc.Host(env=env)
        self.hosts.append(first)
        first.wait_listening()
        self.assertTrue(first.wait_log('Bonjour: advertised as "Quillora Host ('), first.log())
        rows = browse(self.env, 1)
        self.assertEqual(len(rows), 1, rows)
        _, iface, proto, name, stype, domain, _host, addr, port, txt = rows[0][:10]
        self.assertEqual((iface, proto, stype, addr, port, txt), ("lo", "IPv4", "_vexul._tcp", "127.0.0.1", "50808",
                                                                 '"os=mac"'))
        self.assertTrue(name.startswith("Quillora\\032Host\\032\\040"), name)

        # A second host (another user's): 50808 is taken (it falls back to a system port) and the name is taken
        # (renamed).
        second = hostproc.Host(env=env, own_runtime_folder=True)
        self.hosts.append(second)
        self.assertTrue(second.wait_log("falling back to an OS-assigned port", timeout=15))
        self.assertTrue(second.wait_log("Bonjour: the name is taken on the network", timeout=10), second.log())
        rows = browse(self.env, 2)
        self.assertEqual(len(rows), 2, rows)
        names = sorted(r[3] for r in rows)
        self.assertTrue(names[1].endswith("\\032\\0352"), names)  # " #2", escaped
        ports = sorted(r[8] for r in rows)
        self.assertIn("50808", ports)
        self.assertNotEqual(ports[0], ports[1])

    def test_hung_system_bus_delays_nothing(self):
        # A bus socket that accepts and never answers: making the Avahi client waits on it for a long time.
        hung = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        hung.bind(self.sock)
        hung.listen(8)
        self.addCleanup(hung.close)
        host = hostproc.Host(env={"DBUS_SYSTEM_BUS_ADDRESS": self.env["DBUS_SYSTEM_BUS_ADDRESS"]})
        self.hosts.append(host)
        host.wait_listening(timeout=5)
        p = phone.Phone()
        p.connect()
        p.send({"t": "ping"})
        self.assertEqual(p.recv(timeout=5).get("t"), "pong")
        p.close()
        self.assertTrue(host.wait_log("Bonjour: the system bus does not answer"), host.log())
        self.assertNotIn("Bonjour: advertised", host.log())
        # Quitting does not wait for the stuck call either.
        host.proc.send_signal(signal.SIGTERM)
        self.assertEqual(host.proc.wait(5), 0)

    def test_advertises_once_a_system_bus_appears(self):
        host = hostproc.Host(env={"DBUS_SYSTEM_BUS_ADDRESS": self.env["DBUS_SYSTEM_BUS_ADDRESS"]})
        self.hosts.append(host)
        host.wait_listening()
        self.assertTrue(host.wait_log("Bonjour: the system bus does not answer"), host.log())
        self.start_bus_and_daemon()
        self.assertTrue(host.wait_log('Bonjour: advertised as "Quillora Host (', timeout=30), host.log())
        self.assertEqual(host.log().count("Bonjour: the system bus does not answer"), 1)
        rows = browse(self.env, 1)
        self.assertEqual(len(rows), 1, rows)
        self.assertEqual(rows[0][8], "50808")


if __name__ == "__main__":
    unittest.main()
