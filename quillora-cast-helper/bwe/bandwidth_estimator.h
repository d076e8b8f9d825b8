#pragma once
// Send-side bandwidth estimate over transport-wide feedback: what the receiver saw of each packet (arrival
// time, or lost) turned into a target bitrate for the encoder. Two bounds, the lower wins: a delay-based one
// that backs off as soon as queues start to grow along the path, and a loss-based one that backs off when
// the path drops more than random loss explains. Plain C++ with no media-stack types, so the same code runs
// in a simulated network in the tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace sidecar {

struct PacketFeedback {
  int64_t sendTimeUs;                    // sender's clock
  std::optional<int64_t> arrivalTimeUs;  // receiver's clock, arbitrary offset; nullopt: lost
  int sizeBytes;
};

namespace bwe {
class Estimator;
}

class BandwidthEstimator {
 public:
  struct Config {
    int64_t startBps;
    int64_t minBps = 100'000;
    int64_t maxBps = 40'000'000;
  };

  explicit BandwidthEstimator(Config c);
  ~BandwidthEstimator();
  BandwidthEstimator(BandwidthEstimator&&) noexcept;
  BandwidthEstimator& operator=(BandwidthEstimator&&) noexcept;

  // One transport-wide feedback report's packets, in transport sequence order; nowUs on the sender's clock.
  // Called from one thread at a time; targetBps() may be read from any thread meanwhile.
  // A report delivered twice counts once; one that arrives after a newer one still counts.
  void onFeedback(const std::vector<PacketFeedback>& packets, int64_t nowUs);

  int64_t targetBps() const;
  // What the link delivered when the estimate last backed off from a queue, while that still holds (a
  // faster delivery since, or a slower one at a back-off, starts over); none before. From the thread that
  // gives the feedback.
  std::optional<int64_t> linkCapacityBps() const;

 private:
  std::unique_ptr<bwe::Estimator> impl_;
};

}  // namespace sidecar
