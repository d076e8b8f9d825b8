// The bandwidth estimate on the simulated link (tests/cast_helper/bwe/sim_network.h): convergence figures
// as counters (seconds, shares of capacity, milliseconds of queueing), and the estimator's own CPU per
// feedback report at 10 and 40 Mbit/s.
#include <benchmark/benchmark.h>

#include <vector>

#include "cast_helper/bwe/sim_network.h"

namespace {

using bwe_sim::LinkConfig;
using bwe_sim::Report;
using bwe_sim::SenderShape;
using bwe_sim::Simulation;

// Simulated time counts in microseconds, so 40 * kSecond is 40'000'000.
constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kStartBps = 4'000'000;

SenderShape shapeOf(int64_t arg) {
  // 0: evenly paced; otherwise 30 fps frames paced at arg/10 times the target.
  if (arg == 0) return {};
  // Tenths let an integer argument carry a fraction: 25 becomes 2.5 times the target, and 1000
  // becomes 100 times, which sends each frame almost as one burst.
  return {.fps = 30, .pacingFactor = double(arg) / 10};
}

// Runs 40 simulated seconds from a 4 Mbit/s start on an unchanging link. The results are the
// counters; the reported time is only what the simulation cost to compute.
void BM_ConvergeTenMegabits(benchmark::State& state) {
  LinkConfig link;
  for (auto _ : state) {
    Simulation sim(link, shapeOf(state.range(0)), {.startBps = kStartBps});
    sim.runUntil(40 * kSecond);
    const double cap = double(link.capacityBps);
    // Empty if the estimate never got that far; the counter then reads -1, which no real time can
    // be.
    const auto reached = sim.firstTime(0, [&](int64_t bps) { return double(bps) >= 0.85 * cap; });
    state.counters["to_85pct_s"] = reached ? double(*reached) / kSecond : -1;
    // These windows open at 10 s to leave the initial climb out.
    state.counters["util_10_40s"] = sim.meanBps(10 * kSecond, 40 * kSecond) / cap;
    state.counters["min_10_40s"] = double(sim.minBps(10 * kSecond, 40 * kSecond)) / cap;
    state.counters["max"] = double(sim.maxBps()) / cap;
    state.counters["queue_mean_ms"] = sim.meanQueueWaitUs(10 * kSecond, 40 * kSecond) / 1000;
    state.counters["queue_max_ms"] = double(sim.maxQueueWaitUs()) / 1000;
  }
}
BENCHMARK(BM_ConvergeTenMegabits)->Arg(0)->Arg(25)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StepDownToThree(benchmark::State& state) {
  LinkConfig link;
  for (auto _ : state) {
    Simulation sim(link, shapeOf(state.range(0)), {.startBps = kStartBps});
    sim.runUntil(20 * kSecond);
    sim.link().setCapacity(sim.nowUs(), 3'000'000);
    sim.runUntil(35 * kSecond);
    // Searches from the moment of the step and subtracts it, so a crossing at 21.5 s reads as 1.5.
    // The threshold lies 10% above the new 3 Mbit/s.
    const auto under = sim.firstTime(20 * kSecond, [](int64_t bps) { return bps < 3'300'000; });
    state.counters["under_3.3M_s"] = under ? double(*under - 20 * kSecond) / kSecond : -1;
    // Leaves 5 s after the step for settling, then divides by the new capacity, not the one the
    // link began with.
    state.counters["util_25_35s"] = sim.meanBps(25 * kSecond, 35 * kSecond) / 3e6;
    state.counters["queue_max_ms"] = double(sim.maxQueueWaitUs(20 * kSecond)) / 1000;
  }
}
BENCHMARK(BM_StepDownToThree)->Arg(0)->Arg(25)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RandomLossFivePercent(benchmark::State& state) {
  LinkConfig link;
  for (auto _ : state) {
    Simulation sim(link, shapeOf(state.range(0)), {.startBps = kStartBps});
    sim.runUntil(15 * kSecond);
    // The loss starts after 15 s of climbing, and the counters cover only the lossy stretch.
    sim.link().setLossRate(0.05);
    sim.runUntil(60 * kSecond);
    const double cap = double(link.capacityBps);
    state.counters["mean_15_60s"] = sim.meanBps(15 * kSecond, 60 * kSecond) / cap;
    state.counters["min_15_60s"] = double(sim.minBps(15 * kSecond, 60 * kSecond)) / cap;
  }
}
BENCHMARK(BM_RandomLossFivePercent)->Arg(0)->Arg(25)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CeilingOnHundredMegabits(benchmark::State& state) {
  LinkConfig link;
  link.capacityBps = 100'000'000;
  // Bits per second over 16 is half a second of traffic in bytes: 100 Mbit/s is 12'500'000 bytes a
  // second, and the queue holds 6'250'000.
  link.queueLimitBytes = link.capacityBps / 16;
  for (auto _ : state) {
    Simulation sim(link, SenderShape{}, {.startBps = kStartBps});
    sim.runUntil(30 * kSecond);
    const auto reached = sim.firstTime(0, [](int64_t bps) { return bps >= 40'000'000; });
    state.counters["to_40M_s"] = reached ? double(*reached) / kSecond : -1;
    state.counters["max_Mbps"] = double(sim.maxBps()) / 1e6;
  }
}
BENCHMARK(BM_CeilingOnHundredMegabits)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reports recorded from a converged run at the given capacity, replayed into a fresh estimator.
std::vector<Report> recordReports(int64_t capacityBps) {
  LinkConfig link;
  link.capacityBps = capacityBps;
  link.queueLimitBytes = capacityBps / 16;
  std::vector<Report> out;
  // Starts at 90% of capacity, 9 Mbit/s for a link of 10, so little of the trace is ramp-up.
  Simulation sim(link, SenderShape{.fps = 30, .pacingFactor = 2.5}, {.startBps = capacityBps * 9 / 10});
  sim.runUntil(30 * kSecond, [&](sidecar::BandwidthEstimator& e, const Report& r) {
    // The callback feeds the simulation's own estimator as well as recording the report.
    e.onFeedback(r.packets, r.deliverUs);
    out.push_back(r);
  });
  return out;
}

void BM_FeedbackReport(benchmark::State& state) {
  const int64_t capacity = state.range(0) * 1'000'000;
  const std::vector<Report> reports = recordReports(capacity);
  sidecar::BandwidthEstimator est({.startBps = capacity * 9 / 10});
  size_t i = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    // Report times would jump back when the trace restarts, so a new estimator takes over. The
    // pause keeps its construction out of the measurement.
    if (i == reports.size()) {
      state.PauseTiming();
      est = sidecar::BandwidthEstimator({.startBps = capacity * 9 / 10});
      i = 0;
      state.ResumeTiming();
    }
    est.onFeedback(reports[i].packets, reports[i].deliverUs);
    packets += int64_t(reports[i].packets.size());
    ++i;
    benchmark::DoNotOptimize(est.targetBps());
  }
  state.counters["packets_per_report"] = benchmark::Counter(double(packets) / double(state.iterations()));
}
BENCHMARK(BM_FeedbackReport)->Arg(10)->Arg(40)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
