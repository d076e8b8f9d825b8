"""The sealed session against the real host: pairing through the code hook, reconnecting, "perms", a hello
inside the session, ping, the clipboard (read and written by another X client) and opening desktop entries."""
import os
import stat
import subprocess
import time
import unittest

import hostproc

hostproc.isolate()

from phone import Phone, paired_phone  # noqa: E402


def xclip_out(display):
    return subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, timeout=5).stdout.decode()


def xclip_in(display, text):
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(),
                   env=dict(os.environ, DISPLAY=display), timeout=5, check=True)


def expect_nothing(phone, t, wait=0.5):
    try:
        m = phone.recv(t, timeout=wait)
    except (TimeoutError, OSError):
        return
    raise AssertionError("unexpected %r" % (m,))


class SessionTest(unittest.TestCase):
    tmp_share = "/tmp/qh-session-apps"

    # A host per test: a session left open by one test would put the next test's phone on probation.
    def setUp(self):
        self.host = hostproc.Host(env={"XDG_DATA_DIRS": os.path.join(self.tmp_share, "share")})
        self.host.wait_listening()

    def tearDown(self):
        self.host.stop()

    def test_pair_reconnect_and_sealed_session(self):
        host = self.host
        phone = Phone(name="Test Phone")
        phone.connect()
        phone.pair(host.pairing_code)
        self.assertTrue(host.wait_log("QL1: pairing code retired — paired with Test Phone"))

        # A new connection with the stored keys opens the sealed session.
        hi = phone.reconnect()
        self.assertEqual((hi["v"], hi["os"], hi["ql"], hi["hid"]), (2, "mac", 1, phone.hid))
        self.assertNotIn("ax", hi)
        perms = phone.recv("perms")
        self.assertEqual([i["id"] for i in perms["items"]], ["accessibility", "screen"])
        # Under Xvfb both grants hold: XTest and an MIT-SHM grab work.
        self.assertEqual([i["granted"] for i in perms["items"]], [True, True])
        self.assertTrue(host.wait_log("QL1: session open with Test Phone"))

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
        apps = os.path.join(self.tmp_share, "share", "applications")
        os.makedirs(apps, exist_ok=True)
        marker = os.path.join(self.tmp_share, "launched")
        script = os.path.join(self.tmp_share, "fake-editor")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s|" "$@" > "%s"\n' % marker)
        os.chmod(script, stat.S_IRWXU)
        with open(os.path.join(apps, "fake-editor.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake Editor\nExec=%s --new-window \"two words\" %%U\n"
                    % script)
        phone = paired_phone(host, name="Opener")
        phone.recv("perms")

        phone.send({"t": "open", "app": "  Fake Editor\n"})
        deadline = time.time() + 5
        while not os.path.exists(marker) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)
        with open(marker) as f:
            self.assertEqual(f.read(), "--new-window|two words|")
        expect_nothing(phone, "openresult")  # success is not reported

        for name in ["No Such App", "-x", "../fake-editor", "a/b"]:
            phone.send({"t": "open", "app": name})
            self.assertEqual(phone.recv("openresult"), {"t": "openresult", "ok": False, "app": name})
        phone.close()



if __name__ == "__main__":
    unittest.main()
