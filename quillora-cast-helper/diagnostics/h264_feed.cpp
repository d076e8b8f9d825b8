#include "diagnostics/h264_feed.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sidecar::diagnostics {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kNalSEI = 6;

int nalType(std::span<const uint8_t> nal) { return nal[0] & 0x1f; }
bool isSlice(int type) { return type >= 1 && type <= 5; }
// first_mb_in_slice opens the slice header as ue(v); a leading 1 bit codes 0, the first slice of a picture.
bool beginsPicture(std::span<const uint8_t> slice) { return slice.size() < 2 || (slice[1] & 0x80); }

void appendNal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

int ticksPerSecond(int fps) { return fps > 0 ? fps : 24; }

// The whole file, or none with err set.
std::optional<std::vector<uint8_t>> readFile(const std::string& path, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    err = "read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return data;
}

}  // namespace

std::vector<std::span<const uint8_t>> nalUnits(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> out;
  size_t begin = std::string::npos;  // first byte of the unit being read
  size_t i = 0;
  const auto close = [&](size_t end) {
    if (begin == std::string::npos) return;
    // The zero of a four-byte start code belongs to the next start code, not to this unit.
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) out.push_back(s.subspan(begin, end - begin));
  };
  while (i + 2 < s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      close(i);
      i += 3;
      begin = i;
      continue;
    }
    ++i;
  }
  close(s.size());
  return out;
}

std::optional<AccessUnit> AccessUnitGrouper::push(std::span<const uint8_t> nal) {
  if (nal.empty()) return std::nullopt;
  const int type = nalType(nal);
  if (type == kNalSEI) return std::nullopt;
  if (!isSlice(type)) {
    // Before the unit's first slice it is part of that unit; after it, it belongs to the next picture.
    appendNal(curHasSlice_ ? pending_ : cur_.annexB, nal);
    return std::nullopt;
  }
  std::optional<AccessUnit> closed;
  if (curHasSlice_ && beginsPicture(nal)) {
    closed = std::move(cur_);
    cur_ = AccessUnit{};
  }
  cur_.annexB.insert(cur_.annexB.end(), pending_.begin(), pending_.end());
  pending_.clear();
  appendNal(cur_.annexB, nal);
  cur_.keyFrame = cur_.keyFrame || type == 5;
  curHasSlice_ = true;
  return closed;
}

std::optional<AccessUnit> AccessUnitGrouper::flush() {
  cur_.annexB.insert(cur_.annexB.end(), pending_.begin(), pending_.end());
  pending_.clear();
  curHasSlice_ = false;
  if (cur_.annexB.empty()) return std::nullopt;
  std::optional<AccessUnit> last = std::move(cur_);
  cur_ = AccessUnit{};
  return last;
}

H264FileFeeder::H264FileFeeder(MediaSink& sink, std::string file, int fps, const castv2::Clock& clock,
                               std::function<void(const std::string&)> openFailed)
    : sink_(sink),
      file_(std::move(file)),
      clock_(clock),
      openFailed_(std::move(openFailed)),
      tick_(std::chrono::duration_cast<castv2::Clock::duration>(
          std::chrono::nanoseconds(1'000'000'000 / ticksPerSecond(fps)))),
      tickUS_(1'000'000 / uint64_t(ticksPerSecond(fps))),
      due_(clock.now()) {}

void H264FileFeeder::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool H264FileFeeder::nextTick() {
  std::unique_lock lk(mu_);
  due_ += tick_;
  // A feeder that fell behind sends the late unit now instead of catching up in a burst.
  if (const auto now = clock_.now(); due_ < now) due_ = now;
  castv2::waitUntil(clock_, cv_, lk, due_, [&] { return stopped_; });
  return !stopped_;
}

bool H264FileFeeder::deliver(const AccessUnit& au) {
  if (!nextTick()) return false;
  sink_.video(au.annexB, ptsUS_, au.keyFrame);
  ptsUS_ += tickUS_;
  return true;
}

void H264FileFeeder::run() {
  for (;;) {
    std::string err;
    const auto data = readFile(file_, err);
    if (!data) {
      if (openFailed_) openFailed_(err);
      return;
    }
    AccessUnitGrouper grouper;
    bool any = false;
    for (const auto nal : nalUnits(*data)) {
      if (auto au = grouper.push(nal)) {
        any = true;
        if (!deliver(*au)) return;
      }
    }
    if (auto last = grouper.flush()) {
      any = true;
      if (!deliver(*last)) return;
    }
    // A file without a single unit must not turn the loop into a busy one.
    if (!any && !nextTick()) return;
  }
}

std::unique_ptr<H264FileFeeder> feedH264File(MediaSink& track, const std::string& file, int fps,
                                             const castv2::Clock& clock) {
  return std::make_unique<H264FileFeeder>(track, file, fps, clock, [](const std::string& err) {
    std::fprintf(stderr, "feedH264 open: %s\n", err.c_str());
  });
}

std::unique_ptr<H264FileFeeder> feedH264ToHLS(MediaSink& packager, const std::string& file, int fps,
                                              const castv2::Clock& clock) {
  return std::make_unique<H264FileFeeder>(packager, file, fps, clock);
}

}  // namespace sidecar::diagnostics
