#pragma once
// Plays an H.264 Annex-B file in a loop at a fixed frame rate into a media sink (the WebRTC sender's video, or
// the HLS packager), for the hand-run checks that need moving video without a host behind them.
//
// The file's NAL units are grouped into access units: a slice that begins a picture closes the unit being
// collected when that already holds a slice, the further slices of a picture stay in its unit (encoders that
// slice for threads or latency would otherwise have each slice sent as a frame of its own), and the units that
// are not slices (parameter sets and the like) travel with the slice they precede. That keeps each key frame's
// SPS and PPS in the key frame's own unit, so an HLS segment cut at the key frame starts decodable and the
// WebRTC packetiser sends them with the frame that needs them. SEI units are dropped. Times grow by one tick
// (1 s / fps in whole microseconds) per unit and keep growing across loops of the file, as a live stream's
// would.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "castv2/clock.h"
#include "media_route.h"

namespace sidecar::diagnostics {

// The NAL units of an Annex-B stream (three- and four-byte start codes), start codes removed. Empty units
// (two start codes in a row) are left out.
std::vector<std::span<const uint8_t>> nalUnits(std::span<const uint8_t> annexB);

struct AccessUnit {
  std::vector<uint8_t> annexB;  // each NAL unit behind 00 00 00 01
  bool keyFrame = false;        // holds a NAL unit of type 5
};

class AccessUnitGrouper {
 public:
  // Takes the next NAL unit of the stream; returns the unit it closed, if any.
  std::optional<AccessUnit> push(std::span<const uint8_t> nal);
  // The unit being collected at the end of the stream (none when it holds nothing).
  std::optional<AccessUnit> flush();

 private:
  AccessUnit cur_;
  bool curHasSlice_ = false;
  std::vector<uint8_t> pending_;  // non-slice units waiting for the next slice
};

class H264FileFeeder {
 public:
  // openFailed is told the error when the file cannot be read; the feeder then ends.
  H264FileFeeder(MediaSink& sink, std::string file, int fps, const castv2::Clock& clock = castv2::Clock::steady(),
                 std::function<void(const std::string&)> openFailed = {});
  H264FileFeeder(const H264FileFeeder&) = delete;
  H264FileFeeder& operator=(const H264FileFeeder&) = delete;

  // Feeds until stop() or a read failure.
  void run();
  // Ends run() at its next wait; any thread.
  void stop();

  uint64_t tickUS() const { return tickUS_; }

 private:
  // Waits for the next tick; false when stopped first.
  bool nextTick();
  bool deliver(const AccessUnit& au);

  MediaSink& sink_;
  const std::string file_;
  const castv2::Clock& clock_;
  const std::function<void(const std::string&)> openFailed_;
  const castv2::Clock::duration tick_;
  const uint64_t tickUS_;
  castv2::Clock::time_point due_;  // the last tick; the first unit goes one tick after construction
  uint64_t ptsUS_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The two feeders of the checks, each to be run on a task of its own. The track's reports a file it cannot
// open as "feedH264 open: ..." on standard error; the packager's ends silently.
std::unique_ptr<H264FileFeeder> feedH264File(MediaSink& track, const std::string& file, int fps,
                                             const castv2::Clock& clock = castv2::Clock::steady());
std::unique_ptr<H264FileFeeder> feedH264ToHLS(MediaSink& packager, const std::string& file, int fps,
                                              const castv2::Clock& clock = castv2::Clock::steady());

}  // namespace sidecar::diagnostics
