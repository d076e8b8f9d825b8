// Input injection against a private Xvfb, with an X client reading what arrives.
//
// PointerMoves/<rate>: "mm" messages paced at 250 or 1,000 per second. host_* is the injector's own time per
// message (call to XTest request sent); arrive_* is call to the observing client reading the MotionNotify.
// backlog_us compares the median arrival latency of the last tenth with the first tenth: it stays near 0
// unless latency accumulates.
// TypeMixedText: one 1,000-character "text" of Latin, accented, Cyrillic, Greek and emoji characters.
#include <benchmark/benchmark.h>

#include <QString>
#include <algorithm>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/injector.h"
#include "desktop/x_observer.h"
#include "platform/desktop.h"
#include "support/xvfb.cpp"  // the tests' private X server, built into this benchmark

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Desktop {
  XvfbServer x{QStringLiteral("2560x1440x24")};
  XObserver observer;
  std::unique_ptr<platform::Desktop> desktop = platform::makeLinuxDesktop();
  platform::EventSink* sink = &desktop->input();
  Injector injector{*sink, desktop->displays()};
};

void PointerMoves(benchmark::State& state) {
  const int rate = int(state.range(0));
  const int count = rate * 2;  // two seconds of moves
  Desktop d;
  if (!d.x.ok() || !d.observer.ok()) {
    state.SkipWithError("no X server");
    return;
  }
  for (auto _ : state) {
    d.sink->warpPointer({100, 700});
    d.sink->pointerLocation();
    d.observer.drain();
    d.observer.clear();
    std::vector<Clock::time_point> sent(count);
    std::vector<double> host(count);
    auto interval = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      next += interval;
      auto t0 = Clock::now();
      d.injector.mouseMove(1, 0);
      auto t1 = Clock::now();
      sent[i] = t0;
      host[i] = std::chrono::duration<double, std::micro>(t1 - t0).count();
    }
    d.sink->pointerLocation();
    d.observer.drain();
    std::unordered_map<int, Clock::time_point> arrived;
    for (const auto& m : d.observer.motions()) arrived.emplace(m.at.x(), m.when);
    std::vector<double> arrive;
    int missing = 0;
    for (int i = 0; i < count; ++i) {
      auto it = arrived.find(101 + i);
      if (it == arrived.end()) {
        ++missing;
        continue;
      }
      arrive.push_back(std::chrono::duration<double, std::micro>(it->second - sent[i]).count());
    }
    size_t tenth = std::max<size_t>(1, arrive.size() / 10);
    std::vector<double> first(arrive.begin(), arrive.begin() + ptrdiff_t(std::min(tenth, arrive.size())));
    std::vector<double> last(arrive.end() - ptrdiff_t(std::min(tenth, arrive.size())), arrive.end());
    state.counters["host_median_us"] = percentile(host, 0.5);
    state.counters["host_p99_us"] = percentile(host, 0.99);
    state.counters["arrive_median_us"] = percentile(arrive, 0.5);
    state.counters["arrive_p99_us"] = percentile(arrive, 0.99);
    state.counters["backlog_us"] = percentile(last, 0.5) - percentile(first, 0.5);
    state.counters["missing"] = missing;
  }
}
BENCHMARK(PointerMoves)->Arg(250)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void TypeMixedText(benchmark::State& state) {
  Desktop d;
  if (!d.x.ok() || !d.observer.ok()) {
    state.SkipWithError("no X server");
    return;
  }
  const QString pieces[] = {
      QStringLiteral("The quick brown fox "), QString::fromUtf8("héllo café "), QString::fromUtf8("Жизнь прекрасна "),
      QString::fromUtf8("αβγ δέλτα "),        QString::fromUtf8("😀👍 "),         QStringLiteral("\n")};
  QString text;
  for (int i = 0; text.size() < 1000; ++i) text += pieces[i % 6];
  text.truncate(1000);
  if (text.back().isHighSurrogate()) text.chop(1);
  QString want = text;
  want.replace(QStringLiteral("\r"), QString());
  for (auto _ : state) {
    d.observer.clear();
    auto t0 = Clock::now();
    d.injector.text(text, 0);
    auto t1 = Clock::now();
    d.observer.waitFor([&] { return d.observer.typed().size() >= want.size(); }, std::chrono::seconds(30));
    auto t2 = Clock::now();
    state.counters["host_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.counters["typed_ms"] = std::chrono::duration<double, std::milli>(t2 - t0).count();
    state.counters["exact"] = d.observer.typed() == want ? 1 : 0;
  }
}
BENCHMARK(TypeMixedText)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
