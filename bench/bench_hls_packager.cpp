// The HLS window under a direct cast's load: 8 Mbit/s of 30 fps H.264 with a key frame every 2 s plus
// 128 kbit/s AAC. Reports the packaging CPU as a share of one core, the memory the packager holds once
// its window is full (against six segments: the five listed and the open one), and the delay from a
// segment's last frame until an HTTP client polling the playlist sees it listed.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hls/packager.h"
#include "hls/segment_server.h"

namespace {

using sidecar::hls::Packager;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr size_t kFrameBytes = 8'000'000 / 8 / kFps;
constexpr int kAacPerSecond = 48000 / 1024;  // 46.875, rounded down; 47 every 8th second is close enough
constexpr size_t kAacBytes = 128'000 / 8 / 47;

struct Media {
  std::vector<uint8_t> key, delta, aac;
  Media() : key(kFrameBytes), delta(kFrameBytes), aac(kAacBytes, 0x21) {
    uint32_t x = 12345;
    for (auto* v : {&key, &delta})
      for (auto& b : *v) b = uint8_t(x = x * 1664525 + 1013904223);
    const uint8_t idr[] = {0, 0, 0, 1, 0x65}, slice[] = {0, 0, 0, 1, 0x41};
    std::copy(idr, idr + 5, key.begin());
    std::copy(slice, slice + 5, delta.begin());
    aac[0] = 0xFF;
    aac[1] = 0xF1;
  }
};

// One video frame, after the AAC frames due by its time; true for a key frame (one every 2 s).
bool feedFrame(Packager& p, const Media& m, int64_t frame, int64_t& aacCount) {
  const uint64_t t = uint64_t(frame) * 1000000 / kFps;
  while (uint64_t(aacCount) * 1024 * 1000000 / 48000 <= t) {
    p.pushAAC(m.aac);
    ++aacCount;
  }
  const bool key = frame % (2 * kFps) == 0;
  p.writeVideo(key ? m.key : m.delta, t, key);
  return key;
}

// One second of media per call, starting at frame index `frame`.
void feedSecond(Packager& p, const Media& m, int64_t& frame, int64_t& aacCount) {
  for (int i = 0; i < kFps; ++i, ++frame) feedFrame(p, m, frame, aacCount);
}

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_PackagingCpu(benchmark::State& state) {
  const Media m;
  Packager p;
  int64_t frame = 0, aacCount = 0;
  feedSecond(p, m, frame, aacCount);
  double cpu = 0;
  int64_t mediaSeconds = 0;
  for (auto _ : state) {
    const double c0 = threadCpuSeconds();
    feedSecond(p, m, frame, aacCount);
    cpu += threadCpuSeconds() - c0;
    ++mediaSeconds;
  }
  state.counters["core_pct"] = cpu / double(mediaSeconds) * 100.0;
  state.SetBytesProcessed(int64_t(mediaSeconds) * int64_t(kFrameBytes) * kFps);
}
BENCHMARK(BM_PackagingCpu)->Unit(benchmark::kMillisecond);

void BM_MemoryHeld(benchmark::State& state) {
  const Media m;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    auto p = std::make_unique<Packager>();
    int64_t frame = 0, aacCount = 0;
    size_t peak = 0;
    for (int s = 0; s < 120; ++s) {  // two minutes: the window has long been full
      feedSecond(*p, m, frame, aacCount);
      const auto mi = mallinfo2();
      peak = std::max(peak, mi.uordblks + mi.hblkhd - before);
    }
    const auto seg = p->segment("seg55.ts");
    const double segBytes = seg ? double(seg->data->size()) : 0;
    state.counters["peak_held_MB"] = double(peak) / 1e6;
    state.counters["segment_MB"] = segBytes / 1e6;
    state.counters["held_in_segments"] = segBytes > 0 ? double(peak) / segBytes : 0;
  }
}
BENCHMARK(BM_MemoryHeld)->Iterations(1)->Unit(benchmark::kMillisecond);

// Real time: frames paced at 30 fps, a client polling the playlist every millisecond over loopback.
void BM_ListingDelay(benchmark::State& state) {
  const Media m;
  for (auto _ : state) {
    Packager p;
    sidecar::hls::SegmentServer server(p);
    std::string err;
    const int port = server.listen("127.0.0.1", err);
    if (port < 0) {
      state.SkipWithError(err.c_str());
      return;
    }
    server.admit("127.0.0.1");
    constexpr int kSegments = 6;
    std::vector<Clock::time_point> lastFrame(kSegments + 1), keyIn(kSegments + 1), listed(kSegments + 1);
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      int next = 0;
      while (!stop && next < kSegments) {
        const auto res = cli.Get(server.playlistPath());
        const auto now = Clock::now();
        if (res && res->body.find("seg" + std::to_string(next) + ".ts") != std::string::npos) {
          std::lock_guard lk(mu);
          listed[next++] = now;
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto t0 = Clock::now();
    int64_t aacCount = 0;
    for (int64_t frame = 0; frame <= kSegments * 2 * kFps; ++frame) {
      const auto at = t0 + std::chrono::microseconds(frame * 1000000 / kFps);
      std::this_thread::sleep_until(at);
      const bool key = feedFrame(p, m, frame, aacCount);
      const auto done = Clock::now();
      std::lock_guard lk(mu);
      if (key && frame > 0) keyIn[frame / (2 * kFps) - 1] = done;
      if ((frame + 1) % (2 * kFps) == 0) lastFrame[frame / (2 * kFps)] = done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    poller.join();
    std::vector<double> fromLast, fromKey;
    for (int s = 0; s < kSegments; ++s) {
      if (listed[s] == Clock::time_point{}) continue;
      fromLast.push_back(std::chrono::duration<double, std::milli>(listed[s] - lastFrame[s]).count());
      fromKey.push_back(std::chrono::duration<double, std::milli>(listed[s] - keyIn[s]).count());
    }
    if (fromLast.size() != size_t(kSegments)) {
      state.SkipWithError("a segment was never listed");
      return;
    }
    std::sort(fromLast.begin(), fromLast.end());
    state.counters["last_frame_to_listed_median_ms"] = fromLast[fromLast.size() / 2];
    state.counters["last_frame_to_listed_max_ms"] = fromLast.back();
    state.counters["cutting_key_frame_to_listed_max_ms"] = *std::max_element(fromKey.begin(), fromKey.end());
  }
}
BENCHMARK(BM_ListingDelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
