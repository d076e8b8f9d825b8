// The overlay's cost: one frame of the 120 Hz smoothing at full HD (the view's repaint of what changed, and
// the same through the real window's backing store), the worst case of a full repaint, and the process CPU
// the overlay takes while it is shown and settled and while it is hidden.
//
//   bench_overlay                      (runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise)
//
// The window figures mean most on a real X server at full HD with a compositor, e.g.
//   Xvfb :77 -screen 0 1920x1080x24 & DISPLAY=:77 xcompmgr &
//   DISPLAY=:77 QT_QPA_PLATFORM=xcb bench_overlay --benchmark_filter='Cpu'
// The process CPU they report includes the X client's share of the work (the window's shared-memory
// upload); the X server's and the compositor's own CPU are not counted.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QEventLoop>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "desktop/overlay_controller.h"
#include "desktop/overlay_panel.h"
#include "desktop/overlay_view.h"
#include "platform/displays.h"
#include "support/fake_desktop.h"

namespace {

const QSizeF kFullHd(1920, 1080);

class FullHdDisplay final : public platform::DisplaySource {
 public:
  std::vector<platform::Display> displays() override { return {{1, QRect(0, 0, 1920, 1080), true, "bench"}}; }
  std::optional<QPointF> pointer() override { return QPointF(960, 540); }
};

double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A stand-in for the window's backing store: the damaged area is cleared and repainted, as the window does.
struct Screen {
  explicit Screen(desktop::OverlayView& v) : view(v), image(kFullHd.toSize(), QImage::Format_ARGB32_Premultiplied) {
    image.fill(Qt::transparent);
    view.setDamageHandler([this](const QRegion& r) { damaged += r; });
  }
  void repaint() {
    QPainter p(&image);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : damaged) p.fillRect(r, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    view.paint(p, damaged);
    damaged = QRegion();
  }
  desktop::OverlayView& view;
  QImage image;
  QRegion damaged;
};

// A spot gliding back and forth across the display the way the smoothing loop moves it: half the remaining
// distance per tick, a new far target once it has nearly arrived.
struct Glide {
  QPointF render{0.2, 0.3}, target{0.8, 0.7};
  QPointF step() {
    render += 0.5 * (target - render);
    if (std::abs(target.x() - render.x()) < 0.0003) target = QPointF(1.0, 1.0) - target;
    return render;
  }
};

std::unique_ptr<desktop::OverlayView> fullHdView() {
  auto v = std::make_unique<desktop::OverlayView>();
  v->setSize(kFullHd);
  v->layoutLayers();
  return v;
}

// One smoothing tick of a spot gliding across the display: move half the remaining way, repaint.
void BM_SmoothingFrameSpotlight(benchmark::State& state) {
  auto v = fullHdView();
  v->configure(state.range(0) ? "square" : "spotlight", 0.12, 68, QColor(61, 91, 255));
  Screen screen(*v);
  screen.repaint();
  Glide glide;
  for (auto _ : state) {
    QPointF render = glide.step();
    v->moveTo(render);
    screen.repaint();
    benchmark::DoNotOptimize(screen.image.constBits());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmoothingFrameSpotlight)->Arg(0)->Arg(1)->ArgName("square")->Unit(benchmark::kMicrosecond);

// One step of a stroke (the view's repaint of what changed), on a clean display and on one already holding
// a lot of ink (100 strokes of 60 segments).
void BM_InkFrame(benchmark::State& state) {
  auto v = fullHdView();
  v->configure("annotate", 0.12, 68, QColor(255, 0, 0));
  for (int s = 0; s < state.range(0); ++s) {
    double y = 0.05 + 0.009 * s;
    v->ink("down", 0.05, y);
    for (int i = 1; i <= 60; ++i) v->ink("move", 0.05 + 0.015 * i, y + 0.02 * ((i % 2) ? 1 : -1));
    v->ink("up", 0.95, y);
  }
  Screen screen(*v);
  screen.repaint();
  v->ink("down", 0.1, 0.5);
  double t = 0;
  for (auto _ : state) {
    t += 0.004;
    v->ink("move", 0.1 + 0.4 * std::fmod(t, 2.0), 0.5 + 0.3 * std::sin(t * 7));
    screen.repaint();
    benchmark::DoNotOptimize(screen.image.constBits());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InkFrame)->Arg(0)->Arg(100)->ArgName("strokes")->Unit(benchmark::kMicrosecond);

// The worst case: every pixel repainted (a mode change).
void BM_FullRepaintSpotlight(benchmark::State& state) {
  auto v = fullHdView();
  v->configure("spotlight", 0.12, 68, QColor(61, 91, 255));
  QImage image(kFullHd.toSize(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter p(&image);
    v->paint(p, QRegion(0, 0, 1920, 1080));
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullRepaintSpotlight)->Unit(benchmark::kMicrosecond);

// Process CPU and window paints over one second of the real event loop with the real window while the
// drawing keeps moving. Spotlight: the phone's target moves on every 1/60 s along a curve across the display,
// so the 120 Hz loop never settles and moves the spot on every tick. Ink: a stroke gets a new point every
// 1/120 s (each ink step is painted at once; the loop is stopped while drawing).
void BM_GlidingCpu(benchmark::State& state) {
  const bool inking = state.range(0);
  FullHdDisplay display;
  const auto desk = fakes::desktop([&](fakes::Backends& b) { b.displays = fakes::borrow(display); });
  {
    desktop::OverlayController overlay(*desk);
    overlay.setMode(inking ? "annotate" : "spotlight", 0.12, 68, std::nullopt);
    QElapsedTimer clock;
    clock.start();
    auto curve = [&](double t) { return QPointF(0.5 + 0.35 * std::sin(1.3 * t), 0.5 + 0.3 * std::sin(2.1 * t + 0.5)); };
    int step = 0;
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feed, &QTimer::timeout, [&] {
      QPointF p = curve(clock.elapsed() / 1000.0);
      if (!inking) {
        overlay.setTarget(p, false);
        return;
      }
      // A new stroke every second.
      const char* phase = step % 120 == 0 ? "down" : "move";
      ++step;
      overlay.ink(phase, p.x(), p.y());
    });
    feed.start(inking ? 8 : 16);
    auto spin = [](int ms) {
      QEventLoop loop;
      QTimer::singleShot(ms, &loop, &QEventLoop::quit);
      loop.exec();
    };
    spin(300);  // the fade-in and the first full paint are done
    for (auto _ : state) {
      double cpu0 = processCpuSeconds();
      uint64_t paints0 = overlay.panel()->paintCount();
      QElapsedTimer wall;
      wall.start();
      // The slowest quarter second, so that a stall shows and is not averaged away.
      double slowest = 1e9;
      uint64_t windowPaints = paints0;
      qint64 windowStart = 0;
      QTimer sample;
      sample.setTimerType(Qt::PreciseTimer);
      QObject::connect(&sample, &QTimer::timeout, [&] {
        qint64 now = wall.nsecsElapsed();
        uint64_t count = overlay.panel()->paintCount();
        slowest = std::min(slowest, double(count - windowPaints) / ((now - windowStart) / 1e9));
        windowPaints = count;
        windowStart = now;
      });
      sample.start(250);
      spin(2000);
      sample.stop();
      double seconds = wall.elapsed() / 1000.0;
      double cpu = processCpuSeconds() - cpu0;
      double paints = double(overlay.panel()->paintCount() - paints0);
      state.SetIterationTime(seconds);
      state.counters["cpu_ms_per_s"] = 1000.0 * cpu / seconds;
      state.counters["paints_per_s"] = paints / seconds;
      state.counters["min_paints_per_s"] = slowest;
      state.counters["cpu_ms_per_paint"] = paints > 0 ? 1000.0 * cpu / paints : 0;
    }
  }
}
BENCHMARK(BM_GlidingCpu)->Arg(0)->Arg(1)->ArgName("ink")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Process CPU over one second of the real event loop: the overlay shown with its loop settled, or hidden.
void BM_IdleCpu(benchmark::State& state) {
  const bool shown = state.range(0);
  FullHdDisplay display;
  const auto desk = fakes::desktop([&](fakes::Backends& b) { b.displays = fakes::borrow(display); });
  {
    desktop::OverlayController overlay(*desk);
    overlay.setMode("spotlight", 0.12, 68, std::nullopt);
    overlay.setTarget({0.4, 0.4}, false);
    if (!shown) overlay.reset();
    auto spin = [](int ms) {
      QEventLoop loop;
      QTimer::singleShot(ms, &loop, &QEventLoop::quit);
      loop.exec();
    };
    spin(300);  // fades and the first repaints are done
    for (auto _ : state) {
      double cpu0 = processCpuSeconds();
      uint64_t paints0 = overlay.panel()->paintCount();
      QElapsedTimer wall;
      wall.start();
      spin(1000);
      double cpu = processCpuSeconds() - cpu0;
      state.counters["paints_per_s"] = double(overlay.panel()->paintCount() - paints0) / (wall.elapsed() / 1000.0);
      state.SetIterationTime(wall.elapsed() / 1000.0);
      state.counters["cpu_ms_per_s"] = 1000.0 * cpu / (wall.elapsed() / 1000.0);
      state.counters["loop_running"] = overlay.smoothing();
    }
  }
}
BENCHMARK(BM_IdleCpu)->Arg(1)->Arg(0)->ArgName("shown")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
