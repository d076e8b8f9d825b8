"""The direct cast's H.264 encoder fed from PipeWire on a headless GNOME session with a 1920x1080 virtual monitor,
while the observer window animates (the compositor sends a picture only when the screen changes): the 1080p
stream at 30 fps into the cast encoder (build/bench/bench_wayland_cast_encoder, run in the session after this
script answers the portal's consent). Reports grab -> access unit (median, p90) two ways:
- from the compositor's timestamp of the very picture each access unit encodes (the PipeWire header meta's pts,
  CLOCK_MONOTONIC, read by a second consumer of the node, build/bench/pipewire_frame_pts, and matched by the
  frame number the window paints into its counter cells);
  beside the same pictures' pts to their receipt by that bare consumer (what the compositor and PipeWire take);
- from the frame's own grab time as the host's grabber stamps it (the first change the frame shows, so a picture
  the rate held back counts its wait);
and the split at the frame's delivery to the encoder, and the CPU per frame.
Usage: /usr/bin/python3 bench/bench_wayland_cast.py [build-dir]   (BENCH_SECONDS, default 10)"""
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
from gnome_session import GnomeSession  # noqa: E402
import wayland_observer as obs  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
SECONDS = os.environ.get("BENCH_SECONDS", "10")
CELLS = [str(obs.COUNTER_X), str(obs.COUNTER_ABOVE_BOTTOM), str(obs.COUNTER_CELL), str(obs.COUNTER_BITS)]


def p(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


def main():
    session = GnomeSession(size=(1920, 1080))
    observer = session.observer(times=True)
    bench = pts_reader = None
    try:
        observer.command("animate", "1")
        if not observer.wait(lambda: ["animating", "1"] in observer.events, 5):
            raise RuntimeError("the observer does not animate")
        consent = session.answer_consent(allow=True, timeout=60)
        bench = subprocess.Popen([os.path.join(BUILD, "bench", "bench_wayland_cast_encoder"), SECONDS, *CELLS],
                                 env=session.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = bench.stdout.readline()
        if not line.startswith("node "):
            raise RuntimeError("bench_wayland_cast_encoder failed before the screen was shared")
        consent.communicate(timeout=30)
        pts_reader = subprocess.Popen([os.path.join(BUILD, "bench", "pipewire_frame_pts"), line.split()[1], *CELLS],
                                      env=session.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        bench.stdin.write("go\n")
        bench.stdin.flush()
        out, _ = bench.communicate(timeout=float(SECONDS) + 60)
        pts_reader.stdin.close()
        pts, handover = {}, []
        for l in pts_reader.stdout.read().splitlines():
            n, ns, got = (int(v) for v in l.split()[:3])
            if n not in pts:  # a picture the compositor sent again keeps its first time
                pts[n] = ns
                handover.append((got - ns) / 1e6)
        handover.sort()
        pts_reader.wait(10)
        if bench.returncode != 0:
            raise RuntimeError("bench_wayland_cast_encoder failed")
        lines = out.strip().splitlines()
        r = json.loads(lines[-1])
        units = [l.split()[1:] for l in lines if l.startswith("au ")]
        own = sorted((int(at) - pts[int(n)]) / 1e6 for n, at in units if int(n) in pts)

        print("H.264 cast encoder fed from PipeWire, %s at 30 fps: %d access units in %s s (%.1f/s)" %
              (r["size"], r["frames"], SECONDS, r["fps"]))
        if own:
            print("  picture's compositor pts -> access unit: median %.2f ms, p90 %.2f ms, max %.2f ms "
                  "(%d of %d units matched)" % (statistics.median(own), p(own, 0.9), own[-1], len(own), len(units)))
        if handover:
            print("  beside it, the compositor's hand-over to a bare PipeWire consumer (pts -> its receipt): "
                  "median %.2f ms, p90 %.2f ms" % (statistics.median(handover), p(handover, 0.9)))
        print("  frame's grab time -> access unit: median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms" %
              (r["grab_to_au_ms_median"], r["grab_to_au_ms_p90"], r["grab_to_au_ms_p99"], r["grab_to_au_ms_max"]))
        print("    of which grab time -> delivery to the encoder: median %.2f ms, p90 %.2f ms" %
              (r["grab_to_delivery_ms_median"], r["grab_to_delivery_ms_p90"]))
        print("    and delivery -> access unit (I420 and libx264): median %.2f ms, p90 %.2f ms" %
              (r["delivery_to_au_ms_median"], r["delivery_to_au_ms_p90"]))
        print("  CPU per frame (grab, I420, libx264): %.2f ms" % r["cpu_ms_per_frame"])
    finally:
        for proc in (bench, pts_reader):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
        observer.close()
        session.stop()


if __name__ == "__main__":
    main()
