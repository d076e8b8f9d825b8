#!/usr/bin/env python3
"""The browser receiver whole, in one run on one private Xvfb 1920x1080 display:
- frames per second each viewer receives with 1 and 4 viewers while a painter keeps the screen changing, host
  CPU per captured frame and memory per extra viewer (bench_browser_receiver, its own viewers reading the
  stream over loopback);
- glass to glass: the real receiver serving the real viewer page to headless Chromium; this script changes
  the X screen at known times on its monotonic clock, the page looks at the shown picture on each animation
  frame while a new one is on its way, notes the frame where it changed and reads its pixels; the page's clock is tied to this one by the round trip
  of the quickest of many readings. Latency from the change (the X server has done it) to the first frame
  of the page that shows it: median and p90; beside it, when the part carrying the change was whole in the
  page (capture, JPEG, server, network: the rest is the browser's own decoding and drawing).
Prints one JSON object.
    bench/bench_browser_glass.py [build-dir] [seconds] [changes]"""
import json
import os
import subprocess
import sys
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
secs = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
changes = int(sys.argv[3]) if len(sys.argv) > 3 else 60
here = os.path.dirname(os.path.abspath(__file__))
receiver = os.path.join(build, "bench", "bench_browser_receiver")
capture = os.path.join(build, "bench", "bench_capture")
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e", "browser"))
from chromium import Chromium  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xvfb_display  # noqa: E402
xvfb, display = xvfb_display.start()
env = dict(os.environ, DISPLAY=display)

from glass_screen import Screen, page_clock_offset, paint_changes, percentile  # noqa: E402


def receiver_run(viewers):
    painter = subprocess.Popen([capture, str(secs + 10), "paint"], env=env)
    time.sleep(1.0)
    try:
        out = subprocess.run([receiver, str(secs), str(viewers)], env=env, capture_output=True, text=True,
                             check=True).stdout
    finally:
        painter.kill()
        painter.wait()
    return json.loads(out.strip().splitlines()[-1])


# On each animation frame while a new picture is on its way, looks whether the shown picture has become the
# new one; the first frame where it has is when the change shows. Its colour class (one bit per channel, a
# quarter in from the top left) is read from a second image of the same object URL: drawing the shown image
# itself onto a canvas slows that image's later loads, and a page that animates all the time has its loading
# put behind its drawing, so both would slow the very page being measured. Also notes when each part arrived.
SAMPLER = """(() => {
  const img = document.getElementById('video');
  const c = document.createElement('canvas'); c.width = 1; c.height = 1;
  const g = c.getContext('2d', {willReadFrequently: true});
  const seen = window.glassSeen = [];
  // When each part has arrived whole and been handed to the picture: the host's and the network's share.
  const parts = window.glassParts = [];
  let looping = false;
  function tick() {
    if (!(img.complete && img.naturalWidth && img.currentSrc === img.src)) {
      requestAnimationFrame(tick);
      return;
    }
    looping = false;
    const shownAt = performance.now(), url = img.currentSrc;
    const copy = new Image();
    copy.onload = () => {
      g.drawImage(copy, copy.naturalWidth >> 2, copy.naturalHeight >> 2, 1, 1, 0, 0, 1, 1);
      const d = g.getImageData(0, 0, 1, 1).data;
      seen.push([(d[0] > 127 ? 4 : 0) | (d[1] > 127 ? 2 : 0) | (d[2] > 127 ? 1 : 0), shownAt]);
    };
    copy.src = url;
  }
  new MutationObserver(() => {
    parts.push(performance.now());
    if (!looping) { looping = true; requestAnimationFrame(tick); }
  }).observe(img, {attributes: true, attributeFilter: ['src']});
  return true; })()"""


def glass():
    serve = subprocess.Popen([receiver, "3600", "0", "page"], env=env, stdout=subprocess.PIPE, text=True)
    b = None
    try:
        url = json.loads(serve.stdout.readline())["url"]
        screen = Screen(display)
        screen.fill(0x808080)
        b = Chromium()
        b.do(op="goto", url=url)
        b.wait("document.getElementById('video').naturalWidth === 1920")
        b.value(SAMPLER)
        offset0, rtt0 = page_clock_offset(b)
        painted = paint_changes(screen, changes)
        offset1, rtt1 = page_clock_offset(b)
        seen = b.value("window.glassSeen")
        parts = b.value("window.glassParts")
    finally:
        if b:
            b.close()
        serve.kill()
        serve.wait()
    offset = (offset0 + offset1) / 2
    lat, arrived, missed = [], [], 0
    for i, (key, t) in enumerate(painted):
        until = painted[i + 1][1] if i + 1 < len(painted) else float("inf")
        ours = lambda p: t - 0.002 <= p / 1000.0 + offset < until  # noqa: E731
        hit = next((p / 1000.0 + offset for k, p in seen if k == key and ours(p)), None)
        if hit is None:
            missed += 1
            continue
        lat.append((hit - t) * 1000)
        # The screen is still between changes, so the first part after one is the one that shows it.
        part = next((p / 1000.0 + offset for p in parts if ours(p)), None)
        if part is not None:
            arrived.append((part - t) * 1000)
    return {"glass_ms_median": round(percentile(lat, 0.5), 1), "glass_ms_p90": round(percentile(lat, 0.9), 1),
            "glass_ms_min": round(min(lat), 1), "glass_ms_max": round(max(lat), 1),
            "part_in_page_ms_median": round(percentile(arrived, 0.5), 1),
            "part_in_page_ms_p90": round(percentile(arrived, 0.9), 1), "glass_changes": len(painted),
            "glass_missed": missed, "clock_tie_rtt_ms": round(max(rtt0, rtt1) * 1000, 2),
            "clock_drift_ms": round((offset1 - offset0) * 1000, 2)}


try:
    result = {"viewers_1": receiver_run(1), "viewers_4": receiver_run(4)}
    result.update(glass())
    # The figures mean little on a machine busy with other work: say how busy it was.
    result["load_average_1min"] = os.getloadavg()[0]
    result["cpus"] = os.cpu_count()
    print(json.dumps(result))
finally:
    xvfb.kill()
    xvfb.wait()
