"""The sidecar's browser loopback harness (--selftest) against headless Chromium on another machine: a
network namespace joined to this test's own by a 10.x veth pair. The page must receive the track and decode
the file's H.264; the harness must refuse answers that are not one."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(hostproc.__file__), "browser"))
from chromium import Chromium  # noqa: E402

HELPER = os.environ.get("QUILLORA_CAST_HELPER_BIN", "")
PORT = 50820
ADDR = "%s:%d" % (browser_lan.HOST_IP, PORT)
DECODED = """(async () => {
  let n = 0;
  (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded; });
  return n; })()"""
STATE = """(async () => {
  const kinds = [];
  (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp') kinds.push(s); });
  return [statusLog, pc.connectionState, kinds]; })()"""


def post(lan, path, body):
    """One POST from the browser's machine: (status code, body text). The request's closing line feed is the
    body's last two bytes."""
    extra = b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (
        len(body) + 2, body)
    status, _, reply = lan.http(PORT, path, method="POST", extra=extra)
    return int(status.split(" ")[1]), reply.decode(errors="replace")


@unittest.skipUnless(HELPER and shutil.which("chromium") and shutil.which("node") and shutil.which("ffmpeg"),
                     "needs the helper, chromium, node and ffmpeg")
class Selftest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = browser_lan.Lan()
        cls.work = tempfile.mkdtemp(prefix="quillora-selftest-")
        clip = os.path.join(cls.work, "clip.h264")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24",
                        "-t", "2", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "24",
                        "-pix_fmt", "yuv420p", "-f", "h264", clip], check=True)
        cls.log_path = os.path.join(cls.work, "selftest.log")
        log = open(cls.log_path, "w")
        cls.proc = subprocess.Popen([HELPER, "--selftest", "--addr", ADDR, "--file", clip], stdout=subprocess.DEVNULL,
                                    stderr=log)
        log.close()
        deadline = time.monotonic() + 20
        while "selftest harness: open http://%s/ in Chrome\n" % ADDR not in cls.log():
            if time.monotonic() > deadline or cls.proc.poll() is not None:
                raise AssertionError("the harness did not come up: %s" % cls.log())
            time.sleep(0.05)
        cls.browser = None

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        cls.proc.kill()
        cls.proc.wait()
        cls.lan.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def log(cls):
        with open(cls.log_path, errors="replace") as f:
            return f.read()

    def wait_listening(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                self.lan.connect(PORT, timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def test_1_answers_that_are_not_one_are_refused(self):
        self.wait_listening()
        cases = [
            (b"{not json", 400, "parse error"),
            (json.dumps({"type": "offer", "sdp": "v=0\r\n"}).encode(), 400, 'type is not "answer"'),
            (json.dumps({"type": "answer", "sdp": "garbage"}).encode(), 400, ""),
            # Far beyond any answer: refused before it is read.
            (b"{" + b" " * (1 << 20) + b"}", 413, ""),
        ]
        for body, status, text in cases:
            with self.subTest(body=body[:30]):
                code, reply = post(self.lan, "/answer", body)
                self.assertEqual(code, status, reply)
                self.assertIn(text, reply)
        self.assertNotIn("selftest: answer applied", self.log())

    def test_2_chromium_receives_the_track_and_decodes_the_file(self):
        self.wait_listening()
        # The offer is served whole: gathering was complete before the harness came up.
        _, headers, body = self.lan.http(PORT, "/offer")
        self.assertEqual(headers["content-type"], "application/json")
        offer = json.loads(body)
        self.assertEqual(offer["type"], "offer")
        self.assertIn(" %s " % browser_lan.HOST_IP, "\n".join(l for l in offer["sdp"].splitlines()
                                                             if l.startswith("a=candidate:")))

        type(self).browser = Chromium(("ip", "netns", "exec", self.lan.ns))
        self.browser.do(op="goto", url="http://%s/" % ADDR)
        self.assertEqual(self.browser.value("document.title"), "Quillora selftest answerer")
        self.browser.wait("window.statusLog && statusLog.includes('track received')", timeout=15000)
        self.browser.wait("statusLog.includes('answer sent \u2014 waiting for video')", timeout=15000)
        deadline = time.monotonic() + 15
        while self.browser.value(DECODED) < 24:
            self.assertLess(time.monotonic(), deadline, (self.browser.value(STATE), self.log()))
            time.sleep(0.2)
        self.assertEqual(self.browser.value("statusLog")[0], "starting\u2026")
        self.assertIn("ICE: connected", self.browser.value("statusLog"))
        self.assertGreater(self.browser.value("document.getElementById('v').videoWidth"), 0)
        log = self.log()
        self.assertIn("selftest: answer applied\n", log)
        self.assertIn("selftest ICE: connected\n", log)
        # Well past the two-second file: it loops.
        while self.browser.value(DECODED) < 24 * 3:
            self.assertLess(time.monotonic(), deadline + 10, self.log())
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
