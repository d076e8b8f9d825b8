// The phone's audio stream: the delay from the sound backend handing over a chunk to its "aud" line being
// built (the hop onto the capture's queue plus the line), and the CPU each chunk costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/audio_source.h"
#include "server/audio_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// Hands chunks to the capture the way the PulseAudio thread does, from the caller's thread.
class BenchSource final : public platform::AudioSource {
 public:
  struct Rec final : platform::AudioRecording {
    explicit Rec(BenchSource* s) : src(s) {}
    ~Rec() override { src->fn = nullptr; }
    BenchSource* src;
  };
  std::unique_ptr<platform::AudioRecording> record(int, ChunkFn onChunk, FailFn) override {
    fn = std::move(onChunk);
    return std::make_unique<Rec>(this);
  }
  ChunkFn fn;
};

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_AudioChunkToLine(benchmark::State& state) {
  const qsizetype bytes = state.range(0);
  BenchSource source;
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point builtAt;
  bool built = false;
  {
    AudioStream stream(
        source, [] { return true; }, [](const QJsonObject&, quint64) {},
        [&](const QByteArray& line, quint64) {
          benchmark::DoNotOptimize(line.constData());
          std::lock_guard<std::mutex> l(mu);
          builtAt = Clock::now();
          built = true;
          cv.notify_one();
        });
    stream.start(1);
    stream.capture().drain();
    const QByteArray chunk(bytes, '\x11');
    std::vector<double> delaysUs;
    const double cpu0 = cpuSeconds();
    for (auto _ : state) {
      const auto t0 = Clock::now();
      source.fn(chunk);
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return built; });
      built = false;
      delaysUs.push_back(std::chrono::duration<double, std::micro>(builtAt - t0).count());
    }
    const double cpuPerChunk = (cpuSeconds() - cpu0) / double(delaysUs.size());
    std::sort(delaysUs.begin(), delaysUs.end());
    state.counters["median_us"] = delaysUs[delaysUs.size() / 2];
    state.counters["p99_us"] = delaysUs[std::min(delaysUs.size() - 1, delaysUs.size() * 99 / 100)];
    // The mono stream hands out about 200 chunks a second (5 ms each) at 480 bytes, 100 at 960.
    const double perSecond = 48000.0 * 2 / double(bytes);
    state.counters["cpu_pct_of_core"] = cpuPerChunk * perSecond * 100;
    stream.stop();
  }
}
BENCHMARK(BM_AudioChunkToLine)->Arg(480)->Arg(960)->Iterations(20000)->UseRealTime();

void BM_AudioLineOnly(benchmark::State& state) {
  const QByteArray chunk(state.range(0), '\x11');
  for (auto _ : state) benchmark::DoNotOptimize(AudioStream::line(chunk));
}
BENCHMARK(BM_AudioLineOnly)->Arg(480)->Arg(960);

}  // namespace

BENCHMARK_MAIN();
