"""The sidecar's diagnostic modes that talk to a Cast device, run as real processes against the fake Cast
device on 127.0.0.1:8009. Port 8009 is fixed, so the test re-runs itself in a network namespace of its own,
where it also makes a LAN interface (10.78.0.1, with the default route on it) for the HLS test's playlist."""
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HELPER = os.environ.get("QUILLORA_CAST_HELPER_BIN", "")
DEVICE = os.environ.get("FAKE_CAST_DEVICE_SERVER_BIN", "")
LAN_IP = "10.78.0.1"
OTHER_IP = "10.78.0.3"  # another machine's address on that LAN, for what the HLS server must refuse
NS_MARK = "QUILLORA_DIAG_NETNS"
UNREACHABLE = "unable to connect to chromecast at '127.0.0.1:8009': "


def isolate():
    if os.environ.get(NS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "link", "add", "eth9", "type", "veth", "peer", "name", "eth9p"], check=True)
        subprocess.run(["ip", "addr", "add", LAN_IP + "/24", "dev", "eth9"], check=True)
        subprocess.run(["ip", "addr", "add", OTHER_IP + "/24", "dev", "eth9"], check=True)
        for dev in ("eth9", "eth9p"):
            subprocess.run(["ip", "link", "set", dev, "up"], check=True)
        subprocess.run(["ip", "route", "add", "default", "via", "10.78.0.254", "dev", "eth9"], check=True)
        return
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "-rn"]
    os.execvpe(unshare[0], unshare + [sys.executable] + sys.argv, dict(os.environ, **{NS_MARK: "1"}))


class Device:
    """fake_cast_device_server with a script; every message it receives, parsed."""

    def __init__(self, script="launch", address="127.0.0.1"):
        self.proc = subprocess.Popen([DEVICE, "--script", script, "--listen", address + ":8009"],
                                     stdout=subprocess.PIPE, text=True)
        first = json.loads(self.proc.stdout.readline())
        assert first["listening"] == address + ":8009", first
        self.messages = []
        self.arrived = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            m = json.loads(line)
            self.messages.append(m)
            self.arrived.put(m)

    def wait_type(self, t, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            m = self.arrived.get(timeout=max(0.01, deadline - time.monotonic()))
            if isinstance(m["payload"], dict) and m["payload"].get("type") == t:
                return m

    def of_type(self, t):
        return [m for m in self.messages if isinstance(m["payload"], dict) and m["payload"].get("type") == t]

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


def run(*args, timeout=60):
    """The helper in one mode: (exit status, stdout, stderr, seconds taken)."""
    t0 = time.monotonic()
    p = subprocess.run([HELPER, *args], capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr, time.monotonic() - t0


def make_clip(path, seconds):
    """Test picture at 24 fps, a key frame every second and no B-frames, as an Annex-B elementary stream."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24",
                    "-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast", "-g", "24", "-keyint_min", "24",
                    "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", path], check=True)


@unittest.skipUnless(HELPER and DEVICE, "needs the helper and the fake device")
class CastModes(unittest.TestCase):
    def setUp(self):
        self.device = None

    def tearDown(self):
        if self.device:
            self.device.close()

    def with_device(self, script="launch"):
        self.device = Device(script)
        return self.device

    def test_castprobe_with_nothing_listening_fails_to_connect_at_once(self):
        rc, out, _, took = run("--castprobe", "127.0.0.1")
        self.assertEqual(rc, 1)
        self.assertEqual(len(out.splitlines()), 1, out)
        self.assertTrue(out.startswith("FAIL connect: " + UNREACHABLE), out)
        self.assertLess(took, 3)

    def test_castprobe_launches_and_then_stops_its_application(self):
        d = self.with_device()
        rc, out, err, _ = run("--castprobe", "127.0.0.1", "--appid", "ABCD1234")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "PASS: launched ABCD1234 \u2192 transportId=transport-1 sessionId=session-1\n")
        self.assertIn("[probe] connected, launching ABCD1234\n", err)
        self.assertEqual([m["payload"]["appId"] for m in d.of_type("LAUNCH")], ["ABCD1234"])
        self.assertEqual([m["payload"].get("sessionId") for m in d.of_type("STOP")], ["session-1"])

    def test_castprobe_reports_a_launch_that_never_comes(self):
        self.with_device("refuse")
        rc, out, err, took = run("--castprobe", "127.0.0.1")
        self.assertEqual((rc, out), (1, "FAIL launch: cast LAUNCH timed out\n"))
        self.assertIn("[cast] LAUNCH_ERROR from sink: ", err)
        self.assertGreaterEqual(took, 10)

    def test_castload_loads_the_url_on_the_default_media_receiver(self):
        d = self.with_device()
        url = "http://%s:8080/movie.m3u8" % LAN_IP
        rc, out, err, took = run("--castload", "127.0.0.1", "--url", url, "--streamtype", "LIVE")
        self.assertEqual((rc, out), (0, ""), err)
        self.assertIn("[probe] launched, LOADing %s\n" % url, err)
        self.assertEqual([m["payload"]["appId"] for m in d.of_type("LAUNCH")], ["CC1AD845"])
        (load,) = d.of_type("LOAD")
        self.assertEqual(load["dst"], "transport-1")
        self.assertEqual(load["ns"], "urn:x-cast:com.google.cast.media")
        self.assertEqual(load["payload"]["media"], {"contentId": url, "streamType": "LIVE",
                                                    "contentType": "application/x-mpegurl",
                                                    "metadata": {"metadataType": 0, "title": "Quillora test"}})
        self.assertGreaterEqual(took, 12)
        self.assertEqual(len(d.of_type("STOP")), 1)

    def test_caststatus_names_what_the_device_runs(self):
        cases = [
            ("launch", "running app: <none \u2014 idle>\n"),
            ("busy", "running app: OTHERAPP(Ready) \n"),
            ("no-status", "no status\n"),
            (None, "no status\n"),
        ]
        for script, want in cases:
            with self.subTest(script=script):
                d = self.with_device(script) if script else None
                rc, out, err, _ = run("--caststatus", "127.0.0.1")
                self.assertEqual((rc, out), (0, want), err)
                if d:
                    (get,) = d.of_type("GET_STATUS")
                    self.assertEqual((get["dst"], get["payload"]), ("receiver-0", {"type": "GET_STATUS", "requestId": 1}))
                    self.assertEqual(d.messages[0]["payload"], {"type": "CONNECT"})
                    self.device.close()
                    self.device = None

    def test_caststop_stops_whatever_runs(self):
        d = self.with_device("busy")
        rc, out, err, _ = run("--caststop", "127.0.0.1")
        self.assertEqual((rc, out), (0, "STOP sent\n"), err)
        (stop,) = d.of_type("STOP")
        self.assertEqual((stop["dst"], stop["ns"]), ("receiver-0", "urn:x-cast:com.google.cast.receiver"))
        self.assertEqual(stop["payload"], {"type": "STOP", "requestId": 1})
        # The device really left the other application: a status query now finds it idle.
        self.assertEqual(run("--caststatus", "127.0.0.1")[1], "running app: <none \u2014 idle>\n")

    def test_caststop_with_nothing_listening_says_so_and_succeeds(self):
        rc, out, err, _ = run("--caststop", "127.0.0.1")
        self.assertEqual((rc, out), (0, ""))
        self.assertTrue(err.startswith("connect: " + UNREACHABLE), err)
        self.assertEqual(len(err.splitlines()), 1, err)


def first_video_nal_types(ts):
    """The NAL unit types of the first video PES packet (PID 256) of a transport stream segment."""
    pes = b""
    for i in range(0, len(ts) - 187, 188):
        p = ts[i:i + 188]
        if ((p[1] & 0x1F) << 8 | p[2]) != 256:
            continue
        if p[1] & 0x40 and pes:
            break
        body = 4 + (1 + p[4] if p[3] & 0x20 else 0)
        pes += p[body:] if p[3] & 0x10 else b""
    es = pes[9 + pes[8]:]
    return [es[m + 3] & 0x1F for m in range(len(es) - 3) if es[m:m + 3] == b"\x00\x00\x01"]


@unittest.skipUnless(HELPER and DEVICE and shutil.which("ffmpeg") and shutil.which("ffprobe"),
                     "needs the helper, the fake device and ffmpeg")
class HLSTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quillora-hlstest-")
        self.clip = os.path.join(self.work, "clip.h264")
        make_clip(self.clip, 6)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def ffprobe_frames(self, path):
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                              "frame=key_frame", "-of", "json", path], capture_output=True, text=True, check=True)
        return [f["key_frame"] for f in json.loads(out.stdout)["frames"]]

    def test_the_device_is_loaded_with_a_playlist_it_can_fetch_and_decode(self):
        # The device on the LAN, so that its fetches come from the address the sidecar reached it at.
        d = Device(address=LAN_IP)
        try:
            p = subprocess.Popen([HELPER, "--hlstest", LAN_IP, "--file", self.clip], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            load = d.wait_type("LOAD", timeout=30)
            media = load["payload"]["media"]
            self.assertEqual((media["contentType"], media["streamType"], media["metadata"]["title"]),
                             ("application/vnd.apple.mpegurl", "LIVE", "Quillora HLS"))
            url = media["contentId"]
            m = re.fullmatch(r"http://%s:(\d+)/([A-Za-z0-9_-]{22})/live\.m3u8" % re.escape(LAN_IP), url)
            self.assertTrue(m, url)
            port, token = int(m.group(1)), m.group(2)

            # The device's fetch: the playlist, then its segments; the window was ready before the LOAD.
            playlist = urllib.request.urlopen(url, timeout=5).read().decode()
            names = [l for l in playlist.splitlines() if l.endswith(".ts")]
            self.assertGreaterEqual(len(names), 2, playlist)
            self.assertEqual(names[:2], ["seg0.ts", "seg1.ts"])
            # 24 ticks of 41,666 us fall just short of the 2 s a segment needs, so the second key frame cuts.
            self.assertIn("#EXTINF:3.000,\nseg1.ts", playlist)
            # A segment after the first starts with the parameter sets its key frame needs (a receiver may join the
            # window there), and all of its frames decode.
            seg = os.path.join(self.work, "seg1.ts")
            data = urllib.request.urlopen(url.replace("live.m3u8", "seg1.ts"), timeout=5).read()
            with open(seg, "wb") as f:
                f.write(data)
            self.assertEqual(first_video_nal_types(data), [9, 7, 8, 5])
            frames = self.ffprobe_frames(seg)
            self.assertEqual(len(frames), 72)
            self.assertEqual(frames[0], 1)
            # Served only on the address the playlist names, and there to the device alone: another
            # machine's connection is closed before it is read.
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=2)
            # The reset can meet the other machine at its connect, its send or its read.
            other, got = None, b""
            try:
                other = socket.create_connection((LAN_IP, port), timeout=2, source_address=(OTHER_IP, 0))
                other.sendall(b"GET /%s/seg1.ts HTTP/1.1\r\nHost: x\r\n\r\n" % token.encode())
                got = other.recv(65536)
            except (ConnectionResetError, BrokenPipeError):
                pass
            finally:
                if other is not None:
                    other.close()
            self.assertEqual(got, b"")

            _, err = p.communicate(timeout=40)
            self.assertEqual(p.returncode, 0, err)
            self.assertIn("[hls] serving on %s:%d\n" % (LAN_IP, port), err)
            self.assertIn("[hls] refused a connection from %s: not the Cast device\n" % OTHER_IP, err)
            self.assertNotIn(token, err)
            self.assertEqual(len([m for m in d.of_type("GET_STATUS") if m["ns"].endswith(".media")]), 6)
            self.assertEqual(err.count("[media] "), 7)  # the LOAD's answer and six statuses
            self.assertEqual([m["payload"].get("sessionId") for m in d.of_type("STOP")], ["session-1"])
        finally:
            if p.poll() is None:
                p.kill()
            d.close()

    def test_without_a_device_it_fails_to_connect(self):
        rc, out, err, _ = run("--hlstest", "127.0.0.1", "--file", self.clip)
        self.assertEqual(rc, 1, err)
        self.assertTrue(out.startswith("FAIL connect: " + UNREACHABLE), out)
        self.assertIn("[hls] serving on %s:" % LAN_IP, err)


if __name__ == "__main__":
    isolate()
    unittest.main()
