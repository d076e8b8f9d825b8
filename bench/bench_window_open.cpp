// What opening a window costs the main queue: a 1 ms probe timer runs on the main thread and the longest
// gap between its ticks is the stall, from the call that opens the window until its first frame is on
// screen. The first open comes after the host's own start-up preparation (HostWindows::prepare, whose
// longest stall is reported too), as a phone's pair.begin would find it; the cold first open, without that
// preparation, pays for the engine, the compiling, the session bus and the renderer's start-up (for OpenGL,
// Mesa's) itself; a reopen only shows the kept window again. Run on an X server (DISPLAY); the renderer is
// the host's own choice unless QSG_RHI_BACKEND / QT_QUICK_BACKEND say otherwise. The cold open and the
// step-by-step breakdown need a process each:
//   xvfb-run -a build/bench/bench_window_open
//   xvfb-run -a build/bench/bench_window_open --benchmark_filter=ColdFirstWindowOpen
//   xvfb-run -a build/bench/bench_window_open --benchmark_filter=FirstWindowPhases
//   QSG_RHI_BACKEND=opengl xvfb-run -a build/bench/bench_window_open
#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>

#include "app/host_windows.h"
#include "app/pairing_window.h"
#include "platform/linux/linux_backends.h"
#include "protocol/host_log.h"

namespace {

struct Opened {
  double toFrameMs = 0;
  double maxStallMs = 0;
};

// The longest gap between the ticks of a 1 ms timer on the main thread while it lives.
class StallProbe {
 public:
  StallProbe() {
    clock_.start();
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
    QCoreApplication::processEvents();
    last_ = clock_.nsecsElapsed();
  }
  double sinceStartMs() const { return clock_.nsecsElapsed() / 1e6; }
  // Runs the event loop until `until` holds (at most 10 s), then `tail` ms more, so a stall just after
  // counts too. The gap still open when the loop ends counts as well.
  double run(const std::function<bool()>& until, int tailMs) {
    QElapsedTimer deadline;
    deadline.start();
    while (!until() && deadline.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 after = deadline.elapsed();
    while (deadline.elapsed() < after + tailMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    tick();
    return maxMs_;
  }
  void reset() {
    maxMs_ = 0;
    last_ = clock_.nsecsElapsed();
  }

 private:
  void tick() {
    const qint64 now = clock_.nsecsElapsed();
    maxMs_ = std::max(maxMs_, (now - last_) / 1e6);
    last_ = now;
  }
  QElapsedTimer clock_;
  QTimer timer_;
  qint64 last_ = 0;
  double maxMs_ = 0;
};

// Opens with `open`, then runs the event loop until the window's first frame has been swapped (and 100 ms
// more).
Opened measure(const std::function<QQuickWindow*()>& open) {
  Opened out;
  StallProbe probe;
  const double start = probe.sinceStartMs();
  QQuickWindow* w = open();
  if (!w) return out;
  bool swapped = false;
  auto c = QObject::connect(w, &QQuickWindow::frameSwapped, [&] {
    if (!swapped) out.toFrameMs = probe.sinceStartMs() - start;
    swapped = true;
  });
  out.maxStallMs = probe.run([&] { return swapped; }, 100);
  QObject::disconnect(c);
  return out;
}

bool coldProcess = true;  // no window has been made yet

QQuickWindow* presentPairing() {
  coldProcess = false;
  PairingWindow::present();
  return PairingWindow::window();
}

// As in the host: the preparation starts once the phone listener is up, the window opens when a phone
// begins pairing (here once the preparation is over, half a second later at the earliest).
void BM_FirstWindowOpen(benchmark::State& state) {
  if (!coldProcess) {
    state.SkipWithError("needs a process of its own: --benchmark_filter=FirstWindowOpen");
    return;
  }
  for (auto _ : state) {
    StallProbe probe;
    bool prepared = false;
    const double start = probe.sinceStartMs();
    HostWindows::prepare(HostWindows::windowFiles(), platform::connectSessionBus, [&] { prepared = true; });
    state.counters["prepare_max_stall_ms"] = probe.run([&] { return prepared; }, 0);
    state.counters["prepare_ms"] = probe.sinceStartMs() - start;
    while (probe.sinceStartMs() - start < 500) probe.run([] { return true; }, 5);
    const Opened o = measure(presentPairing);
    state.counters["to_frame_ms"] = o.toFrameMs;
    state.counters["max_stall_ms"] = o.maxStallMs;
  }
}
BENCHMARK(BM_FirstWindowOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first open with nothing prepared: what a window opened during start-up pays.
void BM_ColdFirstWindowOpen(benchmark::State& state) {
  if (!coldProcess) {
    state.SkipWithError("needs a process of its own: --benchmark_filter=ColdFirstWindowOpen");
    return;
  }
  for (auto _ : state) {
    const Opened o = measure(presentPairing);
    state.counters["to_frame_ms"] = o.toFrameMs;
    state.counters["max_stall_ms"] = o.maxStallMs;
  }
}
BENCHMARK(BM_ColdFirstWindowOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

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

// Where a cold first open spends its time, step by step, each timed on its own. Only meaningful as the
// first window of the process: run it alone (--benchmark_filter=FirstWindowPhases).
void BM_FirstWindowPhases(benchmark::State& state) {
  if (!coldProcess) {
    state.SkipWithError("needs a process of its own: --benchmark_filter=FirstWindowPhases");
    return;
  }
  coldProcess = false;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    QFontDatabase::families();
    state.counters["fonts_ms"] = t.nsecsElapsed() / 1e6;
    t.restart();
    QQmlEngine& engine = HostWindows::engine();
    state.counters["engine_ms"] = t.nsecsElapsed() / 1e6;
    t.restart();
    // Compiled once; the engine keeps the compiled file for the open that follows.
    QQmlComponent compiled(&engine, QUrl(QStringLiteral("qrc:/app/qml/PairingWindow.qml")));
    state.counters["compile_ms"] = t.nsecsElapsed() / 1e6;
    t.restart();
    QQuickWindow* w = PairingWindow::makeView();
    state.counters["create_ms"] = t.nsecsElapsed() / 1e6;
    const Opened o = measure([w] {
      w->show();
      return w;
    });
    state.counters["show_to_frame_ms"] = o.toFrameMs;
    state.counters["show_max_stall_ms"] = o.maxStallMs;
    delete w;
  }
}
BENCHMARK(BM_FirstWindowPhases)->Iterations(1)->Unit(benchmark::kMillisecond);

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
