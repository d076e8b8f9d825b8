#!/usr/bin/env python3
"""The X11 screen view against ffmpeg doing the same work, on one private Xvfb 1920x1080 display while a painter
keeps a 60x30 block inside both views changing 60 times a second:
- the real host (build/QuilloraHost/QuilloraHost) with the simulated phone subscribed to the screen view: CPU
  time of the whole host process per tv.frame the phone received (from /proc, over a window of a running
  stream), frames per second and JPEG bytes a frame, for the default lens (360x480 at zoom 2 on the pointer) and
  for the full display sent as 1280x720;
- beside it the capture code alone, in-process (build/bench/bench_capture: grab, cursor, scaling, JPEG and the
  tv.frame line, no server, no sealing), with its time from a grab to the built line;
- ffmpeg on the same grab at the same size doing the host's work: x11grab, bilinear scaling, 4:2:0 chroma and
  MJPEG with the standard Huffman tables at the quantiser whose bytes a frame come nearest the host's (found by
  short probe runs), its CPU per frame taken from a long run less a short one, so that its start-up and close
  are not counted.
Each figure is the median of `runs` runs, each printed with the load average when it began. With a load, that
many busy processes spin during every measurement (a machine busy with other work).
    bench/bench_capture.py [build-dir] [seconds] [load] [runs]
Runs as root in namespaces of its own (tests/e2e/hostproc.py), as the end-to-end tests do."""
import base64
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
secs = float(sys.argv[2]) if len(sys.argv) > 2 else 8.0
load = int(sys.argv[3]) if len(sys.argv) > 3 else 0
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
binary = os.path.join(build, "bench", "bench_capture")
os.environ.setdefault("QUILLORA_HOST_BIN", os.path.join(build, "QuilloraHost", "QuilloraHost"))

sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
from phone import paired_phone  # noqa: E402
from bench_util import cpu_seconds, nearest_quantiser  # noqa: E402

SHORT = 2.0  # seconds of ffmpeg's short run (and of each quantiser probe)
POINTER = (700, 500)  # the lens around it: 180x240 at (610, 380), the painted block at (640, 420) inside

VIEWS = {
    # name: the phone's tv.sub, and ffmpeg's grab size, grab offset and output size for the same picture
    "default-360x480": ({"t": "tv.sub", "w": 360, "h": 480, "z": 2.0, "f": "cursor"}, "180x240", "610,380",
                        "360:480", "default"),
    "full-1920x1080-to-1280x720": ({"t": "tv.sub", "w": 1280, "h": 720, "z": 1.0, "f": "full"}, "1920x1080", "0,0",
                                   "1280:720", "full"),
}


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


class Load:
    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(load)]

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


def host_view(host, phone, sub):
    """The host's CPU per frame, rate and JPEG bytes a frame over `secs` of a running view."""
    phone.send(sub)
    phone.recv("tv.frame", timeout=10)
    time.sleep(1.0)
    phone.drain("tv.frame", quiet=0.0)
    sizes = []
    with Load():
        cpu0, t0 = cpu_seconds(host.proc.pid), time.monotonic()
        while time.monotonic() - t0 < secs:
            sizes.append(len(base64.b64decode(phone.recv("tv.frame", timeout=5)["d"])))
        cpu1, t1 = cpu_seconds(host.proc.pid), time.monotonic()
    phone.send({"t": "tv.unsub"})
    phone.drain("tv.frame", quiet=0.5)
    n = len(sizes)
    return {"frames": n, "fps": round(n / (t1 - t0), 2), "cpu_ms_per_frame": round((cpu1 - cpu0) * 1000 / n, 3),
            "bytes_per_frame": round(statistics.mean(sizes))}


def in_process(env, lens):
    with Load():
        out = subprocess.run([binary, str(secs), lens], env=env, capture_output=True, timeout=secs + 30, check=True)
    r = json.loads(out.stdout)
    return {k: r[k] for k in ("frames", "fps", "cpu_ms_per_frame", "grab_to_line_ms_median", "avg_line_bytes")}


def ffmpeg_run(env, display, size, offset, scale, q, seconds, path):
    """One ffmpeg run writing MJPEG to `path`: its frames, CPU seconds and bytes a frame."""
    c0 = children_cpu()
    p = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-y", "-f", "x11grab",
                        "-framerate", "30", "-video_size", size, "-t", str(seconds), "-i", display + "+" + offset,
                        "-vf", "setpts=N/30/TB,scale=%s:flags=bilinear,format=yuvj420p" % scale, "-c:v", "mjpeg",
                        "-huffman", "default", "-q:v", str(q), "-f", "mjpeg", path], env=env, capture_output=True, timeout=seconds + 30)
    cpu = children_cpu() - c0
    frames = [int(m) for m in re.findall(rb"frame=\s*(\d+)", p.stderr)]
    if p.returncode != 0 or not frames or not frames[-1]:
        raise RuntimeError("ffmpeg failed: " + p.stderr.decode(errors="replace")[-2000:])
    return frames[-1], cpu, os.path.getsize(path) / frames[-1]


def ffmpeg_view(env, display, size, offset, scale, q, path):
    with Load():
        short = ffmpeg_run(env, display, size, offset, scale, q, SHORT, path)
        long = ffmpeg_run(env, display, size, offset, scale, q, SHORT + secs, path)
    frames, cpu = long[0] - short[0], long[1] - short[1]
    return {"frames": frames, "fps": round(frames / secs, 2), "cpu_ms_per_frame": round(cpu * 1000 / frames, 3),
            "bytes_per_frame": round(long[2]), "q": q}


def one_run(quantisers, tmp):
    loadavg = open("/proc/loadavg").read().split()[:3]
    out = {"loadavg_at_start": " ".join(loadavg)}
    with hostproc.Host() as host:
        host.wait_listening()
        display = host.xvfb.display
        env = dict(os.environ, DISPLAY=display)
        painter = subprocess.Popen([binary, "100000", "paint"], env=env)
        try:
            time.sleep(1.0)
            subprocess.run(["xdotool", "mousemove", str(POINTER[0]), str(POINTER[1])], env=env, check=True,
                           timeout=10)
            phone = paired_phone(host)
            phone.recv("perms")
            for name, (sub, size, offset, scale, lens) in VIEWS.items():
                v = {"host": host_view(host, phone, sub), "in_process": in_process(env, lens)}
                path = os.path.join(tmp, "ffmpeg.mjpeg")
                if name not in quantisers:
                    quantisers[name] = nearest_quantiser(
                        lambda q: ffmpeg_run(env, display, size, offset, scale, q, SHORT, path)[2],
                        v["host"]["bytes_per_frame"])
                v["ffmpeg"] = ffmpeg_view(env, display, size, offset, scale, quantisers[name], path)
                v["cpu_ratio_host_to_ffmpeg"] = round(v["host"]["cpu_ms_per_frame"] /
                                                      v["ffmpeg"]["cpu_ms_per_frame"], 3)
                out[name] = v
                print("run: %s load %s: host %.3f ms/frame (%.1f/s, %d B), ffmpeg %.3f ms/frame (%.1f/s, %d B, "
                      "q %d), ratio %.3f" % (name, out["loadavg_at_start"], v["host"]["cpu_ms_per_frame"],
                                             v["host"]["fps"], v["host"]["bytes_per_frame"],
                                             v["ffmpeg"]["cpu_ms_per_frame"], v["ffmpeg"]["fps"],
                                             v["ffmpeg"]["bytes_per_frame"], v["ffmpeg"]["q"],
                                             v["cpu_ratio_host_to_ffmpeg"]), file=sys.stderr, flush=True)
            phone.close()
        finally:
            painter.kill()
            painter.wait()
    return out


def medians(all_runs):
    m = {}
    for name in VIEWS:
        m[name] = {who: {k: statistics.median(r[name][who][k] for r in all_runs)
                         for k in all_runs[0][name][who] if k != "q"}
                   for who in ("host", "in_process", "ffmpeg")}
        m[name]["ffmpeg"]["q"] = all_runs[0][name]["ffmpeg"]["q"]
        m[name]["cpu_ratio_host_to_ffmpeg"] = statistics.median(r[name]["cpu_ratio_host_to_ffmpeg"] for r in all_runs)
    return m


def main():
    quantisers = {}
    tmp = tempfile.mkdtemp(prefix="quillora-bench-")
    all_runs = [one_run(quantisers, tmp) for _ in range(runs)]
    print(json.dumps({"seconds": secs, "load": load, "runs": all_runs, "median": medians(all_runs)}, indent=2))


if __name__ == "__main__":
    main()
