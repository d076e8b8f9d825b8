"""The sidecar's WebRTC sender against a real browser: this test plays the host (control lines, event lines,
media frames on the socket) and relays the offer, answer and candidates between the real quillora-cast-helper
and headless Chromium on another machine (a network namespace joined by a 10.x veth pair). Chromium must
decode the H.264 it sends and receive its Opus sound, also when the path loses packets and when the browser
refuses retransmissions; no candidate may name anything but the private LAN address."""
import json
import math
import os
import queue
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest.mock import ANY

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
import cast_device  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser"))
from chromium import Chromium  # noqa: E402

FPS = 30
PAGE = cast_device.peer_page(ontrack="""(e) => {
    q.tracks.push([e.track.kind, e.track.id, e.streams.map((s) => s.id)]);
    const el = document.createElement(e.track.kind === 'video' ? 'video' : 'audio');
    el.autoplay = true; el.muted = true; el.srcObject = e.streams[0];
    document.body.appendChild(el);
  }""")
# Removes the retransmission payload from the answer, as a receiver without RTX support answers.
ANSWER = """(async () => {
  await pc.setRemoteDescription(%s);
  let a = await pc.createAnswer();
  if (%s) {
    const rtx = [...a.sdp.matchAll(/a=rtpmap:(\\d+) rtx\\//g)].map((m) => m[1]);
    let sdp = a.sdp.split('\\r\\n').filter((l) => !rtx.some((p) => l.startsWith('a=rtpmap:' + p + ' ') ||
                                                              l.startsWith('a=fmtp:' + p + ' ') ||
                                                              l.startsWith('a=rtcp-fb:' + p + ' ')));
    sdp = sdp.map((l) => l.startsWith('m=video') ? l.split(' ').filter((f) => !rtx.includes(f)).join(' ') : l);
    a = {type: 'answer', sdp: sdp.join('\\r\\n')};
  }
  await pc.setLocalDescription(a);
  return pc.localDescription.toJSON(); })()"""
STATS = """(async () => {
  const o = {};
  (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp') o[s.kind] = s; });
  return o; })()"""


def helper_binary():
    return os.path.join(os.path.dirname(hostproc.host_binary()), "quillora-cast-helper")


def make_clip(path):
    """Four seconds of moving test picture as H.264 High profile, one access unit per frame, split at the
    access unit delimiters."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=%d" % FPS,
                    "-t", "4", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "high",
                    "-g", str(FPS), "-pix_fmt", "yuv420p", "-x264-params", "aud=1", "-f", "h264", path], check=True)
    data = open(path, "rb").read()
    starts = [i for i in range(len(data) - 4) if data[i:i + 5] == b"\x00\x00\x00\x01\x09"]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def tone_chunk(n_samples, phase):
    out = bytearray()
    for i in range(n_samples):
        v = int(8000 * math.sin(2 * math.pi * 440 * (phase + i) / 48000))
        out += struct.pack("<hh", v, v)
    return bytes(out)


def frame(kind, pts, payload):
    return struct.pack(">IBQ", 9 + len(payload), kind, pts) + payload


class Sidecar:
    """The real sidecar with its events collected; standard error goes to a private log as the host's does."""

    def __init__(self, workdir, name):
        self.sock = os.path.join(workdir, name + ".sock")
        self.log_path = os.path.join(workdir, name + ".log")
        log = os.open(self.log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        self.proc = subprocess.Popen([helper_binary(), "--media-socket", self.sock], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=log)
        os.close(log)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            ev["_at"] = time.monotonic()
            self.seen.append(ev)
            self.events.put(ev)

    def send(self, msg):
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()

    def next(self, t=None, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            ev = self.events.get(timeout=max(0.01, deadline - time.monotonic()))
            if t is None or ev["t"] in t:
                return ev

    def log(self):
        return open(self.log_path, errors="replace").read()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send({"t": "stop"})
                self.proc.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class LossyPath:
    """A UDP forwarder standing between the browser and the sidecar's one candidate, which drops every nth
    video RTP packet on its way to the browser (retransmissions travel on their own payload type)."""

    def __init__(self, target, nth):
        self.target, self.nth = target, nth
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind((browser_lan.HOST_IP, 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind((browser_lan.HOST_IP, 0))
        self.port = self.front.getsockname()[1]
        self.peer = None
        self.video = self.dropped = 0
        self.running = True
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while self.running:
            ready, _, _ = select.select([self.front, self.back], [], [], 0.2)
            for s in ready:
                data, addr = s.recvfrom(65536)
                if s is self.front:
                    self.peer = addr
                    self.back.sendto(data, self.target)
                elif self.peer:
                    if len(data) > 12 and data[0] >> 6 == 2 and data[1] & 0x7F == 102:
                        self.video += 1
                        if self.video % self.nth == 0:
                            self.dropped += 1
                            continue
                    self.front.sendto(data, self.peer)

    def close(self):
        self.running = False


@unittest.skipUnless(shutil.which("chromium") and shutil.which("node") and shutil.which("ffmpeg"),
                     "needs chromium, node and ffmpeg")
class WebRTCSender(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = browser_lan.Lan()
        # Addresses a candidate must never name, on an interface of the sidecar's machine.
        subprocess.run(["ip", "link", "add", "eth8", "type", "veth", "peer", "name", "eth8p"], check=True)
        for a in ["100.64.1.1/24", "169.254.7.7/16", "172.32.0.1/24", "192.0.2.9/24"]:
            subprocess.run(["ip", "addr", "add", a, "dev", "eth8"], check=True)
        subprocess.run(["ip", "link", "set", "eth8", "up"], check=True)
        cls.work = tempfile.mkdtemp(prefix="quillora-webrtc-")
        cls.clip = make_clip(os.path.join(cls.work, "clip.h264"))
        cls.browser = Chromium(("ip", "netns", "exec", cls.lan.ns))

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        subprocess.run(["ip", "link", "del", "eth8"], stderr=subprocess.DEVNULL)
        cls.lan.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.sidecars = []
        self.stop_media = threading.Event()
        self.browser.do(op="goto", url="about:blank")
        self.assertTrue(self.browser.value(PAGE))

    def tearDown(self):
        self.stop_media.set()
        for s in self.sidecars:
            s.stop()
            if os.environ.get("QUILLORA_SHOW_LOGS"):
                print(s.log()[-4000:])

    def start(self, name, **start):
        s = Sidecar(self.work, name)
        self.sidecars.append(s)
        s.started = time.monotonic()
        s.send(dict({"t": "start", "token": "tk", "fps": FPS, "audio": True, "computer": "desk"}, **start))
        return s

    def negotiate(self, s, strip_rtx=False, relay_candidate=lambda c: c, relay_browser=True):
        """Offer to the page, its answer back, and the candidates both ways until the sidecar is connected."""
        offer = s.next({"offer", "error"})
        self.assertEqual(offer["t"], "offer", offer)
        data = offer["data"]
        if not relay_browser:
            # Candidates already in the offer would let the browser go round the path the test puts in between.
            data = dict(data, sdp="".join(l for l in data["sdp"].splitlines(True) if not l.startswith("a=candidate:")))
        answer = self.browser.value(ANSWER % (json.dumps(data), "true" if strip_rtx else "false"))
        s.send({"t": "answer", "data": answer})
        sent = 0
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                ev = s.next({"ice", "state", "error"}, timeout=0.2)
            except queue.Empty:
                ev = None
            if ev and ev["t"] == "error":
                self.fail(ev)
            if ev and ev["t"] == "ice":
                c = relay_candidate(ev["data"])
                if c:
                    self.browser.value("pc.addIceCandidate(%s).then(() => true)" % json.dumps(c))
            if ev and ev["t"] == "state" and ev["ice"] == "connected":
                return offer, answer
            if relay_browser:
                cands = self.browser.value("q.cands")
                for c in cands[sent:]:
                    s.send({"t": "ice", "data": c})
                sent = len(cands)
        self.fail("no connection; events %s" % s.seen)

    def feed(self, s):
        """Connects the media socket as the host does and writes video at 30 fps with its sound, in a thread;
        returns when the first access unit has gone out."""
        m = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        m.connect(s.sock)
        first = threading.Event()

        def run():
            start, i, samples = time.monotonic(), 0, 0
            while not self.stop_media.is_set():
                pts = i * 1_000_000 // FPS
                try:
                    m.sendall(frame(1, pts, self.clip[i % len(self.clip)]))
                    first.set()
                    due = (i + 1) * 48000 // FPS
                    if due - samples >= 960:
                        n = (due - samples) // 960 * 960
                        m.sendall(frame(2, 0, tone_chunk(n, samples)))
                        samples += n
                except OSError:
                    return
                i += 1
                time.sleep(max(0, start + i / FPS - time.monotonic()))
            m.close()

        threading.Thread(target=run, daemon=True).start()
        self.assertTrue(first.wait(5))
        return time.monotonic()

    def stats(self):
        return self.browser.value(STATS)

    def wait_decoding(self, since, within):
        deadline = since + within
        while time.monotonic() < deadline:
            v = self.stats().get("video")
            if v and v.get("framesDecoded", 0) > 0:
                return v
            time.sleep(0.1)
        self.fail("no frame decoded within %.0f s of the first access unit: %s" % (within, self.stats()))

    def test_chromium_decodes_the_video_and_receives_the_sound(self):
        s = self.start("plain")
        offer, _ = self.negotiate(s)
        # Every candidate names the LAN address; the other interface's addresses (shared, link-local, outside
        # 172.16/12, documentation) and loopback never appear.
        cands = [e["data"] for e in s.seen if e["t"] == "ice"]
        self.assertTrue(cands)
        for c in cands:
            self.assertEqual(c["candidate"].split()[4], browser_lan.HOST_IP, c)
            self.assertIn(" udp ", c["candidate"].lower())
            self.assertIsNotNone(c["sdpMid"])
            self.assertLess(c["sdpMLineIndex"], offer["data"]["sdp"].count("\nm="))
        for line in offer["data"]["sdp"].split("\r\n"):
            if line.startswith("a=candidate:"):
                self.assertEqual(line.split()[4], browser_lan.HOST_IP)

        connected_at = next(e["_at"] for e in s.seen if e["t"] == "state" and e["ice"] == "connected")
        first_au = self.feed(s)
        ready = s.next({"ready"}, timeout=5)
        self.assertGreater(ready["_at"], connected_at)
        video = self.wait_decoding(first_au, 5)
        self.assertGreater(video["frameWidth"], 0)

        # The tracks and the stream carry the ids the offer names.
        tracks = self.browser.value("q.tracks")
        self.assertIn(["video", "video", ["quillora"]], tracks)
        self.assertIn(["audio", "audio", ["quillora"]], tracks)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not self.stats().get("audio", {}).get("totalSamplesReceived"):
            time.sleep(0.1)
        audio = self.stats()["audio"]
        self.assertGreater(audio["totalSamplesReceived"], 0, audio)
        self.assertIn("[cast] first audio frame from host (", s.log())
        self.assertIn("[cast] opus packets sent: 1\n", s.log())
        # The offer went to the private log, between its markers.
        self.assertIn("[cast] OFFER SDP >>>\nv=0", s.log())

        # The bandwidth estimate: every second from the start, beginning near 4 Mbit/s.
        while len([e for e in s.seen if e["t"] == "bwe"]) < 5:
            s.next({"bwe"}, timeout=3)
        bwe = [e for e in s.seen if e["t"] == "bwe"]
        self.assertLess(bwe[0]["_at"] - s.started, 5)
        self.assertAlmostEqual(bwe[0]["bps"], 4_000_000, delta=400_000)
        gaps = sorted(b["_at"] - a["_at"] for a, b in zip(bwe, bwe[1:]))
        self.assertAlmostEqual(gaps[len(gaps) // 2], 1.0, delta=0.25)
        self.assertTrue(all(isinstance(e["bps"], int) and e["bps"] > 0 for e in bwe))

    def test_frames_keep_decoding_when_the_path_loses_packets(self):
        s = self.start("lossy")
        paths = []

        def through_lossy_path(c):
            # The browser learns only the forwarder's address; the sidecar's replies go back the same way.
            parts = c["candidate"].split()
            path = LossyPath((parts[4], int(parts[5])), nth=25)
            paths.append(path)
            parts[5] = str(path.port)
            return dict(c, candidate=" ".join(parts))

        try:
            self.negotiate(s, relay_candidate=through_lossy_path, relay_browser=False)
            first_au = self.feed(s)
            self.wait_decoding(first_au, 5)
            before = self.stats()["video"]
            time.sleep(5)
            after = self.stats()["video"]
        finally:
            for p in paths:
                p.close()
        self.assertGreater(sum(p.dropped for p in paths), 10)
        self.assertGreater(after["nackCount"], before["nackCount"])
        # Retransmissions repair the losses: the picture goes on at nearly the full rate, without freezing.
        self.assertGreater(after["framesDecoded"] - before["framesDecoded"], 0.8 * 5 * FPS, (before, after))
        self.assertLessEqual(after.get("freezeCount", 0) - before.get("freezeCount", 0), 1)

    def test_a_browser_refusing_retransmissions_still_gets_the_rest(self):
        s = self.start("nortx")
        _, answer = self.negotiate(s, strip_rtx=True)
        self.assertNotIn(" rtx/", answer["sdp"])
        self.assertIn("transport-cc", answer["sdp"])
        first_au = self.feed(s)
        self.wait_decoding(first_au, 5)
        self.assertFalse([e for e in s.seen if e["t"] == "error"])

    def test_with_a_cast_host_no_offer_or_candidate_is_written(self):
        # A device that takes the connection and never answers it: the sidecar signals with the device
        # itself, so nothing goes to the host, and it gives up on it after the dial's time limit.
        device = socket.socket()
        device.bind((browser_lan.HOST_IP, 0))
        device.listen(1)
        self.addCleanup(device.close)
        # legacy without hls: the estimate starts lower.
        s = self.start("hostdriven", castHost=browser_lan.HOST_IP, castPort=device.getsockname()[1],
                       appID="ABCD1234", legacy=True)
        first = s.next({"bwe"}, timeout=6)
        self.assertAlmostEqual(first["bps"], 2_500_000, delta=250_000)
        self.assertEqual(s.next({"reachfail"}, timeout=10), {"msg": "connect", "t": "reachfail", "_at": ANY})
        self.assertEqual(s.proc.wait(timeout=10), 0)
        self.assertEqual([e for e in s.seen if e["t"] in ("offer", "ice", "error")], [])


if __name__ == "__main__":
    unittest.main()
