"""A direct cast end to end: the simulated phone casts to a Cast device (the fake device of the tests, on
another machine joined by a 10.x veth pair) through the real host and its real sidecar. The device launches
the receiver application, which headless Chromium plays on the device's machine: the screen drawn on the
host's Xvfb must show in the decoded picture and follow it, and a tone played into the host's PulseAudio null
sink must arrive. A device that refuses the receiver application gets the HLS fallback instead: the Default
Media Receiver and a LOAD of a playlist whose segments it can fetch and decode."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
import cast_device  # noqa: E402
from phone import paired_phone  # noqa: E402
from test_audio import Pulse  # noqa: E402
from test_screen_view import x  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser"))
from chromium import Chromium  # noqa: E402

# A device as discovery would list it; discovery does not run here, so the phone gives its address too.
DEVICE_ID = "4f1c0d2e9a7b4c35b1e0a9d87c6f5e21"
BLUE, RED = (0x33, 0x66, 0xCC), (0xCC, 0x33, 0x33)


def start_cast(phone, rid="r1"):
    phone.send({"t": "cast.start", "rid": rid, "audio": True, "quality": "auto",
                "target": {"id": DEVICE_ID, "type": "cast", "addr": browser_lan.PEER_IP,
                           "port": cast_device.CAST_PORT}})


def wait_status(phone, state, timeout):
    deadline = time.monotonic() + timeout
    while True:
        m = phone.recv("cast.status", timeout=max(0.1, deadline - time.monotonic()))
        if m.get("state") == state:
            return m


def close_to(c, ref, tol=40):
    return c is not None and max(abs(a - b) for a, b in zip(c, ref)) < tol


def on_receiver(t):
    return lambda m: m["ns"] == "urn:x-cast:com.google.cast.receiver" and m["payload"].get("type") == t


@unittest.skipUnless(shutil.which("chromium") and shutil.which("node") and shutil.which("ffprobe"),
                     "needs chromium, node and ffprobe")
class DirectCast(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = browser_lan.Lan()
        # A LAN with a router, as at home: the sidecar finds its playlist address by asking for the route out.
        subprocess.run(["ip", "route", "add", "default", "via", browser_lan.PEER_IP, "dev", "eth7"], check=True)
        cls.pulse = Pulse()
        cls.browser = Chromium(("ip", "netns", "exec", cls.lan.ns))

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.pulse.stop()
        cls.lan.close()

    def setUp(self):
        self.device = None
        self.host = hostproc.Host(env={"PULSE_SERVER": self.pulse.env["PULSE_SERVER"]})
        try:
            self.host.wait_listening()
            self.phone = paired_phone(self.host)
        except Exception:
            self.host.stop()
            raise
        self.display = self.host.xvfb.display

    def tearDown(self):
        self.host_log = self.host.log()
        self.phone.close()
        self.host.stop()
        if self.device:
            self.device.stop()

    def run(self, result=None):
        # What the host and its sidecar said, beside a failure: the only view into a cast that went wrong.
        before = len(result.errors) + len(result.failures) if result else 0
        out = super().run(result)
        if result and (len(result.errors) + len(result.failures) > before or os.environ.get("QUILLORA_SHOW_LOGS")):
            print(getattr(self, "host_log", "")[-3000:])
            print(cast_device.cast_log()[-5000:])
        return out

    def test_the_device_shows_the_screen_and_plays_the_sound(self):
        self.device = cast_device.CastDevice(self.lan)
        app = cast_device.ReceiverApp(self.browser, self.device)
        x(self.display, "xsetroot", "-solid", "#3366cc")
        x(self.display, "xdotool", "mousemove", "5", "5")
        start_cast(self.phone)
        ready = self.phone.recv("cast.ready", timeout=15)
        self.assertEqual(ready["rid"], "r1")
        self.assertEqual(ready["stream"], {"kind": "webrtc", "sigChannel": "cast.sig"})

        # The sidecar launches the build's receiver application and sends it the whole offer with this
        # cast's token; the phone has nothing to relay.
        launch = self.device.wait(on_receiver("LAUNCH"))
        self.assertRegex(launch["payload"]["appId"], r"^[0-9A-F]{8}$")
        self.assertNotEqual(launch["payload"]["appId"], cast_device.DEFAULT_MEDIA_RECEIVER)
        offer = app.answer(timeout=20)
        self.assertEqual(offer["payload"]["token"], ready["token"])
        self.assertTrue(offer["payload"]["computer"])
        self.assertIn("a=candidate:", offer["payload"]["data"]["sdp"])
        self.assertIn(" %s " % browser_lan.HOST_IP, offer["payload"]["data"]["sdp"])
        wait_status(self.phone, "casting", timeout=20)
        self.pulse.play_tone()

        # The picture: the screen as it is, then as it changes.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not close_to(app.shown(), BLUE):
            time.sleep(0.1)
        self.assertTrue(close_to(app.shown(), BLUE), (app.shown(), app.stats()))
        x(self.display, "xsetroot", "-solid", "#cc3333")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not close_to(app.shown(), RED):
            time.sleep(0.1)
        self.assertTrue(close_to(app.shown(), RED), app.shown())
        video = app.stats()["video"]
        self.assertGreater(video["framesDecoded"], 0)
        self.assertEqual((video["frameWidth"], video["frameHeight"]), (1920, 1080))

        # The sound: Opus samples that carry the tone, not silence.
        deadline = time.monotonic() + 10
        audio = {}
        while time.monotonic() < deadline:
            audio = app.stats().get("audio", {})
            if audio.get("totalSamplesReceived", 0) > 48000 and audio.get("audioLevel", 0) > 0.05:
                break
            time.sleep(0.2)
        self.assertGreater(audio.get("totalSamplesReceived", 0), 48000, audio)
        self.assertGreater(audio.get("audioLevel", 0), 0.05, audio)
        self.assertFalse([m for m in self.phone.skipped if m.get("t") == "cast.sig"])

        # The phone stops the cast: the device is told to end the application that was launched for it.
        self.phone.send({"t": "cast.stop", "sid": ready["sid"]})
        self.assertEqual(wait_status(self.phone, "stopped", timeout=10)["reason"], "user")
        stop = self.device.wait(on_receiver("STOP"), timeout=10)
        self.assertEqual(stop["payload"].get("sessionId"), "session-1")

    def test_a_sidecar_that_is_killed_stops_the_cast_as_failed(self):
        self.device = cast_device.CastDevice(self.lan)
        cast_device.ReceiverApp(self.browser, self.device)
        start_cast(self.phone)
        ready = self.phone.recv("cast.ready", timeout=15)
        self.device.wait(on_receiver("LAUNCH"))
        with open("/proc/%d/task/%d/children" % (self.host.proc.pid, self.host.proc.pid)) as f:
            children = [int(c) for c in f.read().split()]
        helpers = [c for c in children if os.path.basename(os.readlink("/proc/%d/exe" % c)) == "quillora-cast-helper"]
        self.assertEqual(len(helpers), 1, children)
        os.kill(helpers[0], 9)
        stopped = wait_status(self.phone, "stopped", timeout=10)
        self.assertEqual((stopped["sid"], stopped["reason"]), (ready["sid"], "failed"))
        self.assertIn("cast sidecar exited (signal 9)", self.host.log())

    def test_a_device_refusing_the_receiver_application_gets_the_hls_fallback(self):
        self.device = cast_device.CastDevice(self.lan, script="refuse-first")
        x(self.display, "xsetroot", "-solid", "#3366cc")
        start_cast(self.phone)
        first = self.phone.recv("cast.ready", timeout=15)
        launch = self.device.wait(on_receiver("LAUNCH"))
        self.assertNotEqual(launch["payload"]["appId"], cast_device.DEFAULT_MEDIA_RECEIVER)

        # The receiver application never comes up: the cast stops, then starts again as HLS for the same
        # request, with a new session and token.
        wait_status(self.phone, "stopped", timeout=20)
        again = self.phone.recv("cast.ready", timeout=10)
        self.assertEqual(again["rid"], "r1")
        self.assertNotEqual(again["sid"], first["sid"])
        self.assertNotEqual(again["token"], first["token"])
        self.device.wait(lambda m: on_receiver("LAUNCH")(m) and
                         m["payload"]["appId"] == cast_device.DEFAULT_MEDIA_RECEIVER, timeout=10)
        wait_status(self.phone, "casting", timeout=20)
        self.pulse.play_tone()

        load = self.device.wait(lambda m: m["payload"].get("type") == "LOAD", timeout=40)
        self.assertEqual(load["ns"], "urn:x-cast:com.google.cast.media")
        media = load["payload"]["media"]
        self.assertEqual(media["contentType"], "application/vnd.apple.mpegurl")
        self.assertEqual(media["streamType"], "LIVE")
        url = media["contentId"]
        m = re.fullmatch(r"http://%s:(\d+)/([A-Za-z0-9_-]{22})/live\.m3u8" % re.escape(browser_lan.HOST_IP), url)
        self.assertTrue(m, url)
        port, token = int(m.group(1)), m.group(2)

        # What the device fetches from its own machine: the playlist, and segments that decode to the
        # screen's picture and the sound.
        status, headers, playlist = cast_device.fetch(self.lan, url)
        self.assertEqual(status, "HTTP/1.1 200 OK", playlist)
        self.assertEqual(headers.get("access-control-allow-origin"), "*")
        segments = [l for l in playlist.decode().splitlines() if l and not l.startswith("#")]
        self.assertGreaterEqual(len(segments), 2, playlist)
        for name in segments[:2]:
            status, _, ts = cast_device.fetch(self.lan, url.replace("live.m3u8", name))
            self.assertEqual(status, "HTTP/1.1 200 OK")
            probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                    "stream=codec_name,width,height,nb_read_frames", "-of", "json", "-"],
                                   input=ts, capture_output=True, check=True)
            streams = {s["codec_name"]: s for s in json.loads(probe.stdout)["streams"]}
            self.assertIn("h264", streams, probe.stdout)
            self.assertIn("aac", streams, probe.stdout)
            self.assertGreater(int(streams["h264"]["nb_read_frames"]), 0)
            self.assertGreater(int(streams["aac"]["nb_read_frames"]), 0)
            self.assertEqual((streams["h264"]["width"], streams["h264"]["height"]), (1920, 1080))

        # The device's own machine without this cast's token, or with another: nothing of the stream.
        other = token[:-1] + ("A" if token[-1] != "A" else "B")
        base = "http://%s:%d/" % (browser_lan.HOST_IP, port)
        for path in ("live.m3u8", segments[0], other + "/live.m3u8", other + "/" + segments[0]):
            status, headers, body = cast_device.fetch(self.lan, base + path)
            self.assertEqual(status, "HTTP/1.1 404 Not Found", path)
            self.assertNotIn(b"#EXT", body)
            self.assertNotEqual(headers.get("content-type"), "video/mp2t")

        # Someone else on the network, even with the whole address: the connection is closed at once, before
        # a byte of it is read.
        outsider = browser_lan.Outsider()
        try:
            for request in (b"", b"GET /%s/live.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n" % token.encode()):
                t0 = time.monotonic()
                # The reset can meet the outsider at its connect, its send or its read.
                s = None
                try:
                    s = outsider.connect(port, timeout=5)
                    if request:
                        s.sendall(request)
                    got = s.recv(65536)
                except (ConnectionResetError, BrokenPipeError):
                    got = b""
                finally:
                    if s is not None:
                        s.close()
                self.assertEqual(got, b"")
                self.assertLess(time.monotonic() - t0, 2)
        finally:
            outsider.close()
        self.assertIn("[hls] refused a connection from %s: not the Cast device" % browser_lan.OUTSIDER_IP,
                      cast_device.cast_log())
        self.assertNotIn(token, cast_device.cast_log())
        self.assertNotIn(token, self.host.log())


if __name__ == "__main__":
    unittest.main()
