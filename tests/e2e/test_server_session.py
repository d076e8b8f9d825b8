"""The host's phone link end to end: pairing through the code hook, reconnecting with stored keys, the sealed
session (perms, hello, ping, clipboard, open), and a second paired phone taking over after probation."""
import os
import stat
import subprocess
import time
import unittest

import hostproc

hostproc.isolate()

from phone import Phone, ProtocolError  # noqa: E402


def xclip_out(display):
    return subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, timeout=5).stdout.decode()


def xclip_in(display, text):
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(),
                   env=dict(os.environ, DISPLAY=display), timeout=5, check=True)


def paired_phone(host, name="Test Phone"):
    p = Phone(host.port, name=name).connect()
    p.pair(host.read_code)
    p.close()
    return p


class SessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = hostproc.Host()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_pair_reconnect_and_sealed_session(self):
        host = self.host
        self.assertEqual(host.port, 50808)
        phone = paired_phone(host)
        host.wait_log("QL1: pairing code retired — paired with Test Phone")

        # A new connection with the stored keys opens the sealed session.
        phone.connect()
        hi = phone.open_session()
        self.assertEqual((hi["v"], hi["os"], hi["ql"], hi["hid"]), (2, "mac", 1, phone.keys["hid"]))
        self.assertNotIn("ax", hi)
        perms = phone.recv("perms")
        self.assertEqual([i["id"] for i in perms["items"]], ["accessibility", "screen"])
        # Under Xvfb both grants hold: XTest and an MIT-SHM grab work.
        self.assertEqual([i["granted"] for i in perms["items"]], [True, True])
        host.wait_log("QL1: session open with Test Phone")

        phone.send({"t": "ping"})
        self.assertEqual(phone.recv("pong")["t"], "pong")

        # A hello inside the session keeps it sealed and open.
        phone.send({"t": "hello", "name": "Renamed", "v": 2})
        self.assertEqual(phone.recv("hi")["name"], hi["name"])
        phone.send({"t": "ping"})
        phone.recv("pong")

        # Clipboard: what the phone sets, another X client reads; what another client set, the phone gets.
        phone.send({"t": "clip.set", "s": "from the phone ✓"})
        deadline = time.time() + 5
        while xclip_out(host.xvfb.display) != "from the phone ✓" and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(xclip_out(host.xvfb.display), "from the phone ✓")
        phone.send({"t": "clip.set", "s": "x" * 65537})  # over the limit: dropped
        phone.send({"t": "clip.get", "id": 7})
        self.assertEqual(phone.recv("clip"), {"t": "clip", "id": 7, "s": "from the phone ✓"})
        xclip_in(host.xvfb.display, "set elsewhere")
        time.sleep(0.3)
        phone.send({"t": "clip.get"})
        self.assertEqual(phone.recv("clip"), {"t": "clip", "s": "set elsewhere"})

        phone.close()

    def test_open_launches_desktop_entries_only(self):
        host = self.host
        apps = os.path.join(host.tmp, "share", "applications")
        os.makedirs(apps, exist_ok=True)
        marker = os.path.join(host.tmp, "launched")
        script = os.path.join(host.tmp, "fake-editor")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s|" "$@" > "%s"\n' % marker)
        os.chmod(script, stat.S_IRWXU)
        with open(os.path.join(apps, "fake-editor.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake Editor\nExec=%s --new-window \"two words\" %%U\n"
                    % script)
        phone = paired_phone(host, name="Opener")
        phone.connect()
        phone.open_session()
        phone.recv("perms")

        phone.send({"t": "open", "app": "  Fake Editor\n"})
        deadline = time.time() + 5
        while not os.path.exists(marker) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)
        with open(marker) as f:
            self.assertEqual(f.read(), "--new-window|two words|")
        phone.expect_nothing("openresult", wait=0.5)  # success is not reported

        for name in ["No Such App", "-x", "../fake-editor", "a/b"]:
            phone.send({"t": "open", "app": name})
            self.assertEqual(phone.recv("openresult"), {"t": "openresult", "ok": False, "app": name})
        phone.close()

    def test_second_phone_is_vetted_and_takes_over(self):
        host = self.host
        a = paired_phone(host, name="Phone A")
        b = paired_phone(host, name="Phone B")
        stranger = Phone(host.port, name="Stranger")
        stranger.keys["host_spk"] = a.keys["host_spk"]  # knows the host, was never paired

        a.connect()
        a.open_session()
        a.recv("perms")

        # On probation: ping answered, pairing ignored, an unknown phone's hello unanswered; A undisturbed.
        stranger.connect()
        stranger.send_plain({"t": "ping"})
        self.assertEqual(stranger.recv("pong"), {"t": "pong"})
        stranger.send_plain({"t": "pair.begin"})
        stranger.hello()
        stranger.expect_nothing(wait=0.5)
        a.send({"t": "ping"})
        a.recv("pong")

        # B proves itself on probation and takes over; lines sent right after its ql.conf are served.
        b.connect()
        b.open_session(trailing=lambda p: p.seal_line(b'{"t":"ping"}'))
        self.assertEqual(b.recv("perms")["t"], "perms")
        b.recv("pong")
        host.wait_log("QL1: session open with Phone B (took over from the previous phone)")
        self.assertTrue(a.is_closed(wait=3))
        b.send({"t": "clip.get", "id": 1})
        self.assertEqual(b.recv("clip")["id"], 1)
        for p in (a, b, stranger):
            p.close()


if __name__ == "__main__":
    unittest.main()
