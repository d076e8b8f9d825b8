// Media from the host to the sidecar over the Unix socket: the host's connect and one sendmsg per frame
// (header and payload together, as the bridge writes), against the sidecar's own listener and frame reader.
// Reports throughput for 1080p-sized access units and the time from the host's write until the reader has
// the whole frame (median and p99, in microseconds).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cast/sidecar/media_socket_path.h"
#include "media_frame.h"
#include "media_socket.h"

namespace {

uint64_t nowUS() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool sendFrame(int fd, uint8_t kind, uint64_t pts, const std::vector<uint8_t>& payload) {
  return media_socket::sendFrame(fd, kind, pts, payload.data(), payload.size());
}

// A sidecar-side reader on a fresh private socket, collecting each frame's transit time.
struct Link {
  media_socket::Place place = media_socket::makePlace();
  sidecar::MediaListener listener;
  std::thread reader;
  std::mutex mu;
  std::vector<uint64_t> transitUS;
  std::atomic<uint64_t> frames{0};
  int fd = -1;

  Link() {
    std::string err;
    if (!listener.open(place.socketPath, err)) std::abort();
    reader = std::thread([this] {
      const int c = listener.acceptOne();
      sidecar::FdReader r(c);
      std::string e;
      while (auto f = media_frame::readFrame(r, e)) {
        const uint64_t t = nowUS() - f->ptsUS;
        {
          std::lock_guard lk(mu);
          transitUS.push_back(t);
        }
        frames.fetch_add(1, std::memory_order_release);
      }
      ::close(c);
    });
    fd = media_socket::connectTo(place.socketPath);
    if (fd < 0) std::abort();
  }
  ~Link() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    reader.join();
    listener.removePath();
    media_socket::removePlace(place);
  }
};

void BM_MediaThroughput(benchmark::State& state) {
  const std::vector<uint8_t> au(size_t(state.range(0)), 0x5a);
  Link link;
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!sendFrame(link.fd, media_frame::kindVideo, nowUS(), au)) state.SkipWithError("send failed");
    ++sent;
  }
  while (link.frames.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  state.SetBytesProcessed(int64_t(sent) * int64_t(au.size() + media_frame::kHeaderBytes));
}
// A 1080p H.264 access unit: about 33 KB at 8 Mbit/s and 30 fps; a key frame several times that.
BENCHMARK(BM_MediaThroughput)->Arg(33'000)->Arg(250'000)->Arg(1'000'000)->UseRealTime();

// One frame at a time, paced as a live stream is, so the time measured is transit, not queueing.
void BM_MediaFrameTransit(benchmark::State& state) {
  const std::vector<uint8_t> au(size_t(state.range(0)), 0x5a);
  Link link;
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!sendFrame(link.fd, media_frame::kindVideo, nowUS(), au)) state.SkipWithError("send failed");
    ++sent;
    while (link.frames.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  std::vector<uint64_t> t;
  {
    std::lock_guard lk(link.mu);
    t = link.transitUS;
  }
  std::sort(t.begin(), t.end());
  if (!t.empty()) {
    state.counters["median_us"] = double(t[t.size() / 2]);
    state.counters["p99_us"] = double(t[std::min(t.size() - 1, t.size() * 99 / 100)]);
  }
}
BENCHMARK(BM_MediaFrameTransit)->Arg(33'000)->Arg(250'000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
