// What opening a window costs the main queue: a 1 ms probe timer runs on the main thread and the longest
// gap between its ticks is the stall, from the call that opens the window until its first frame is on
// screen. The first open includes the QML engine and the renderer's start-up (for OpenGL, Mesa's); a reopen
// only shows the kept window again. Run on an X server (DISPLAY); the renderer is the host's own choice
// unless QSG_RHI_BACKEND / QT_QUICK_BACKEND say otherwise:
//   xvfb-run -a build/bench/bench_window_open
//   QSG_RHI_BACKEND=opengl xvfb-run -a build/bench/bench_window_open
#include <QApplication>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>

#include "app/pairing_window.h"
#include "protocol/host_log.h"

namespace {

struct Opened {
  double toFrameMs = 0;
  double maxStallMs = 0;
};

// Opens with `open`, then runs the event loop until the window's first frame has been swapped (and 100 ms
// more, so a stall just after the frame counts too).
Opened measure(const std::function<QQuickWindow*()>& open) {
  Opened out;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(1);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    out.maxStallMs = std::max(out.maxStallMs, (now - last) / 1e6);
    last = now;
  });
  probe.start();
  QCoreApplication::processEvents();
  last = clock.nsecsElapsed();
  const qint64 start = last;
  QQuickWindow* w = open();
  if (!w) return out;
  bool swapped = false;
  auto c = QObject::connect(w, &QQuickWindow::frameSwapped, [&] {
    if (!swapped) out.toFrameMs = (clock.nsecsElapsed() - start) / 1e6;
    swapped = true;
  });
  QElapsedTimer deadline;
  deadline.start();
  while (!swapped && deadline.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const qint64 after = deadline.elapsed();
  while (deadline.elapsed() < after + 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // The gap still open when the loop ends counts as well.
  out.maxStallMs = std::max(out.maxStallMs, (clock.nsecsElapsed() - last) / 1e6);
  QObject::disconnect(c);
  return out;
}

QQuickWindow* presentPairing() {
  PairingWindow::present();
  return PairingWindow::window();
}

void BM_FirstWindowOpen(benchmark::State& state) {
  for (auto _ : state) {
    const Opened o = measure(presentPairing);
    state.counters["to_frame_ms"] = o.toFrameMs;
    state.counters["max_stall_ms"] = o.maxStallMs;
  }
}
BENCHMARK(BM_FirstWindowOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WindowReopen(benchmark::State& state) {
  double worst = 0, total = 0;
  for (auto _ : state) {
    if (QQuickWindow* w = PairingWindow::window()) w->close();
    QCoreApplication::processEvents();
    const Opened o = measure(presentPairing);
    worst = std::max(worst, o.maxStallMs);
    total += o.maxStallMs;
  }
  state.counters["max_stall_ms"] = worst;
  state.counters["mean_stall_ms"] = total / double(state.iterations());
}
BENCHMARK(BM_WindowReopen)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  HostLog::setPathForTesting(QStringLiteral("/dev/null"));
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
