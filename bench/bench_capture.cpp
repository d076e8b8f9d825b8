// Screen view capture, measured whole: X11 grab, cursor, scaling, JPEG and the tv.frame line, on the
// display in $DISPLAY. Prints one JSON object: frames per second, CPU time per delivered frame and the
// time from a grab to its line being built (median, p99). bench/bench_capture.py runs it beside the host and
// ffmpeg.
//   bench_capture <seconds> default|full|paint
// paint: paints the screen and keeps a small block inside both lenses changing 60 times a second for that
// long (capture grabs only what changed, so a still screen would cost it nothing); the other two measure
// while a painter runs.

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/scheduler.h"
#include "capture/capture_controller.h"
#include "platform/desktop.h"
#include "server/screen_view_stream.h"
#include "bench_util.h"

#include <X11/Xlib.h>

namespace {

// A detailed root background, so JPEG has real work to do.
void paint(::Display* dpy) {
  const int scr = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, scr);
  const int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  Pixmap pm = XCreatePixmap(dpy, root, w, h, DefaultDepth(dpy, scr));
  GC gc = XCreateGC(dpy, pm, 0, nullptr);
  for (int y = 0; y < h; y += 24)
    for (int x = 0; x < w; x += 40) {
      XSetForeground(dpy, gc, ((x * 7) & 0xff) << 16 | ((y * 5) & 0xff) << 8 | ((x + y) & 0xff));
      XFillRectangle(dpy, pm, gc, x, y, 40, 24);
      XSetForeground(dpy, gc, 0xffffff);
      XDrawString(dpy, pm, gc, x + 2, y + 16, "Ab3", 3);
    }
  XSetWindowBackgroundPixmap(dpy, root, pm);
  XClearWindow(dpy, root);
  XFreeGC(dpy, gc);
  XFreePixmap(dpy, pm);
  XSync(dpy, False);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const bool full = argc > 2 && std::strcmp(argv[2], "full") == 0;
  QCoreApplication app(argc, argv);
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  if (argc > 2 && std::strcmp(argv[2], "paint") == 0) {
    paint(dpy);
    const Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    XSetSubwindowMode(dpy, gc, IncludeInferiors);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
      XSetForeground(dpy, gc, (i & 1) ? 0xff4010 : 0x10a0ff);
      XFillRectangle(dpy, root, gc, 640, 420, 60, 30);
      XFlush(dpy);
      std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    return 0;
  }
  XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, 700, 500);
  XSync(dpy, False);

  std::mutex mu;
  std::vector<double> latencies;  // ms from the grab to the built line
  std::vector<int64_t> grabs;     // grab times, ns
  size_t bytes = 0;
  const auto desktop = platform::makeLinuxDesktop();
  capture::CaptureController ctl(*desktop);
  auto onFrame = [&](const capture::EncodedFrame& f) {
    const QByteArray line = ScreenViewStream::frameLine(full ? 1280 : 360, full ? 720 : 480, ctl.currentSeq(), f.jpeg);
    const double ms = (base::mainQueue().now().count() - f.grabbedAt) / 1e6;
    std::lock_guard lk(mu);
    latencies.push_back(ms);
    grabs.push_back(f.grabbedAt);
    bytes += line.size();
  };
  if (full) ctl.start(1280, 720, 1.0, capture::TVFollow::Full, onFrame);
  else ctl.start(360, 480, 2.0, capture::TVFollow::Cursor, onFrame);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  size_t f0;
  {
    std::lock_guard lk(mu);
    f0 = latencies.size();
  }
  const double c0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = cpuSeconds();
  std::vector<double> l;
  double fps = 0;
  {
    std::lock_guard lk(mu);
    l.assign(latencies.begin() + f0, latencies.end());
    // The rate between the first and the last grab of the window, free of where the window's edges fall.
    if (grabs.size() > f0 + 1) fps = (grabs.size() - f0 - 1) / ((grabs.back() - grabs[f0]) / 1e9);
  }
  ctl.stop();
  const size_t n = l.size();
  std::sort(l.begin(), l.end());
  const double med = n ? l[n / 2] : 0, p99 = n ? l[std::min(n - 1, n * 99 / 100)] : 0;
  std::printf(
      "{\"lens\":\"%s\",\"frames\":%zu,\"fps\":%.2f,\"cpu_ms_per_frame\":%.3f,\"grab_to_line_ms_median\":%.3f,"
      "\"grab_to_line_ms_p99\":%.3f,\"avg_line_bytes\":%zu}\n",
      full ? "full-1920x1080-to-1280x720" : "default-360x480", n, fps, n ? (c1 - c0) * 1000 / n : 0.0, med, p99,
      n ? bytes / latencies.size() : 0);
  XCloseDisplay(dpy);
  return 0;
}
