"""The phone's full screen view of a wlroots desktop, 1080p copied and sent as 720p JPEG, on a headless sway
session of its own whose output swaymsg sets to 1920x1080, while the observer window fills it and animates; beside
it in the same run `wf-recorder` writing MJPEG at 1280x720 from the same output (its own screen copy with damage,
ffmpeg's scale filter and MJPEG encoder) doing the host's work: bilinear scaling, 4:2:0 chroma, the standard
Huffman tables and a fixed quantiser, the one whose bytes a frame come nearest the host's (found by short probe
runs):
- the host's CPU per frame (user + system of the whole host process, from /proc, over the frames the phone
  received) and its frame rate;
- wf-recorder's CPU per frame and frame rate, over a run of WARM + BENCH_SECONDS less a run of WARM seconds
  (frames counted in its file), so its start-up and the file's close are not counted;
and the ratio of the two CPU figures. Beside each rate, the rate the window drew at meanwhile (a loaded machine
draws fewer than 60 a second). BENCH_SECONDS (default 10) is the length of each measurement.
Usage: QUILLORA_HOST_BIN=build/QuilloraHost/QuilloraHost /usr/bin/python3 bench/bench_wlroots_capture.py"""
import base64
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
from gnome_session import Observer  # noqa: E402
from phone import granted  # noqa: E402
from sway_session import SwaySession  # noqa: E402
import test_wlroots_input  # noqa: E402
import wayland_host  # noqa: E402
from bench_util import cpu_seconds, drawn_rate, nearest_quantiser  # noqa: E402

W, H, OUT_W, OUT_H = 1920, 1080, 1280, 720
SECONDS = float(os.environ.get("BENCH_SECONDS", "10"))
WARM = 2.0


def host_view(host, phone, observer):
    """Frames, seconds, host CPU seconds, mean JPEG bytes and the window's rate over SECONDS of the full view."""
    phone.send({"t": "tv.sub", "w": OUT_W, "h": OUT_H, "z": 1.0, "f": "full"})
    f = phone.recv("tv.frame", timeout=10)
    if (f["w"], f["h"]) != (OUT_W, OUT_H):
        raise RuntimeError("the view is %dx%d" % (f["w"], f["h"]))
    time.sleep(1.0)
    phone.drain("tv.frame", quiet=0.0)
    sizes = []
    cpu0, t0 = cpu_seconds(host.proc.pid), time.monotonic()
    while time.monotonic() - t0 < SECONDS:
        sizes.append(len(base64.b64decode(phone.recv("tv.frame", timeout=5)["d"])))
    cpu1, t1 = cpu_seconds(host.proc.pid), time.monotonic()
    phone.send({"t": "tv.unsub"})
    if not host.wait_log("tv unsubscribed"):
        raise RuntimeError("the view did not end")
    phone.drain("tv.frame", quiet=0.3)
    return len(sizes), t1 - t0, cpu1 - cpu0, statistics.mean(sizes), drawn_rate(observer, t0, t1)


def packets(path):
    """The MJPEG frames in wf-recorder's file, once it is known to hold 1280x720 MJPEG."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                          "stream=codec_name,width,height,nb_read_packets", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    codec, width, height, frames = out.strip().split(",")
    if (codec, int(width), int(height)) != ("mjpeg", OUT_W, OUT_H):
        raise RuntimeError("wf-recorder wrote %s at %sx%s" % (codec, width, height))
    return int(frames)


def recorder(session, output, seconds, path, observer, q):
    """wf-recorder on `output` for `seconds` at quantiser q, ended as Ctrl+C would: its frames, seconds, CPU
    seconds (its own, every thread), the window's rate meanwhile and the file's bytes a frame."""
    # The pixel format asked of the filter (wf-recorder's own choice for MJPEG is 4:4:4); the quantiser fixed
    # by its bounds (the encoder takes no quality from wf-recorder's frames).
    argv = ["wf-recorder", "-o", output, "-c", "mjpeg", "-F",
            "scale=%d:%d:flags=bilinear,format=yuvj420p" % (OUT_W, OUT_H), "-p", "huffman=default", "-p",
            "qmin=%d" % q, "-p", "qmax=%d" % q, "-f", path]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=session.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    err = p.communicate(timeout=30)[1]
    t1 = time.monotonic()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if p.returncode != 0 or not os.path.exists(path):
        raise RuntimeError("wf-recorder failed (%s): %s" % (p.returncode, err.decode(errors="replace")[-2000:]))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    frames = packets(path)
    return frames, t1 - t0, cpu, drawn_rate(observer, t0, t1), os.path.getsize(path) / max(1, frames)


def main():
    session = SwaySession()
    host = observer = None
    files = tempfile.mkdtemp(prefix="quillora-bench-")
    try:
        output = session.outputs()[0]["name"]
        session.msg("output", output, "mode", "%dx%d" % (W, H))
        mode = session.outputs()[0]["current_mode"]
        if (mode["width"], mode["height"]) != (W, H):
            raise RuntimeError("the output is %dx%d" % (mode["width"], mode["height"]))
        host = test_wlroots_input.start_host(session)
        phone = wayland_host.pair(session, host, "Bench phone")
        # Mapped once the host's windows are gone, so that it fills the output.
        observer = Observer(session, times=True)
        phone.reconnect()
        if not granted(phone.recv("perms", timeout=30), "screen"):
            raise RuntimeError("the host has no screen here: " + host.log()[-2000:])
        observer.command("animate", "1")
        if not observer.wait(lambda: ["animating", "1"] in observer.events, 5):
            raise RuntimeError("the window does not animate")
        time.sleep(0.5)

        frames, secs, cpu, size, drawn = host_view(host, phone, observer)
        host_ms = cpu / frames * 1000
        print("host screen view 1080p->720p JPEG: %d frames in %.1f s (%.1f/s; the window drew %.1f/s), "
              "%.0f bytes a frame, CPU per frame %.2f ms" % (frames, secs, frames / secs, drawn, size, host_ms))

        probe = os.path.join(files, "probe.mkv")
        q = nearest_quantiser(lambda q: recorder(session, output, WARM, probe, observer, q)[4], size)
        short = recorder(session, output, WARM, os.path.join(files, "short.mkv"), observer, q)
        long = recorder(session, output, WARM + SECONDS, os.path.join(files, "long.mkv"), observer, q)
        frames, secs, cpu = long[0] - short[0], long[1] - short[1], long[2] - short[2]
        rec_ms = cpu / frames * 1000
        print("wf-recorder MJPEG 1280x720 at quantiser %d: %d frames in %.1f s (%.1f/s; the window drew %.1f/s), "
              "%.0f bytes a frame, CPU per frame %.2f ms" % (q, frames, secs, frames / secs, long[3], long[4], rec_ms))
        print("CPU per frame, host / wf-recorder: %.2f (target <= 0.35); load average %s" %
              (host_ms / rec_ms, open("/proc/loadavg").read().strip()))
        observer.command("animate", "0")
        phone.close()
    finally:
        if observer:
            observer.close()
        if host:
            host.stop()
        session.stop()
        shutil.rmtree(files, ignore_errors=True)


if __name__ == "__main__":
    main()
