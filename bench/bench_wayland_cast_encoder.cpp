// The direct cast's video path on a Wayland desktop: the desktop portal's PipeWire screen stream at the
// monitor's full size and 30 fps into the H.264 cast encoder, as the direct cast wires them. Measures the time
// from a frame's grab (the compositor's timestamp of the buffer when it is on our clock, else its arrival) to
// its Annex-B access unit, and the process's CPU per frame. Run by bench_wayland_cast.py inside a headless
// GNOME session whose consent dialog that script answers. It prints "node <id>" once the portal shares the
// screen and waits for a line on standard input (the script starts its own reader of the node's timestamps
// meanwhile); then, when given the observer window's counter cells, "au <frame number> <CLOCK_MONOTONIC ns>"
// for every measured access unit (the number the window painted into the encoded picture); last one JSON
// object.
//   bench_wayland_cast_encoder <seconds> [<cell x> <cell y from the bottom> <cell size> <bits>]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <map>
#include <mutex>
#include <vector>

#include "base/scheduler.h"
#include "cast/direct/cast_encoder.h"
#include "platform/desktop.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/portal_remote_desktop.h"
#include "platform/screen_grabber.h"
#include "bench_util.h"

namespace {

using platform::portal::RemoteDesktop;

constexpr int kFps = 30;
constexpr int64_t kBitrate = 8'000'000;  // the direct cast's start rate for "auto"

// Runs the event loop (the portal's D-Bus replies) for a while without spinning: the process's CPU is the
// stream's and the encoder's.
void pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

double at(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * q))];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const bool counted = argc > 5;
  const int cellX = counted ? std::atoi(argv[2]) : 0, cellAboveBottom = counted ? std::atoi(argv[3]) : 0;
  const int cell = counted ? std::atoi(argv[4]) : 0, bits = counted ? std::atoi(argv[5]) : 0;
  QCoreApplication app(argc, argv);
  std::shared_ptr<RemoteDesktop> session;
  const auto desktop = platform::makeLinuxDesktop(session);
  if (!session) {
    std::fprintf(stderr, "not a Wayland session\n");
    return 1;
  }
  session->start();
  QElapsedTimer waited;
  waited.start();
  while (session->state() != RemoteDesktop::State::started && waited.elapsed() < 60000) pump(20);
  const auto streams = session->screenCast().streams();
  if (streams.empty() || streams[0].width <= 0) {
    std::fprintf(stderr, "no screen shared by the portal\n");
    return 1;
  }
  const int w = streams[0].width, h = streams[0].height;
  std::printf("node %u\n", streams[0].nodeId);
  std::fflush(stdout);
  std::string go;
  std::getline(std::cin, go);

  CastEncoder enc(w, h, false, kBitrate, kFps);
  std::mutex mu;
  struct Grab {
    int64_t grabbedAt, arrivedAt;
    uint32_t counter;
  };
  std::map<uint64_t, Grab> grabbedByPts;  // the encoder's pts (us from its first frame) -> its frame's times
  int64_t first = -1;
  std::vector<double> latencies;    // ms
  std::vector<double> toArrival;    // ms from the grab to the frame's delivery to the encoder
  std::vector<double> fromArrival;  // ms from that delivery to the access unit
  std::vector<int64_t> doneAt;
  bool measuring = false;
  enc.onAccessUnit = [&](const QByteArray&, uint64_t ptsUS) {
    const int64_t now = base::mainQueue().now().count();
    std::lock_guard lk(mu);
    // Units the keep-alive made from a repeated picture have no grab of their own.
    const auto it = grabbedByPts.find(ptsUS);
    if (it == grabbedByPts.end()) return;
    if (measuring) {
      latencies.push_back((now - it->second.grabbedAt) / 1e6);
      toArrival.push_back((it->second.arrivedAt - it->second.grabbedAt) / 1e6);
      fromArrival.push_back((now - it->second.arrivedAt) / 1e6);
      if (counted) std::printf("au %u %lld\n", it->second.counter, static_cast<long long>(now));
      doneAt.push_back(now);
    }
    grabbedByPts.erase(grabbedByPts.begin(), std::next(it));
  };
  if (!enc.start()) {
    std::fprintf(stderr, "no H.264 encoder\n");
    return 1;
  }
  const platform::ScreenStreamConfig config = wholeDisplayStream(QRect(streams[0].x, streams[0].y, w, h), kFps);
  platform::ScreenStreamHandlers handlers;
  handlers.onFrame = [&](platform::ScreenFrame f) {
    // The frame number in the window's counter cells (one to one: the stream is at the monitor's size).
    uint32_t n = 0;
    const int y = f.height - cellAboveBottom + cell / 2;
    for (int bit = 0; counted && bit < bits && y >= 0 && y < f.height; ++bit) {
      const int x = cellX + bit * cell + cell / 2;
      if (x < f.width && f.data[size_t(y) * f.stride + size_t(x) * 4 + 1] > 128) n |= 1u << bit;
    }
    {
      std::lock_guard lk(mu);
      if (first < 0) first = f.grabbedAt;
      grabbedByPts[uint64_t((f.grabbedAt - first) / 1000)] = {f.grabbedAt, base::mainQueue().now().count(), n};
    }
    enc.encode(f);
  };
  QString error;
  auto stream = desktop->grabber().startStream(config, std::move(handlers), &error);
  if (!stream) {
    std::fprintf(stderr, "no stream: %s\n", qPrintable(error));
    return 1;
  }
  pump(1500);  // warm-up: the codec's first frames and the stream's negotiation
  {
    std::lock_guard lk(mu);
    measuring = true;
  }
  const double c0 = cpuSeconds();
  pump(int(seconds * 1000));
  const double c1 = cpuSeconds();
  std::vector<double> l, a, e;
  double fps = 0;
  {
    std::lock_guard lk(mu);
    measuring = false;
    l = latencies;
    a = toArrival;
    e = fromArrival;
    if (doneAt.size() > 1) fps = double(doneAt.size() - 1) / ((doneAt.back() - doneAt.front()) / 1e9);
  }
  stream.reset();
  enc.stop();
  if (l.empty()) {
    std::fprintf(stderr, "no access units\n");
    return 1;
  }
  std::sort(l.begin(), l.end());
  std::sort(a.begin(), a.end());
  std::sort(e.begin(), e.end());
  std::printf(
      "{\"size\":\"%dx%d\",\"frames\":%zu,\"fps\":%.2f,\"cpu_ms_per_frame\":%.3f,\"grab_to_au_ms_median\":%.3f,"
      "\"grab_to_au_ms_p90\":%.3f,\"grab_to_au_ms_p99\":%.3f,\"grab_to_au_ms_max\":%.3f,"
      "\"grab_to_delivery_ms_median\":%.3f,\"grab_to_delivery_ms_p90\":%.3f,"
      "\"delivery_to_au_ms_median\":%.3f,\"delivery_to_au_ms_p90\":%.3f}\n",
      w, h, l.size(), fps, (c1 - c0) * 1000 / double(l.size()), at(l, 0.5), at(l, 0.9), at(l, 0.99), l.back(),
      at(a, 0.5), at(a, 0.9), at(e, 0.5), at(e, 0.9));
  return 0;
}
