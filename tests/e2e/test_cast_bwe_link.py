"""The sidecar's bandwidth estimate on a real bottleneck: the real quillora-cast-helper streams H.264 to headless
Chromium (which answers with transport-wide feedback) across a veth pair whose sending side is shaped by a token
bucket, so that sending faster than the link shows as a growing queue. The video's bitrate follows the sidecar's
"bwe" events as the direct cast's does (at least 1.5 Mbit/s, at most the quality's 12 Mbit/s ceiling, from the
next frame on): a ladder of libx264 encodings of busy content, switched at whatever frame the event finds. The
picture after a switch between key frames decodes against the other rung's references; only its size matters here. The queueing delay is the rise of a 10 Hz UDP echo's
round trip over its minimum, measured across the same shaped link.

Only an estimator that reads the feedback passes: the estimate starts at 4 Mbit/s and must climb to the 8 Mbit/s
link, drop under a 3 Mbit/s one within seconds, and climb back. What each run reached is kept in FIGURES, for
bench/bench_cast_bwe_link.py, which repeats the run; beside the marks, what the step down cost (the delay and
the probes lost in the 5 s after it) and how many retransmissions the sidecar sent and held back."""
import concurrent.futures
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
import test_webrtc_sender as sender_rig  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser"))
from chromium import Chromium  # noqa: E402

FPS = 30
GOP = 60  # a key frame every 2 s, as the direct cast makes them
FLOOR, CEILING = 1_500_000, 12_000_000
RUNGS = [1_500_000, 2_000_000, 2_500_000, 3_000_000, 3_500_000, 4_000_000, 4_500_000, 5_000_000, 5_500_000,
         6_000_000, 6_500_000, 7_000_000, 7_500_000, 8_000_000, 9_000_000, 10_000_000, 12_000_000]
DEV = "eth7"  # the sidecar's side of the LAN: its egress is the bottleneck
ECHO_PORT = 9
FIGURES = []  # one dict per run: what it reached and when (s after its stage began)


def encode_rung(workdir, bps):
    """Two seconds of busy picture (moving test pattern under fresh noise each frame) at one bitrate, with the
    encoder's per-second bound as the direct cast sets it (max rate = bitrate, buffer = 0.4 x bitrate)."""
    path = os.path.join(workdir, "rung%d.h264" % bps)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc2=size=960x540:rate=%d,noise=alls=30:allf=t" % FPS, "-t", "2",
                    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high",
                    "-b:v", str(bps), "-maxrate", str(bps), "-bufsize", str(bps * 4 // 10), "-g", str(GOP),
                    "-keyint_min", str(GOP), "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-threads", "2",
                    "-x264-params", "aud=1", "-f", "h264", path], check=True)
    with open(path, "rb") as f:
        data = f.read()
    starts = [i for i in range(len(data) - 4) if data[i:i + 5] == b"\x00\x00\x00\x01\x09"]
    aus = [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
    assert len(aus) % GOP == 0, (bps, len(aus))
    return aus


def tc(op, rate):
    subprocess.run(["tc", "qdisc", op, "dev", DEV, "root", "tbf", "rate", rate, "burst", "32kbit", "latency",
                    "400ms"], check=True)


class Echo:
    """A UDP echo on the browser's machine and a 10 Hz prober on the sidecar's: each probe's round trip, taken
    through the shaped queue on the way out and back over the idle reverse direction."""

    def __init__(self, lan):
        with lan.peer():
            self.server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.server.bind((browser_lan.PEER_IP, ECHO_PORT))
        self.client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.client.bind((browser_lan.HOST_IP, 0))
        self.client.settimeout(0.1)
        self.samples = []  # (sent at, round trip in s)
        self.running = True
        threading.Thread(target=self._serve, daemon=True).start()
        threading.Thread(target=self._probe, daemon=True).start()

    def _serve(self):
        self.server.settimeout(0.2)
        while self.running:
            try:
                data, addr = self.server.recvfrom(64)
            except socket.timeout:
                continue
            self.server.sendto(data, addr)

    def _probe(self):
        n = 0
        while self.running:
            sent = time.monotonic()
            self.client.sendto(struct.pack(">Id", n, sent), (browser_lan.PEER_IP, ECHO_PORT))
            deadline = sent + 0.5
            while time.monotonic() < deadline:
                try:
                    data = self.client.recv(64)
                except socket.timeout:
                    continue
                k, t = struct.unpack(">Id", data)
                if k == n:
                    self.samples.append((t, time.monotonic() - t))
                    break
            n += 1
            time.sleep(max(0, sent + 0.1 - time.monotonic()))

    def queueing_ms(self, since, until):
        """The rise of each round trip in [since, until) over the least seen so far, in ms; a lost probe (over
        0.5 s: the queue's 400 ms limit and more) counts as 500 ms."""
        base = min(r for _, r in self.samples)
        sent = [t for t, _ in self.samples if since <= t < until]
        got = [(r - base) * 1000 for t, r in self.samples if since <= t < until]
        expected = int((until - since) * 10)
        return sorted(got + [500.0] * max(0, expected - len(sent) - 1))

    def close(self):
        self.running = False


@unittest.skipUnless(shutil.which("chromium") and shutil.which("node") and shutil.which("ffmpeg") and
                     shutil.which("tc"), "needs chromium, node, ffmpeg and tc")
class ShapedLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quillora-bwe-")
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            cls.ladder = dict(zip(RUNGS, pool.map(lambda b: encode_rung(cls.work, b), RUNGS)))
        cls.lan = browser_lan.Lan()
        tc("add", "8mbit")
        cls.browser = Chromium(("ip", "netns", "exec", cls.lan.ns))

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.lan.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        tc("change", "8mbit")  # whatever rate a run before this one left behind
        self.sidecars = []
        self.stop_media = threading.Event()
        self.browser.do(op="goto", url="about:blank")
        self.assertTrue(self.browser.value(sender_rig.PAGE))

    def tearDown(self):
        self.stop_media.set()
        for s in self.sidecars:
            s.stop()
            if os.environ.get("QUILLORA_SHOW_LOGS"):
                print(s.log()[-4000:])

    def feed(self, s):
        """Video at 30 fps, its bitrate following the latest "bwe" clamped to [floor, ceiling]: from the next
        frame on, the feed takes the highest rung at or under that. Returns the bitrates the feed used."""
        m = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        m.connect(s.sock)
        used = []

        def run():
            start, i, rung, seen = time.monotonic(), 0, 4_000_000, 0
            used.append((start, rung))
            while not self.stop_media.is_set():
                bwe = [e["bps"] for e in s.seen if e["t"] == "bwe"]
                if len(bwe) > seen:
                    seen = len(bwe)
                    rung = max(r for r in RUNGS if r <= min(CEILING, max(FLOOR, bwe[-1])))
                    used.append((time.monotonic(), rung))
                clip = self.ladder[rung]
                try:
                    m.sendall(sender_rig.frame(1, i * 1_000_000 // FPS, clip[i % len(clip)]))
                except OSError:
                    return
                i += 1
                time.sleep(max(0, start + i / FPS - time.monotonic()))
            m.close()

        threading.Thread(target=run, daemon=True).start()
        return used

    def wait_bwe(self, s, since, within, ok):
        """The first "bwe" after `since` that `ok` accepts, within `within` s of it; fails with the figures seen."""
        deadline = since + within
        while time.monotonic() < deadline + 0.3:
            for e in s.seen:
                if e["t"] == "bwe" and since < e["_at"] <= deadline and ok(e["bps"]):
                    return e
            try:
                s.next({"bwe", "error"}, timeout=0.3)
            except queue.Empty:
                pass
        seen = [(round(e["_at"] - since, 1), e["bps"]) for e in s.seen if e["t"] == "bwe" and e["_at"] > since]
        self.fail("no acceptable estimate within %.0f s; (s after, bps): %s" % (within, seen))

    def test_the_estimate_follows_the_link_rate(self):
        s = sender_rig.Sidecar(self.work, "shaped")
        self.sidecars.append(s)
        s.send({"t": "start", "token": "tk", "fps": FPS, "audio": False, "computer": "desk"})
        sender_rig.WebRTCSender.negotiate(self, s)
        echo = Echo(self.lan)
        self.addCleanup(echo.close)
        used = self.feed(s)
        started = time.monotonic()
        link = 8_000_000
        figures = {}
        FIGURES.append(figures)
        self.addCleanup(lambda: figures.update(bwe=[(round(e["_at"] - started, 1), e["bps"]) for e in s.seen
                                                   if e["t"] == "bwe" and e["_at"] >= started]))
        # The sidecar's closing count of retransmissions sent and held back (it has stopped by then).
        self.addCleanup(lambda: figures.update(rtx=[line for line in s.log().splitlines() if "retransmissions" in line]))

        reached = self.wait_bwe(s, started, 15, lambda bps: 0.7 * link <= bps <= link)
        figures["reached_s"] = round(reached["_at"] - started, 1)
        # No standing queue at that rate: the delay over the next few seconds, bar the odd key frame.
        time.sleep(max(0, reached["_at"] + 4 - time.monotonic()))
        delay = echo.queueing_ms(reached["_at"], time.monotonic())
        print("queueing delay around %.1f s (ms, sorted): %s" % (reached["_at"] - started, [round(d) for d in delay]),
              file=sys.stderr)
        figures["delay_p90_ms"] = round(delay[len(delay) * 9 // 10])
        self.assertGreater(len(delay), 30)  # a prober that stalled proves nothing
        self.assertLess(delay[len(delay) * 9 // 10], 100, delay)

        tc("change", "3mbit")
        stepped = time.monotonic()
        figures["down_s"] = round(self.wait_bwe(s, stepped, 3, lambda bps: bps < 3_300_000)["_at"] - stepped, 1)

        time.sleep(max(0, stepped + 5 - time.monotonic()))
        # What the step cost: the queue's delay and the probes it lost (counted as 500 ms) while the sender
        # caught up with the slower link, retransmissions included.
        after = echo.queueing_ms(stepped, time.monotonic())
        figures["down_delay_p50_ms"] = round(after[len(after) // 2])
        figures["down_delay_p90_ms"] = round(after[len(after) * 9 // 10])
        figures["down_probes_lost"] = after.count(500.0)
        tc("change", "8mbit")
        back = time.monotonic()
        figures["back_s"] = round(self.wait_bwe(s, back, 20, lambda bps: 0.7 * link <= bps <= link)["_at"] - back, 1)
        errors = [e for e in s.seen if e["t"] == "error"]
        self.assertFalse(errors)
        print("bwe (s from first frame, bps):", [(round(e["_at"] - started, 1), e["bps"]) for e in s.seen
                                                if e["t"] == "bwe" and e["_at"] >= started], file=sys.stderr)
        print("video bitrate (s from first frame, bps):", [(round(t - started, 1), r) for t, r in used],
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
