#pragma once
// When each outgoing video RTP packet may leave. An encoder's frame, and a key frame most of all, comes out
// as one burst of packets; sent at once it fills the bottleneck's queue (or the socket's send buffer, whose
// overflow is a silent drop) in a few milliseconds, and the delay and loss that causes read to the bandwidth
// estimate as congestion the average rate never made.
//
// The pacer lets the packets out at `factor` times the current estimate: above the encoder's rate, so a
// frame is not held for long, yet close enough to the estimate that a key frame (a third of a second's bytes
// at once) does not overrun a link the estimate is nearing. At 2x on an 8 Mbit/s link the estimate backed
// off at every key frame from about 5 Mbit/s on and stayed under 5.6 Mbit/s; at 1.5x it climbs past
// 6.5 Mbit/s before key frames queue enough to show.
//
// Once the estimate has backed off from a queue, the rate the link delivered then is known (its capacity),
// and the pacer goes no faster than that, nor slower than the estimate: sending a key frame faster than
// the bottleneck drains does not deliver it sooner, it only moves its queue from here into the bottleneck,
// where the delay detector reads it as overuse and every other packet (and the sound) waits behind it.
//
// Packets leave in bursts: a frame's first `burstUs` worth at the pacing rate, or half an average frame at the
// estimate (`frameBurstUs` of it) if that is more, at once; then, while more wait, half that whenever as much
// has drained. A frame no bigger than that goes as it comes: pacing the light frames of a screen (a colour
// change is some 10 KB) at a modest estimate added 10 ms to their glass-to-glass time and doubled its p90 on
// an idle LAN, while what overruns a link is the key frame, which is spread all the same. The sending thread
// wakes a few hundred times a second rather than once per packet, and a frame's last packet leaves at most
// half a burst later than an even spread at the pacing rate after its first burst would send it.
//
// The queue is bounded in time: no packet waits longer than about `maxDelayUs`. When the pacing rate would
// not empty the queue by the time its oldest packet has waited that long, the pacer goes as fast as that
// takes (an estimate that fell far below what the encoder still sends must not turn into seconds of picture
// delay). Nothing is dropped for lateness: the payloader has numbered the packets, so one dropped here is a
// hole the receiver asks for in vain. Only past `maxQueueBytes`, which no encoder within the estimate's
// ceiling reaches, are new packets refused (for an upstream that outruns any rate).
//
// Items of size 0 cost nothing: they keep their place in the order (the stream's events) and leave as soon
// as they reach the head. Plain state without a clock or I/O: every call takes the time.
#include <cstdint>
#include <deque>
#include <optional>

namespace sidecar {

class Pacer {
 public:
  struct Config {
    double factor = 1.5;
    int64_t burstUs = 3'000;
    int64_t frameBurstUs = 16'667;
    int64_t maxDelayUs = 250'000;
    int64_t maxQueueBytes = 2 << 20;
    int64_t minRateBps = 200'000;
  };

  Pacer(Config c, int64_t estimateBps, int64_t nowUs);

  // The estimate (and the link's capacity, when known) moves the pacing rate from now on.
  void setEstimate(int64_t bps, int64_t nowUs, std::optional<int64_t> capacityBps = std::nullopt);
  // Queues one item; false when the queue is full and it is refused.
  bool push(int bytes, int64_t nowUs);
  // When the head may leave (nowUs when it may at once); none when the queue is empty.
  std::optional<int64_t> nextSendUs(int64_t nowUs) const;
  struct Sent {
    int bytes;
    int64_t waitedUs;
  };
  // Takes the head when it may leave now.
  std::optional<Sent> pop(int64_t nowUs);
  // Forgets what is queued (a flush); the budget is kept.
  void clear();

  // The pacing rate without the speed-up for a long queue.
  int64_t rateBps() const;
  size_t queuedItems() const { return queue_.size(); }
  int64_t queuedBytes() const { return queuedBytes_; }
  int64_t refused() const { return refused_; }

 private:
  struct Item {
    int bytes;
    int64_t queuedUs;
  };
  // Bytes per microsecond as of the last update, the speed-up included.
  double sendRate() const;
  double burstBytes(double rate) const;
  // The debt once drained up to nowUs at the current rate.
  double debtAt(int64_t nowUs) const;
  void advance(int64_t nowUs);

  Config c_;
  int64_t estimateBps_;
  std::optional<int64_t> capacityBps_;
  std::deque<Item> queue_;
  int64_t queuedBytes_ = 0;
  int64_t refused_ = 0;
  double debtBytes_ = 0;  // sent ahead of the pacing line; drains at the send rate
  int64_t lastUs_;
};

}  // namespace sidecar
