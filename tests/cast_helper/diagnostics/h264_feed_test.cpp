// The file feeders of the diagnostic modes: how a file's NAL units become access units, their key flags
// and times, and the pacing of one unit per tick, on a hand-driven clock.
#include "diagnostics/h264_feed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace sidecar::diagnostics {
namespace {

using namespace std::chrono_literals;

// A NAL unit of the given type with a body that tells units apart and holds no zero byte. A slice of a
// negative type continues the picture begun before it (first_mb_in_slice is not 0).
std::vector<uint8_t> nal(int type, int index) {
  if (type < 0) return {uint8_t(0x60 | -type), uint8_t(0x40 + index), 0x11};
  return {uint8_t(0x60 | type), uint8_t(0xA0 + index), 0x11};
}

// The NAL units of the file, each behind a four- or (every second one) a three-byte start code, as
// encoders mix them.
std::vector<uint8_t> annexBFile(const std::vector<int>& types) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i % 2 == 0) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    const auto n = nal(types[i], int(i));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

struct Written {
  std::vector<uint8_t> annexB;
  uint64_t ptsUS;
  bool key;
  castv2::Clock::time_point at;
};

class RecordingSink : public MediaSink {
 public:
  explicit RecordingSink(const castv2::Clock& clock) : clock_(clock) {}
  void video(std::span<const uint8_t> au, uint64_t ptsUS, bool keyFrame) override {
    std::lock_guard lk(mu_);
    units_.push_back({{au.begin(), au.end()}, ptsUS, keyFrame, clock_.now()});
    cv_.notify_all();
  }
  void pcm(std::span<const uint8_t>) override {}
  void aac(std::span<const uint8_t>) override {}
  bool waitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return units_.size() >= n; });
  }
  std::vector<Written> units() {
    std::lock_guard lk(mu_);
    return units_;
  }

 private:
  const castv2::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Written> units_;
};

// The feeder on a task of its own, stopped and joined however the test ends.
class FeederTask {
 public:
  explicit FeederTask(H264FileFeeder& f) : feeder_(f), task_([&f] { f.run(); }) {}
  ~FeederTask() { stop(); }
  void stop() {
    feeder_.stop();
    if (task_.joinable()) task_.join();
  }

 private:
  H264FileFeeder& feeder_;
  std::thread task_;
};

class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes)
      : path_(::testing::TempDir() + "feed-" + std::to_string(::getpid()) + "-" + std::to_string(next_++) + ".h264") {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static inline int next_ = 0;
  std::string path_;
};

struct GroupingCase {
  const char* name;
  std::vector<int> file;                // NAL unit types in file order
  std::vector<std::vector<int>> units;  // indexes into file, per expected access unit
  std::vector<bool> keys;
};

const GroupingCase kGrouping[] = {
    {"sei is skipped", {7, 8, 6, 5, 6, 1}, {{0, 1, 3}, {5}}, {true, false}},
    {"parameter sets before the first slice join it", {9, 7, 8, 5, 1}, {{0, 1, 2, 3}, {4}}, {true, false}},
    {"a slice after a slice closes the unit", {1, 1, 2, 1}, {{0}, {1}, {2}, {3}}, {false, false, false, false}},
    {"parameter sets after a slice travel with the next key frame",
     {7, 8, 5, 1, 7, 8, 5, 1},
     {{0, 1, 2}, {3}, {4, 5, 6}, {7}},
     {true, false, true, false}},
    {"units after the last slice stay in the last unit", {5, 1, 12}, {{0}, {1, 2}}, {true, false}},
    {"the further slices of a picture stay in its unit",
     {7, 8, 5, -5, 1, -1, -1},
     {{0, 1, 2, 3}, {4, 5, 6}},
     {true, false}},
    {"only type 5 is a key frame", {5, 5, 3, 4}, {{0}, {1}, {2}, {3}}, {true, true, false, false}},
};

void PrintTo(const GroupingCase& c, std::ostream* os) { *os << c.name; }

class Grouping : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(Grouping, UnitsKeyFlagsAndTicksOverTwoLoopsOfTheFile) {
  const GroupingCase& c = GetParam();
  TempFile file(annexBFile(c.file));
  common::ManualQueueClock clock;
  const auto start = clock.now();
  RecordingSink sink(clock);
  auto feeder = feedH264ToHLS(sink, file.path(), 24, clock);
  FeederTask task(*feeder);

  const size_t perLoop = c.units.size();
  const auto tick = std::chrono::nanoseconds(1'000'000'000 / 24);
  for (size_t i = 0; i < 2 * perLoop; ++i) {
    clock.advance(tick);
    ASSERT_TRUE(sink.waitCount(i + 1)) << "unit " << i;
  }
  task.stop();

  const auto units = sink.units();
  ASSERT_EQ(units.size(), 2 * perLoop);
  for (size_t i = 0; i < units.size(); ++i) {
    std::vector<uint8_t> want;
    for (int idx : c.units[i % perLoop]) {
      want.insert(want.end(), {0, 0, 0, 1});
      const auto n = nal(c.file[size_t(idx)], idx);
      want.insert(want.end(), n.begin(), n.end());
    }
    EXPECT_EQ(units[i].annexB, want) << "unit " << i;
    EXPECT_EQ(units[i].key, c.keys[i % perLoop]) << "unit " << i;
    // One tick in whole microseconds per unit, on through the second loop of the file.
    EXPECT_EQ(units[i].ptsUS, 41'666u * i) << "unit " << i;
    // Written only once its tick had come.
    EXPECT_EQ(units[i].at, start + (i + 1) * tick) << "unit " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Feeder, Grouping, ::testing::ValuesIn(kGrouping), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(Feeder, AFileThatCannotBeOpenedEndsTheFeeder) {
  const std::string missing = ::testing::TempDir() + "no-such-clip.h264";
  common::ManualQueueClock clock;
  RecordingSink sink(clock);
  struct Case {
    std::unique_ptr<H264FileFeeder> feeder;
    std::string stderrText;
  };
  Case cases[] = {
      {feedH264File(sink, missing, 24, clock), "feedH264 open: open " + missing + ": No such file or directory\n"},
      {feedH264ToHLS(sink, missing, 24, clock), ""},
  };
  for (Case& c : cases) {
    ::testing::internal::CaptureStderr();
    c.feeder->run();  // returns at once: nothing to wait for
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
  }
  EXPECT_TRUE(sink.units().empty());
}

TEST(NalUnits, SplitsAtBothStartCodeLengthsAndDropsEmptyUnits) {
  const std::vector<uint8_t> s = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0, 0, 1, 0x65, 0x88, 0x00};
  const auto units = nalUnits(s);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(units[0].begin(), units[0].end()), (std::vector<uint8_t>{0x67, 0x42}));
  EXPECT_EQ(std::vector<uint8_t>(units[1].begin(), units[1].end()), (std::vector<uint8_t>{0x68, 0xCE}));
  // Trailing zero bytes at the end of the stream are padding, not part of the slice.
  EXPECT_EQ(std::vector<uint8_t>(units[2].begin(), units[2].end()), (std::vector<uint8_t>{0x65, 0x88}));
}

}  // namespace
}  // namespace sidecar::diagnostics
