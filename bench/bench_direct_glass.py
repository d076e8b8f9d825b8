#!/usr/bin/env python3
"""Glass to glass through the whole direct cast, in one run on one private Xvfb 1920x1080 display: the real
host casts, as the simulated phone asks it to, to the fake Cast device of the tests on another machine (a
network namespace joined by a 10.x veth pair), whose receiver application headless Chromium plays there; the
host's real sidecar sends the screen over WebRTC. This script changes the X screen at known times on its
monotonic clock; the page looks at every decoded video frame as it is handed to the compositor
(requestVideoFrameCallback), reads a pixel of it and notes when it shows the new colour. The page's clock is
tied to this one by the round trip of the quickest of many readings. Latency from the change (the X server
has done it) to the first decoded frame that shows it: median and p90; beside it, when the last packet of
that frame had arrived (capture, encoding, the sidecar and the network: the rest is the browser's jitter
buffer and decoding); and when it left the decoder (that arrival plus the frame's processing time), so
a hold after decoding shows apart from the path before it. Before that, where the time from the phone's
`cast.start` to the first decoded frame went ("startup_ms"), step by step as the phone, the Cast device and the
page saw it; the page's own step (the offer's answer) is named apart. The receiver says "ready" as the real
application does, and the host's GStreamer registry is kept between runs as a user's is between casts. With sound (a tone into a PulseAudio null sink) the receiver holds the picture back to
play it in step with the sound; "silent" casts without it, to show the picture's own path. With sound the
null sink plays silence and a short tone burst at each change; when each burst reached the sink is read back
off its monitor, and the page notes the onset of each burst in the received track (a ScriptProcessor on it,
the time the samples were handed to the page) and adds the mean wait of the receiver's audio device: the
sound's latency from the sink to the page, and its offset from the picture's (positive: the sound comes after
the picture) as median and p90, and how often the sidecar moved the sound's time line forward.
Needs root (namespaces), chromium and node. Prints one JSON object.
    bench/bench_direct_glass.py [build-dir] [changes] [silent]"""
import json
import os
import math
import re
import struct
import subprocess
import sys
import threading
import time
import types

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
changes = int(sys.argv[2]) if len(sys.argv) > 2 else 60
sound = not (len(sys.argv) > 3 and sys.argv[3] == "silent")
here = os.path.dirname(os.path.abspath(__file__))
e2e = os.path.join(here, "..", "tests", "e2e")
sys.path[:0] = [here, e2e, os.path.join(e2e, "browser")]
os.environ.setdefault("QUILLORA_HOST_BIN", os.path.join(build, "QuilloraHost", "QuilloraHost"))
os.environ.setdefault("QUILLORA_FAKE_CAST_DEVICE", os.path.join(build, "tests", "cast_helper",
                                                                "fake_cast_device_server"))

import hostproc  # noqa: E402

hostproc.isolate()  # its own network and /tmp: a host of its own on 50808 and the LAN below

import browser_lan  # noqa: E402
import cast_device  # noqa: E402
import xvfb_display  # noqa: E402
from chromium import Chromium  # noqa: E402
from glass_screen import Screen, page_clock_offset, paint_changes, percentile  # noqa: E402
from phone import paired_phone  # noqa: E402
from test_audio import Pulse  # noqa: E402

RATE = 48000
BURST_HZ, BURST_AMP, BURST_MS = 1000, 12000, 60
# A burst starts on the first loud sample after this much quiet (the bursts are 0.6 s or more apart).
QUIET_SAMPLES = RATE // 5

# On every video frame the compositor is handed, the colour class (one bit per channel) a quarter in from
# the top left, with when it was handed over and when its last packet arrived (page clock, ms).
SAMPLER = """(() => {
  const v = document.getElementById('video');
  const seen = window.glassSeen = [];
  function onFrame(now, meta) {
    const d = pixelAt(v);
    seen.push([(d[0] > 127 ? 4 : 0) | (d[1] > 127 ? 2 : 0) | (d[2] > 127 ? 1 : 0), meta.presentationTime,
               meta.receiveTime === undefined ? null : meta.receiveTime,
               meta.processingDuration === undefined ? null : meta.processingDuration]);
    v.requestVideoFrameCallback(onFrame);
  }
  v.requestVideoFrameCallback(onFrame);
  return true; })()"""
# When the page's peer connection reached ICE connected and its first video frame was handed to the
# compositor (page clock, ms).
STARTUP = """(() => {
  window.startup = {};
  pc.addEventListener('iceconnectionstatechange', () => {
    if (!startup.ice && ['connected', 'completed'].includes(pc.iceConnectionState)) startup.ice = performance.now();
  });
  pc.addEventListener('track', (e) => {
    const v = document.getElementById('video');
    if (e.track.kind === 'video' && v) v.requestVideoFrameCallback(() => { startup.frame = performance.now(); });
  });
  return true; })()"""


# On every block of the received sound the page's WebAudio graph is handed, the onsets of the bursts, each
# as when the block was handed over less the samples after the onset (page clock, ms).
AUDIO_SAMPLER = """(() => {
  const r = pc.getReceivers().find((x) => x.track && x.track.kind === 'audio');
  if (!r) return false;
  const ctx = window.burstCtx = new AudioContext({sampleRate: %d});
  const src = ctx.createMediaStreamSource(new MediaStream([r.track]));
  const proc = window.burstProc = ctx.createScriptProcessor(256, 1, 1);
  const heard = window.burstHeard = [];
  let quiet = 0;
  proc.onaudioprocess = (e) => {
    const now = performance.now();
    const x = e.inputBuffer.getChannelData(0);
    for (let i = 0; i < x.length; i++) {
      if (Math.abs(x[i]) < %f) { quiet++; continue; }
      if (quiet >= %d) heard.push(now - (x.length - i) * 1000 / ctx.sampleRate);
      quiet = 0;
    }
  };
  src.connect(proc);
  proc.connect(ctx.destination);
  return true; })()""" % (RATE, BURST_AMP / 32768 / 4, QUIET_SAMPLES)


# The sound's way out of the receiver's audio device (how long its samples waited there).
PLAYOUT = """(async () => {
  let o = null;
  (await pc.getStats()).forEach((s) => { if (s.type === 'media-playout') o = s; });
  return o; })()"""


class Bursts:
    """A live sound line into the null sink: silence, and a short tone burst from the next 10 ms block on each
    time burst() is called. When each burst really reached the sink is read back off the sink's monitor (the
    player's own buffering is not known closely enough), on this script's clock."""

    BLOCK = RATE // 100

    def __init__(self, pulse):
        self.player = subprocess.Popen(["pacat", "--playback", "--device=test", "--format=s16le", "--rate=%d" % RATE,
                                        "--channels=1", "--raw", "--latency-msec=10"], stdin=subprocess.PIPE,
                                       env=pulse.env, stderr=subprocess.DEVNULL)
        self.recorder = subprocess.Popen(["parec", "--device=test.monitor", "--format=s16le", "--rate=%d" % RATE,
                                          "--channels=1", "--raw", "--latency-msec=5"], stdout=subprocess.PIPE,
                                         env=pulse.env, stderr=subprocess.DEVNULL)
        self._want = threading.Event()
        self._done = threading.Event()
        self._onset_samples = []
        self._base = None  # this script's time of the monitor's sample 0, from the quickest block
        self._threads = [threading.Thread(target=f, daemon=True) for f in (self._play, self._record)]
        for t in self._threads:
            t.start()

    def burst(self):
        self._want.set()

    def _play(self):
        n = RATE * BURST_MS // 1000
        tone = struct.pack("<%dh" % n, *(int(BURST_AMP * math.sin(2 * math.pi * BURST_HZ * i / RATE))
                                         for i in range(n)))
        silence, pending = bytes(self.BLOCK * 2), b""
        t0, k = time.monotonic(), 0
        while not self._done.is_set():
            # Real time, 20 ms ahead: the player's buffer stays short, so a burst goes out soon after its call.
            wait = t0 + k * self.BLOCK / RATE - 0.02 - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if self._want.is_set():
                self._want.clear()
                pending = tone
            block, pending = pending[:len(silence)], pending[len(silence):]
            try:
                self.player.stdin.write(block + silence[len(block):])
                self.player.stdin.flush()
            except (BrokenPipeError, ValueError):
                return
            k += 1

    def _record(self):
        fd, total, quiet, loud = self.recorder.stdout.fileno(), 0, 0, BURST_AMP // 4
        rest = b""
        while not self._done.is_set():
            data = os.read(fd, 4096)
            at = time.monotonic()
            if not data:
                return
            data, rest = rest + data, b""
            if len(data) % 2:
                data, rest = data[:-1], data[-1:]
            x = struct.unpack("<%dh" % (len(data) // 2), data)
            for i, v in enumerate(x):
                if -loud < v < loud:
                    quiet += 1
                    continue
                if quiet >= QUIET_SAMPLES:
                    self._onset_samples.append(total + i)
                quiet = 0
            total += len(x)
            base = at - total / RATE
            if self._base is None or base < self._base:
                self._base = base

    def onsets(self):
        """When each burst reached the sink, this script's clock."""
        return [self._base + j / RATE for j in self._onset_samples]

    def stop(self):
        self._done.set()
        for p in (self.player, self.recorder):
            p.kill()
            p.wait()


def receiver_namespace():
    """The namespace the sidecar was built to signal on (QUILLORA_RECEIVER_NAMESPACE in the build's cache)."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return re.search(r"^QUILLORA_RECEIVER_NAMESPACE:STRING=(.*)$", f.read(), re.M).group(1)


def say_ready(device):
    """As the receiver application does once it is up: "ready" as soon as the sender has connected to it
    (its second CONNECT, the first being the platform's). Without it the sidecar offers after 2 s."""
    try:
        device.wait(lambda m: len([x for x in device.messages if isinstance(x["payload"], dict) and
                                   x["payload"].get("type") == "CONNECT"]) >= 2, timeout=30)
    except TimeoutError:
        return
    device.send_custom(receiver_namespace(), {"kind": "ready"})


def startup_steps(t, device, app, page, offset):
    """The steps from cast.start (at t["start"], this script's clock) to the first decoded frame, in ms."""
    first = min(m["_at"] for m in device.messages)
    launch = next(m["_at"] for m in device.messages
                  if isinstance(m["payload"], dict) and m["payload"].get("type") == "LAUNCH")
    ice = page["ice"] / 1000.0 + offset
    frame = page["frame"] / 1000.0 + offset
    marks = [("host_ready", t["start"], t["ready"]),  # the host: encoder, sidecar started, cast.ready sent
             ("sidecar_to_device", t["start"], first),  # sidecar start, peer connection, gathering, TLS
             ("device_launch", first, launch),  # connect, the device's status, LAUNCH
             ("launch_to_offer", launch, app.offer["_at"]),  # launched, the receiver said "ready", offered
             ("answer_by_page", app.offer["_at"], app.answered_at),  # the page and this script: not the sender's
             ("ice", app.answered_at, ice),
             ("connected_to_phone", ice, t["casting"]),  # the sidecar's report through the host
             ("first_frame", t["casting"], frame),  # capture starts, first key frame, sent, decoded
             ("total", t["start"], frame)]
    return {name: round((b - a) * 1000, 1) for name, a, b in marks}


def sound_figures(painted, shown, sink, heard):
    """The sound's latency from the sink to the page for each change's burst, and its offset from the picture's
    latency for the same change (ms, positive: the sound comes later)."""
    audio, av = [], []
    for i, (_, t) in enumerate(painted):
        until = painted[i + 1][1] if i + 1 < len(painted) else float("inf")
        s = next((x for x in sink if t - 0.005 <= x < until), None)
        if s is None:
            continue
        h = next((x for x in heard if s - 0.005 <= x < s + (until - t)), None)
        if h is None:
            continue
        audio.append((h - s) * 1000)
        if shown[i] is not None:
            av.append((h - s) * 1000 - shown[i])
    return audio, av


def spread(out, key, values):
    """key_median and key_p90 of the values, when there are any."""
    if values:
        out[key + "_median"] = round(percentile(values, 0.5), 1)
        out[key + "_p90"] = round(percentile(values, 0.9), 1)


def measure(browser, app, screen, bursts):
    browser.value(SAMPLER)
    listening = bursts is not None and browser.value(AUDIO_SAMPLER)
    offset0, rtt0 = page_clock_offset(browser)
    painted = paint_changes(screen, changes, bursts.burst if listening else None)
    time.sleep(1)  # the last burst's way to the page
    offset1, rtt1 = page_clock_offset(browser)
    seen = browser.value("window.glassSeen")
    all_stats = app.stats()
    stats = all_stats.get("video", {})
    offset = (offset0 + offset1) / 2
    lat, arrived, decoded, missed, shown = [], [], [], 0, []
    for i, (key, t) in enumerate(painted):
        until = painted[i + 1][1] if i + 1 < len(painted) else float("inf")
        hit = next((s for s in seen if s[0] == key and t - 0.002 <= s[1] / 1000.0 + offset < until), None)
        shown.append(None if hit is None else (hit[1] / 1000.0 + offset - t) * 1000)
        if hit is None:
            missed += 1
            continue
        lat.append((hit[1] / 1000.0 + offset - t) * 1000)
        if hit[2] is not None:
            arrived.append((hit[2] / 1000.0 + offset - t) * 1000)
            if hit[3] is not None:  # seconds; the frame left the decoder, before any hold for the sound
                decoded.append((hit[2] / 1000.0 + hit[3] + offset - t) * 1000)
    out = {"glass_ms_median": round(percentile(lat, 0.5), 1), "glass_ms_p90": round(percentile(lat, 0.9), 1),
           "glass_ms_min": round(min(lat), 1), "glass_ms_max": round(max(lat), 1), "glass_changes": len(painted),
           "glass_missed": missed, "clock_tie_rtt_ms": round(max(rtt0, rtt1) * 1000, 2),
           "clock_drift_ms": round((offset1 - offset0) * 1000, 2), "frames_received": stats.get("framesReceived"),
           "frames_decoded": stats.get("framesDecoded"), "frames_dropped": stats.get("framesDropped"),
           "freezes": stats.get("freezeCount"), "nacks": stats.get("nackCount"), "plis": stats.get("pliCount")}
    if stats.get("jitterBufferEmittedCount"):
        out["jitter_buffer_ms_mean"] = round(stats["jitterBufferDelay"] / stats["jitterBufferEmittedCount"] * 1000, 1)
    spread(out, "received_ms", arrived)
    spread(out, "decoded_ms", decoded)
    for name in ("jitterBufferTargetDelay", "jitterBufferMinimumDelay"):
        if stats.get("jitterBufferEmittedCount") and stats.get(name) is not None:
            out["video_%s_ms_mean" % name] = round(stats[name] / stats["jitterBufferEmittedCount"] * 1000, 1)
    a = all_stats.get("audio", {})
    if a.get("jitterBufferEmittedCount"):
        out["audio_jitter_buffer_ms_mean"] = round(a["jitterBufferDelay"] / a["jitterBufferEmittedCount"] * 1000, 1)
        if a.get("jitterBufferTargetDelay") is not None:
            out["audio_jitter_buffer_target_ms_mean"] = round(
                a["jitterBufferTargetDelay"] / a["jitterBufferEmittedCount"] * 1000, 1)
        out["audio_concealed_samples"] = a.get("concealedSamples")
    playout = browser.value(PLAYOUT)
    device_s = 0.0
    if playout and playout.get("totalSamplesCount"):
        device_s = playout["totalPlayoutDelay"] / playout["totalSamplesCount"]
        out["audio_playout_delay_ms_mean"] = round(device_s * 1000, 1)
    if listening:
        heard = [x / 1000.0 + offset + device_s for x in browser.value("window.burstHeard")]
        audio, av = sound_figures(painted, shown, bursts.onsets(), heard)
        out["bursts_heard"] = len(audio)
        spread(out, "audio_ms", audio)
        spread(out, "av_offset_ms", av)
        if av:
            out["av_offset_ms_p10"] = round(percentile(av, 0.1), 1)
            out["av_offset_abs_ms_p90"] = round(percentile([abs(x) for x in av], 0.9), 1)
    return out


def main():
    xvfb, display = xvfb_display.start()
    lan = browser_lan.Lan()
    subprocess.run(["ip", "route", "add", "default", "via", browser_lan.PEER_IP, "dev", "eth7"], check=True)
    pulse = Pulse()
    host = device = browser = bursts = None
    # A user's GStreamer registry is cached after the first cast; a fresh one for each run (the host's home
    # is new) would add its scan, seconds, to every sidecar start.
    registry = os.path.join(build, "gst-registry.bin")
    subprocess.run(["gst-inspect-1.0", "webrtcbin"], env=dict(os.environ, GST_REGISTRY=registry),
                   stdout=subprocess.DEVNULL, check=True)
    try:
        host = hostproc.Host(display=False, env={"DISPLAY": display, "QT_QPA_PLATFORM": "xcb",
                                                 "QT_QUICK_BACKEND": "software", "GST_REGISTRY": registry,
                                                 "PULSE_SERVER": pulse.env["PULSE_SERVER"]})
        host.xvfb = types.SimpleNamespace(display=display, stop=lambda: None)  # the bench's own display
        host.wait_listening()
        phone = paired_phone(host)
        screen = Screen(display)
        screen.fill(0x808080)
        device = cast_device.CastDevice(lan)
        threading.Thread(target=say_ready, args=(device,), daemon=True).start()
        browser = Chromium(("ip", "netns", "exec", lan.ns))
        app = cast_device.ReceiverApp(browser, device)
        browser.value(STARTUP)
        if sound:
            bursts = Bursts(pulse)
        t = {"start": time.monotonic()}
        phone.send({"t": "cast.start", "rid": "b1", "audio": sound, "quality": "auto",
                    "target": {"id": "bench-tv", "type": "cast", "addr": browser_lan.PEER_IP,
                               "port": cast_device.CAST_PORT}})
        phone.recv("cast.ready", timeout=15)
        t["ready"] = time.monotonic()
        app.answer(timeout=30)
        deadline = time.monotonic() + 30
        while True:
            m = phone.recv("cast.status", timeout=max(0.1, deadline - time.monotonic()))
            if m.get("state") == "casting":
                t["casting"] = time.monotonic()
                break
        browser.wait("(() => { const v = document.getElementById('video'); return v && v.videoWidth > 0; })()",
                     timeout=20000)
        browser.wait("startup.frame !== undefined", timeout=20000)
        startup = startup_steps(t, device, app, browser.value("startup"), page_clock_offset(browser)[0])
        time.sleep(2)  # past the first key frame and the estimator's first steps
        result = measure(browser, app, screen, bursts)
        result["startup_ms"] = startup
        if sound:
            result["audio_reanchors"] = cast_device.cast_log().count("[cast] audio re-anchored")
        result["sound"] = sound
        result["load_average_1min"] = os.getloadavg()[0]
        result["cpus"] = os.cpu_count()
        print(json.dumps(result))
    finally:
        if browser:
            browser.close()
        if host:
            host.stop()
        if device:
            device.stop()
        if bursts:
            bursts.stop()
        pulse.stop()
        lan.close()
        xvfb.kill()
        xvfb.wait()


main()
