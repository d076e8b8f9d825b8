"""The real host with its data folder on a small disk of the test's own: damaged store files are moved aside
before anything is written over them, and a pairing that could not be saved is answered "busy", never "ok"
for a phone that the next start would refuse."""
import glob
import os
import re
import shutil
import tempfile
import unittest

import hostproc

hostproc.isolate()

from phone import HandshakeFailed, Phone  # noqa: E402

STAMP = r"\d{8}T\d{6}Z"


class DamagedStore(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="quillora-e2e-data-")
        self.store = os.path.join(self.data, "Quillora Host")
        self.mounted = False
        self.host = None
        self.phones = []

    def tearDown(self):
        for p in self.phones:
            p.close()
        if self.host:
            self.host.stop()
        if self.mounted:
            import ctypes
            ctypes.CDLL(None, use_errno=True).umount2(self.data.encode(), 2)  # MNT_DETACH
        shutil.rmtree(self.data, ignore_errors=True)

    def start(self):
        if self.host:
            self.host.stop()
        self.host = hostproc.Host(env={"XDG_DATA_HOME": self.data})
        self.host.wait_listening()
        return self.host

    def pair(self, phone):
        """The host's last answer to the phone's pairing: "pair.ok" or "pair.no"."""
        self.phones.append(phone)
        phone.connect()
        try:
            return phone.pair(self.host.pairing_code)
        except HandshakeFailed as e:
            return e.args[0]

    def fill_disk(self):
        fd = os.open(os.path.join(self.data, "fill"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for size in (4096, 1):  # whole pages, then the last bytes
                try:
                    while os.write(fd, b"x" * size) == size:
                        pass
                except OSError:
                    pass
        finally:
            os.close(fd)

    def test_damaged_list_is_moved_aside_and_the_next_pairing_keeps_it(self):
        self.start()
        self.assertEqual(self.pair(Phone(name="First"))["t"], "pair.ok")
        self.host.stop()
        damaged = b'[{"dev":"x","spk":'  # cut off half way
        with open(os.path.join(self.store, "devices.json"), "wb") as f:
            f.write(damaged)

        self.start()
        self.assertEqual(self.pair(Phone(name="Second"))["t"], "pair.ok")
        aside = glob.glob(os.path.join(self.store, "devices.json.damaged-*"))
        self.assertEqual(len(aside), 1, aside)
        name = os.path.basename(aside[0])
        self.assertRegex(name, "^devices\\.json\\.damaged-" + STAMP + "$")
        with open(aside[0], "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertEqual(os.stat(aside[0]).st_mode & 0o777, 0o600)
        self.assertTrue(self.host.wait_log("QL1: devices.json is damaged — moved it aside as " + name))

    def test_damaged_identity_takes_its_phones_aside(self):
        self.start()
        old = Phone(name="Old")
        self.assertEqual(self.pair(old)["t"], "pair.ok")
        self.host.stop()
        open(os.path.join(self.store, "identity.bin"), "wb").close()  # 0 bytes

        self.start()
        log = self.host.log()
        m = re.search("QL1: identity.bin is damaged — moved it aside as identity.bin.damaged-(" + STAMP + ")", log)
        self.assertTrue(m, log)
        self.assertIn("QL1: devices.json moved aside as devices.json.damaged-" + m.group(1), log)
        self.assertTrue(os.path.exists(os.path.join(self.store, "devices.json.damaged-" + m.group(1))))
        # Its phone is no longer listed: it is told it is unknown (and pairs again), not refused with "mac".
        old.connect()
        self.assertEqual(old.hello(), {"t": "ql.no", "why": "unknown"})

    def test_pairing_on_a_full_disk_is_busy_and_pairs_once_there_is_room(self):
        hostproc._mount("tmpfs", self.data, "tmpfs", 0, "size=1m,mode=0700")
        self.mounted = True
        self.start()
        self.fill_disk()
        p = Phone(name="Full")
        self.assertEqual(self.pair(p), {"t": "pair.no", "why": "busy"})
        self.assertTrue(self.host.wait_log(
            "QL1: could not save the pairing with Full — devices.json could not be written (No space left on device)"))
        self.assertNotIn("QL1: paired with Full", self.host.log())
        self.assertNotIn("pairing attempt failed", self.host.log())

        os.unlink(os.path.join(self.data, "fill"))
        self.assertEqual(self.pair(p)["t"], "pair.ok")
        self.start()  # a restart keeps it
        p.reconnect()
        p.recv("perms")


if __name__ == "__main__":
    unittest.main(verbosity=2)
