"""The phone's full screen view of a Wayland desktop, 1080p captured and sent as 720p, on a headless GNOME session
with a 1920x1080 virtual monitor while the observer window animates, side by side in one run with GStreamer's
PipeWire pipeline on the same stream at the same size:
- host CPU per frame (user + system of the whole host process over the frames the phone received) against
  GStreamer doing the host's work: `gst-launch-1.0 pipewiresrc path=<node> ! videoscale method=bilinear !
  video/x-raw,width=1280,height=720 ! videoconvert ! video/x-raw,format=I420 ! jpegenc quality=<q>
  idct-method=ifast ! filesink`, bilinear scaling, 4:2:0 chroma and the fast DCT as the host, at the quality
  whose bytes a frame come nearest the host's (found by short probe runs); its CPU for 300 frames: a run of 360
  less a run of 60, so start-up is not counted;
- latency from the compositor's timestamp of a picture (the PipeWire header meta's pts, CLOCK_MONOTONIC, read by a
  second consumer of the node, build/bench/pipewire_frame_pts) to the simulated phone's receipt of the tv.frame
  line that shows it (the frame number the window paints in its counter cells, read back from the JPEG); beside
  it the compositor's own share, pts to that second consumer's receipt of the buffer.
With `lens` instead the phone's default view (360x480 at zoom 2, following the pointer) on the same changing
screen: its frame rate and CPU per frame with the pointer on the window's frame counter, then with the pointer
in the far corner, where nothing the lens shows changes (no frames should come). Beside each rate, the rate the
window drew at meanwhile (a loaded machine draws fewer than 60 a second).
BENCH_SECONDS (default 10) is the length of each measurement; BENCH_PROFILE=<file> records the host with `perf
record` (software clock) over the full view's measurement.
Usage: QUILLORA_HOST_BIN=build/QuilloraHost/QuilloraHost /usr/bin/python3 bench/bench_wayland_capture.py [build-dir]
[full|lens]"""
import base64
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
from gnome_session import GnomeSession  # noqa: E402
import wayland_host  # noqa: E402
import wayland_observer as obs  # noqa: E402
from bench_util import cpu_seconds, drawn_rate  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
MODE = sys.argv[2] if len(sys.argv) > 2 else "full"
W, H, OUT_W, OUT_H = 1920, 1080, 1280, 720
SECONDS = float(os.environ.get("BENCH_SECONDS", "10"))


def counters(jpegs):
    """The frame number each JPEG shows in the observer's counter cells (one ffmpeg for them all)."""
    scale = OUT_W / W
    y = int((H - obs.COUNTER_ABOVE_BOTTOM + obs.COUNTER_CELL / 2) * scale) // 2 * 2  # 4:2:0 crops at even rows
    xs = [int((obs.COUNTER_X + b * obs.COUNTER_CELL + obs.COUNTER_CELL / 2) * scale) for b in range(obs.COUNTER_BITS)]
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "mjpeg", "-i", "-", "-vf", "crop=%d:2:0:%d" % (OUT_W, y),
                          "-f", "rawvideo", "-pix_fmt", "gray", "-"], input=b"".join(jpegs), capture_output=True,
                         check=True, timeout=120).stdout
    out = []
    for i in range(len(raw) // (2 * OUT_W)):
        row = raw[i * 2 * OUT_W:i * 2 * OUT_W + OUT_W]
        out.append(sum(1 << b for b, x in enumerate(xs) if row[x] > 128))
    return out


def gst_run(session, node, frames, quality, path):
    """The pipeline over `frames` pictures of the node: its CPU seconds and JPEG bytes a frame."""
    argv = ["gst-launch-1.0", "-q", "pipewiresrc", "path=%d" % node, "num-buffers=%d" % frames, "!", "videoscale",
            "method=bilinear", "!", "video/x-raw,width=%d,height=%d" % (OUT_W, OUT_H), "!", "videoconvert", "!",
            "video/x-raw,format=I420", "!", "jpegenc", "quality=%d" % quality, "idct-method=ifast", "!", "filesink",
            "location=" + path]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(argv, env=session.env, check=True, timeout=120, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), os.path.getsize(path) / frames


def gst_quality(session, node, target, path):
    """The JPEG quality (1 to 100, more bytes as it grows) whose bytes a frame come nearest `target`."""
    probed = {}

    def bytes_at(q):
        if q not in probed:
            probed[q] = gst_run(session, node, 30, q, path)[1]
        return probed[q]

    lo, hi = 1, 100  # the largest quality whose frames are no larger than the target
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if bytes_at(mid) <= target:
            lo = mid
        else:
            hi = mid - 1
    return min((q for q in (lo, lo + 1) if q <= 100), key=lambda q: abs(bytes_at(q) - target))


def full_view(session, host, phone, observer, node):
    pts_reader = subprocess.Popen([os.path.join(BUILD, "bench", "pipewire_frame_pts"), str(node),
                                   str(obs.COUNTER_X), str(obs.COUNTER_ABOVE_BOTTOM), str(obs.COUNTER_CELL),
                                   str(obs.COUNTER_BITS)], env=session.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
    phone.send({"t": "tv.sub", "w": OUT_W, "h": OUT_H, "z": 1.0, "f": "full"})
    phone.recv("tv.frame", timeout=10)
    time.sleep(1.0)
    phone.drain("tv.frame", quiet=0.0)
    received = []
    profile = None
    if os.environ.get("BENCH_PROFILE"):
        profile = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-g", "-o",
                                    os.environ["BENCH_PROFILE"], "-p", str(host.proc.pid)],
                                   stdout=subprocess.DEVNULL)
    cpu0, t0 = cpu_seconds(host.proc.pid), time.monotonic()
    while time.monotonic() - t0 < SECONDS:
        f = phone.recv("tv.frame", timeout=5)
        received.append((time.monotonic(), base64.b64decode(f["d"])))
    cpu1, t1 = cpu_seconds(host.proc.pid), time.monotonic()
    if profile:
        profile.send_signal(2)
        profile.wait(30)
    phone.send({"t": "tv.unsub"})
    pts_reader.stdin.close()
    pts, seen, handover = {}, {}, []
    for line in pts_reader.stdout.read().decode().split("\n"):
        if line:
            n, ns, got = line.split()
            if int(n) not in pts:  # a picture the compositor sent again keeps its first time
                pts[int(n)] = int(ns) / 1e9
                seen[int(n)] = int(got) / 1e9
                handover.append((int(got) - int(ns)) / 1e6)
    pts_reader.wait(10)

    host_bytes = statistics.mean(len(j) for _, j in received)
    path = os.path.join(tempfile.mkdtemp(prefix="quillora-bench-"), "gst.jpeg")
    quality = gst_quality(session, node, host_bytes, path)
    (gst_short, _), (gst_long, gst_bytes) = gst_run(session, node, 60, quality, path), gst_run(session, node, 360,
                                                                                             quality, path)
    shutil.rmtree(os.path.dirname(path), ignore_errors=True)

    shown = counters([j for _, j in received])
    lat = sorted((r - pts[n]) * 1000 for (r, _), n in zip(received, shown) if n in pts)
    # Frame by frame, so a frame the compositor handed over late is not counted against the host.
    own = sorted((r - seen[n]) * 1000 for (r, _), n in zip(received, shown) if n in seen)
    host_per_frame = (cpu1 - cpu0) / len(received) * 1000
    gst_per_frame = (gst_long - gst_short) / 300 * 1000
    print("host screen view 1080p->720p: %d frames in %.1f s (%.1f/s; the window drew %.1f/s), %.0f bytes a frame"
          % (len(received), t1 - t0, len(received) / (t1 - t0), drawn_rate(observer, t0, t1), host_bytes))
    print("  CPU per frame: host %.2f ms, gst-launch pipeline %.2f ms at quality %d, %.0f bytes a frame (ratio %.2f); "
          "load average %s" % (host_per_frame, gst_per_frame, quality, gst_bytes, host_per_frame / gst_per_frame,
                               open("/proc/loadavg").read().strip()))
    print("  PipeWire pts -> phone's tv.frame receipt: median %.2f ms, p90 %.2f ms, max %.2f ms (%d of %d "
          "frames matched)" % (statistics.median(lat), lat[int(len(lat) * 0.9) - 1], lat[-1], len(lat),
                               len(received)))
    print("  of which the compositor's hand-over (pts -> a second consumer's receipt): median %.2f ms; "
          "the host's share (that receipt -> the phone's, frame by frame): median %.2f ms, p90 %.2f ms"
          % (statistics.median(handover), statistics.median(own), own[int(len(own) * 0.9) - 1]))


def point_at(phone, x, y):
    """The pointer to (x, y), fractions of the monitor: pointing from a full view puts it there exactly."""
    phone.send({"t": "tv.sub", "w": 320, "h": 180, "z": 1.0, "f": "full"})
    deadline = time.monotonic() + 10
    while True:  # pointing goes into the lens the host published last: the full view's, once it tells it
        state = phone.recv("tv.state", timeout=max(0.1, deadline - time.monotonic()))
        if state["f"] == "full" and abs(state["z"] - 360 / W) < 1e-6:
            break
    phone.send({"t": "tv.point", "x": x, "y": y, "sq": state["sq"]})
    time.sleep(0.3)
    phone.send({"t": "tv.unsub"})
    phone.drain("tv.frame", quiet=0.3)


def lens_rate(host, phone, observer, seconds):
    """Frames and host CPU over `seconds` of the phone's default view following the pointer."""
    phone.send({"t": "tv.sub", "w": 360, "h": 480, "z": 2.0, "f": "cursor"})
    time.sleep(1.0)
    phone.drain("tv.frame", quiet=0.0)
    cpu0, t0 = cpu_seconds(host.proc.pid), time.monotonic()
    n = 0
    while True:
        left = seconds - (time.monotonic() - t0)
        if left <= 0:
            break
        try:
            phone.recv("tv.frame", timeout=left)
            n += 1
        except TimeoutError:
            break
    cpu1, t1 = cpu_seconds(host.proc.pid), time.monotonic()
    phone.send({"t": "tv.unsub"})
    phone.drain("tv.frame", quiet=0.3)
    return n, t1 - t0, (cpu1 - cpu0) * 1000, drawn_rate(observer, t0, t1)


def lens_view(host, phone, observer):
    # The pointer on the low cells of the window's frame counter: some of them change with every picture the
    # window draws (its square flips each frame, but a loaded window skips frames and may show it unchanged).
    point_at(phone, (obs.COUNTER_X + 4 * obs.COUNTER_CELL) / W, (H - obs.COUNTER_ABOVE_BOTTOM) / H)
    n, secs, cpu_ms, drawn = lens_rate(host, phone, observer, SECONDS)
    print("host screen view, lens 360x480 at zoom 2 following the pointer on the frame counter: %d frames in "
          "%.1f s (%.1f/s; the window drew %.1f/s), CPU per frame %.2f ms" % (n, secs, n / secs, drawn,
                                                                              cpu_ms / max(1, n)))
    point_at(phone, 1.0, 0.0)  # the top right corner: the counter and the square are far away
    n, secs, cpu_ms, drawn = lens_rate(host, phone, observer, SECONDS / 2)
    print("  with the pointer in the far corner (only a far part changes): %d frames in %.1f s (the window drew "
          "%.1f/s), host CPU %.1f ms a second" % (n, secs, drawn, cpu_ms / secs))


def main():
    session = GnomeSession(size=(W, H))
    os.environ["XAUTHORITY"] = session.env["XAUTHORITY"]
    host = None
    observer = session.observer(times=True)
    try:
        host = wayland_host.start_host(session)
        phone = wayland_host.pair(session, host, "Bench phone")
        consent = session.answer_consent(allow=True)
        phone.reconnect()
        while not next(i for i in phone.recv("perms", timeout=30)["items"] if i["id"] == "screen")["granted"]:
            pass
        consent.communicate(timeout=30)
        node = int(re.search(r"shares its screen \(stream (\d+)", host.log()).group(1))
        observer.command("animate", "1")
        if MODE == "lens":
            lens_view(host, phone, observer)
        else:
            full_view(session, host, phone, observer, node)
        observer.command("animate", "0")
        phone.close()
    finally:
        observer.close()
        if host:
            host.stop()
        session.stop()


if __name__ == "__main__":
    main()
