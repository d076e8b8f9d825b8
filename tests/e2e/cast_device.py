"""A Cast device on the far side of a browser_lan.Lan for the direct cast's end-to-end test and bench: the fake
device (fake_cast_device_server in its bridge mode) listens on the peer machine's address, and the receiver
application it launches is played by headless Chromium on that same machine. The sidecar's offer, read off the
device's message log, goes into the page; the page's answer and candidates go back to the sidecar on the
application's namespace, the way the product's receiver application sends them."""
import json
import os
import queue
import re
import subprocess
import threading
import time

import browser_lan
import hostproc

CAST_PORT = 8009
DEFAULT_MEDIA_RECEIVER = "CC1AD845"
STANDARD_NAMESPACES = ("urn:x-cast:com.google.cast.tp.heartbeat", "urn:x-cast:com.google.cast.tp.connection",
                       "urn:x-cast:com.google.cast.receiver", "urn:x-cast:com.google.cast.media")


def cast_log():
    """The sidecar's standard error, which the host appends to its cast log (in the caller's own /tmp)."""
    try:
        with open("/tmp/quillora-cast.log", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def fetch(machine, url):
    """A media receiver's fetch of url from machine (a browser_lan.Lan): (status line, headers, body)."""
    m = re.fullmatch(r"http://%s:(\d+)(/.*)" % re.escape(browser_lan.HOST_IP), url)
    if not m:
        raise ValueError("not an address of the host: %r" % url)
    return machine.http(int(m.group(1)), m.group(2), extra=b"Connection: close\r\n")


def device_binary():
    b = os.environ.get("QUILLORA_FAKE_CAST_DEVICE")
    if b:
        return b
    build = os.path.dirname(os.path.dirname(hostproc.host_binary()))
    return os.path.join(build, "tests", "cast_helper", "fake_cast_device_server")


class CastDevice:
    """The fake device on the peer machine; every message it receives is kept in arrival order."""

    def __init__(self, lan, script="launch"):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lan.ns, device_binary(), "--listen", "%s:%d" % (browser_lan.PEER_IP, CAST_PORT),
             "--script", script, "--bridge"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = json.loads(self.proc.stdout.readline() or "{}")
        if "listening" not in first:
            raise RuntimeError("the fake Cast device did not start")
        self.messages = []
        self._cv = threading.Condition()
        self._offers = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            m = json.loads(line)
            m["_at"] = time.monotonic()
            p = m["payload"]
            if m["ns"] not in STANDARD_NAMESPACES and isinstance(p, dict) and p.get("kind") == "offer":
                self._offers.put(m)
            with self._cv:
                self.messages.append(m)
                self._cv.notify_all()

    def wait(self, pred, timeout=15):
        """The first message for which pred holds, waiting for it when none has come yet."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                hit = next((m for m in self.messages if pred(m)), None)
                if hit:
                    return hit
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("the Cast device never got such a message; it got %s" % self._summary())
                self._cv.wait(left)

    def of_type(self, t):
        with self._cv:
            return [m for m in self.messages if isinstance(m["payload"], dict) and m["payload"].get("type") == t]

    def _summary(self):
        """What came so far, short: (namespace's last word, type or kind); the caller holds the lock."""
        out = []
        for m in self.messages:
            p = m["payload"] if isinstance(m["payload"], dict) else {}
            out.append((m["ns"].rsplit(".", 1)[-1], p.get("type") or p.get("kind")))
        return out

    def next_offer(self, timeout):
        return self._offers.get(timeout=timeout)

    def send_custom(self, ns, payload):
        """From the launched application to the sidecar."""
        self.proc.stdin.write(json.dumps({"ns": ns, "payload": payload}) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)  # the device is gone: its log ends
        self.proc.stdin.close()
        self.proc.stdout.close()


def peer_page(ontrack, more=""):
    """A page's one peer connection, which receives whatever the offer sends and collects its own candidates
    in q.cands; `ontrack` (a function's source) takes each track, `more` adds to the page."""
    return ("""(() => {
  window.q = {cands: [], tracks: []};
  const pc = new RTCPeerConnection({});
  window.pc = pc;
  pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) q.cands.push(e.candidate.toJSON()); };
  pc.ontrack = """ + ontrack + """;
""" + more + """  return true; })()""")


# The receiver application's page: a video element showing what arrives, and a canvas to read the shown
# picture's pixels.
PAGE = peer_page(ontrack="""(e) => {
    q.tracks.push(e.track.kind);
    // The sound plays out unmuted (headless, nobody hears it): only then does the page measure its level.
    const v = document.createElement(e.track.kind === 'video' ? 'video' : 'audio');
    if (e.track.kind === 'video') v.id = 'video';
    v.autoplay = true; v.muted = e.track.kind === 'video'; v.srcObject = new MediaStream([e.track]);
    document.body.appendChild(v);
  }""", more="""  const c = document.createElement('canvas'); c.width = 1; c.height = 1;
  const g = c.getContext('2d', {willReadFrequently: true});
  // The shown picture's colour a quarter in from the top left, away from the pointer.
  window.pixelAt = (v) => {
    g.drawImage(v, v.videoWidth >> 2, v.videoHeight >> 2, 1, 1, 0, 0, 1, 1);
    return Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3));
  };
""")
ANSWER = """(async () => {
  await pc.setRemoteDescription(%s);
  await pc.setLocalDescription(await pc.createAnswer());
  return pc.localDescription.toJSON(); })()"""
STATS = """(async () => {
  const o = {};
  (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp') o[s.kind] = s; });
  return o; })()"""
SHOWN = """(() => { const v = document.getElementById('video');
  return v && v.videoWidth ? pixelAt(v) : null; })()"""


class ReceiverApp:
    """Chromium playing the receiver application the device launched."""

    def __init__(self, browser, device):
        self.browser, self.device = browser, device
        self.browser.do(op="goto", url="about:blank")
        self.browser.value(PAGE)
        self.offer = None

    def answer(self, timeout=30):
        """Answers the first offer the sidecar sends, then hands over the page's candidates, as the real
        application does; returns the offer's message."""
        m = self.device.next_offer(timeout)
        self.offer = m
        p = m["payload"]
        answer = self.browser.value(ANSWER % json.dumps(p["data"]))
        reply = {"kind": "answer", "data": answer}
        if "token" in p:
            reply["token"] = p["token"]
        self.device.send_custom(m["ns"], reply)
        self.answered_at = time.monotonic()
        # The page's own candidates, as they are gathered; the sidecar also finds the page by its checks.
        deadline, sent = time.monotonic() + 2, 0
        while time.monotonic() < deadline:
            cands = self.browser.value("q.cands")
            for c in cands[sent:]:
                ice = {"kind": "ice", "data": c}
                if "token" in p:
                    ice["token"] = p["token"]
                self.device.send_custom(m["ns"], ice)
            sent = len(cands)
            if self.browser.value("pc.iceGatheringState") == "complete":
                break
            time.sleep(0.1)
        return m

    def stats(self):
        return self.browser.value(STATS)

    def shown(self):
        """The colour of the picture shown now, none before the first frame."""
        return self.browser.value(SHOWN)
