"""The direct cast's H.264 encoder fed from PipeWire on a headless GNOME session with a 1920x1080 virtual monitor,
while the observer window animates (the compositor sends a picture only when the screen changes): the 1080p
stream at 30 fps into the cast encoder, grab -> access unit (median, p90) and CPU per frame, from
build/bench/bench_wayland_cast_encoder run in the session after this script answers the portal's consent.
Usage: /usr/bin/python3 bench/bench_wayland_cast.py [build-dir]   (BENCH_SECONDS, default 10)"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
from gnome_session import GnomeSession  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
SECONDS = os.environ.get("BENCH_SECONDS", "10")


def main():
    session = GnomeSession(size=(1920, 1080))
    observer = session.observer()
    try:
        observer.command("animate", "1")
        if not observer.wait(lambda: ["animating", "1"] in observer.events, 5):
            raise RuntimeError("the observer does not animate")
        consent = session.answer_consent(allow=True, timeout=60)
        run = subprocess.run([os.path.join(BUILD, "bench", "bench_wayland_cast_encoder"), SECONDS], env=session.env,
                             capture_output=True, text=True, timeout=float(SECONDS) + 90)
        consent.communicate(timeout=30)
        if run.returncode != 0:
            raise RuntimeError("bench_wayland_cast_encoder failed: " + run.stderr[-2000:])
        r = json.loads(run.stdout.strip().splitlines()[-1])
        print("H.264 cast encoder fed from PipeWire, %s at 30 fps: %d access units in %s s (%.1f/s)" %
              (r["size"], r["frames"], SECONDS, r["fps"]))
        print("  grab -> access unit: median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms" %
              (r["grab_to_au_ms_median"], r["grab_to_au_ms_p90"], r["grab_to_au_ms_p99"], r["grab_to_au_ms_max"]))
        print("  grab -> the frame's delivery to the encoder: median %.2f ms, p90 %.2f ms" %
              (r["grab_to_delivery_ms_median"], r["grab_to_delivery_ms_p90"]))
        print("  delivery -> access unit (I420 and libx264): median %.2f ms, p90 %.2f ms" %
              (r["delivery_to_au_ms_median"], r["delivery_to_au_ms_p90"]))
        print("  CPU per frame (grab, I420, libx264): %.2f ms" % r["cpu_ms_per_frame"])
    finally:
        observer.close()
        session.stop()


if __name__ == "__main__":
    main()
