#pragma once
// How much the video's retransmissions may send. They leave from webrtcbin's RTX sender the moment a
// receiver asks, past the pacer, and a receiver asks most when the path has just got slower: the packets
// it lost to the overflowing queue. Resent at once in full they offer the shrunken link several times what
// it carries (an 8 to 3 Mbit/s step saw some 20 Mbit/s offered and most of it lost for seconds), which
// keeps the queue overflowing and loses the new packets too.
//
// So retransmissions get a token bucket of their own: they may use `share` of the bandwidth estimate, in
// bursts of up to `depthUs` of that rate; what is over is not sent (the receiver asks again or gives up on
// the picture, which its next key frame repairs). The share stays within the room the estimate leaves under
// the link: it backs off to 0.85 times what the link delivered, which leaves some 18 % of the estimate free.
// Plain state without a clock or I/O: every call takes the time.
#include <cstdint>

namespace sidecar {

class RetransmissionBudget {
 public:
  struct Config {
    double share = 0.15;
    int64_t depthUs = 250'000;
    int minDepthBytes = 2 * 1500;      // a couple of packets, however low the estimate,
    int64_t minEstimateBps = 100'000;  // and refilled as if it were at least this
  };

  RetransmissionBudget(Config c, int64_t estimateBps, int64_t nowUs);

  void setEstimate(int64_t bps, int64_t nowUs);
  // Whether a retransmission of this size may go now; when it may, it is counted against the budget.
  bool take(int bytes, int64_t nowUs);

  int64_t sent() const { return sent_; }
  int64_t refused() const { return refused_; }

 private:
  double rateBytesPerUs() const;
  double depthBytes() const;
  void refill(int64_t nowUs);

  Config c_;
  int64_t estimateBps_;
  double tokens_;
  int64_t lastUs_;
  int64_t sent_ = 0;
  int64_t refused_ = 0;
};

}  // namespace sidecar
