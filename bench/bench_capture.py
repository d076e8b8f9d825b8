#!/usr/bin/env python3
"""Screen view capture against ffmpeg, side by side on one private Xvfb 1920x1080 display: CPU time per
delivered frame and frames per second for the default 360x480 lens and for the full display scaled to
1280x720, while a painter keeps a block inside both lenses changing, ffmpeg doing the same grab, size and
a comparable JPEG quality (x11grab, mjpeg). Also prints the host's time from a grab to its tv.frame line. With a load, that many busy processes spin during every
measurement (a machine busy with other work).
    bench/bench_capture.py [build-dir] [seconds] [load]"""
import json
import os
import re
import resource
import subprocess
import sys
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
secs = float(sys.argv[2]) if len(sys.argv) > 2 else 8.0
load = int(sys.argv[3]) if len(sys.argv) > 3 else 0
binary = os.path.join(build, "bench", "bench_capture")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xvfb_display  # noqa: E402
xvfb, display = xvfb_display.start()
env = dict(os.environ, DISPLAY=display)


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


def ours(lens):
    painter = subprocess.Popen([binary, str(secs + 10), "paint"], env=env)
    time.sleep(1.0)
    with Load():
        out = subprocess.run([binary, str(secs), lens], env=env, capture_output=True, timeout=secs + 30, check=True)
    painter.kill()
    painter.wait()
    return json.loads(out.stdout)


def ffmpeg(size, offset, scale, q):
    painter = subprocess.Popen([binary, str(secs + 10), "paint"], env=env)
    time.sleep(1.0)
    load_ctx = Load()
    load_ctx.__enter__()
    c0 = children_cpu()
    t0 = time.time()
    p = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-f", "x11grab", "-framerate", "30",
                        "-video_size", size, "-t", str(secs), "-i", display + "+" + offset, "-vf", "setpts=N/30/TB,scale=" + scale,
                        "-c:v", "mjpeg", "-q:v", str(q), "-f", "null", "-"], env=env, capture_output=True,
                       timeout=secs + 30)
    wall = time.time() - t0
    cpu = children_cpu() - c0
    load_ctx.__exit__(None, None, None)
    painter.kill()
    painter.wait()
    frames = [int(m) for m in re.findall(rb"frame=\s*(\d+)", p.stderr)]
    if not frames:
        sys.stderr.write(p.stderr.decode(errors="replace")[-2000:])
    n = frames[-1] if frames else 0
    return {"frames": n, "fps": round(n / secs, 2), "cpu_ms_per_frame": round(cpu * 1000 / max(1, n), 3),
            "wall_s": round(wall, 2)}


try:
    results = {
        "default-360x480": {"host": ours("default"), "ffmpeg": ffmpeg("180x240", "610,380", "360:480", 5)},
        "full-1920x1080-to-1280x720": {"host": ours("full"), "ffmpeg": ffmpeg("1920x1080", "0,0", "1280:720", 8)},
    }
    for k, v in results.items():
        v["cpu_ratio_host_to_ffmpeg"] = round(v["host"]["cpu_ms_per_frame"] / max(1e-9, v["ffmpeg"]["cpu_ms_per_frame"]), 3)
    print(json.dumps(results, indent=2))
finally:
    xvfb.terminate()
    xvfb.wait()
