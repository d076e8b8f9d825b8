// The sender's once-a-second "bwe" report: its Timer is a member of the sender, so it runs for as long as
// the sender is started and ends with close().
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "webrtc/webrtc_sender.h"

using namespace sidecar;
using namespace std::chrono_literals;

namespace {

// Records the "bwe" events of a running sender and checks their timing and rate. The sink stamps
// each report under mu and wakes waitFor, where the test blocks until two are in.
struct BweReports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> seen;  // when, bps
  // The callback keeps a pointer to this object, so the collector must outlive the sender.
  WebRTCSender::Emit sink() {
    return [this](const Event& e) {
      if (e.value("t", "") != "bwe") return;
      std::lock_guard lk(mu);
      seen.emplace_back(std::chrono::steady_clock::now(), e["bps"].get<int64_t>());
      cv.notify_all();
    };
  }
  // Counts from construction, so it returns at once if n reports are already in, and false on
  // timeout.
  bool waitFor(size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return seen.size() >= n; });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

}  // namespace

TEST(SenderBandwidthReport, RepeatsEverySecondWithTheEstimateUntilClosed) {
  BweReports reports;
  WebRTCSender s({.audio = false, .legacy = true, .fps = 30, .localAddresses = {}}, reports.sink(), [] {});
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(s.start(), "");
  ASSERT_TRUE(reports.waitFor(2, 20s)) << "reports so far: " << reports.count();
  {
    // This scope must end before count() below, which locks the same non-recursive mutex.
    std::lock_guard lk(reports.mu);
    EXPECT_GE(reports.seen[0].first - before, 1s) << "the first report comes one second after the start";
    for (const auto& [at, bps] : reports.seen) EXPECT_EQ(bps, 2'500'000) << "no feedback yet: the start rate";
  }
  s.close();
  const size_t atClose = reports.count();
  // Longer than the one-second period, so a timer still running would add a report.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reports.count(), atClose) << "no report after close()";
}
