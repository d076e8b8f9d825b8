#pragma once
// The live HLS window: the host's H.264 access units and ADTS AAC frames become MPEG-TS segments of at
// least 2 s, each begun on a key frame, of which the newest five are listed in a live playlist. Audio is
// laid onto the video clock, one AAC frame every 1920 ticks from the first video frame, because the host's
// AAC frames carry no usable times; when none is waiting a frame of silence keeps the timeline whole.
// Fed by the media task, read by the HTTP server's tasks; one lock guards everything, so a reader sees the
// window either before or after a segment is finished.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hls/ts_muxer.h"
#include "media_route.h"

namespace sidecar::hls {

inline constexpr int kWindow = 5;
inline constexpr int64_t kAacFrameTicks = 1920;  // 1024 samples at 48 kHz on the 90 kHz clock
inline constexpr size_t kAacFifoCap = 80;
inline constexpr double kMinSegmentSeconds = 2.0;
// Players stop on a target duration that changes, so it is fixed by the first playlist that lists a
// segment and never moves after. The fallback's encoder makes a key frame at least every second (and the
// keep-alive repeats a still screen every 0.4 s), so its segments last 2.0 to 2.8 s: 3 covers them.
inline constexpr int kMinTargetSeconds = 3;
// What the empty window's playlist names before any segment exists.
inline constexpr int kEmptyTargetSeconds = 2;

// MPEG-4 AAC LC, 48 kHz, stereo, no CRC: one raw data block that decodes to silence.
inline constexpr uint8_t kSilentAAC[13] = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0xBF, 0xFC,
                                           0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
// The access-unit delimiter each video PES begins with.
inline constexpr uint8_t kAccessUnitDelimiter[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

// Microseconds on the 90 kHz clock, rounded down.
int64_t toPts90(uint64_t ptsUS);

struct Segment {
  std::string name;
  // Never changed once finished, so a response can keep sending it after the window has moved on.
  std::shared_ptr<const SegmentBytes> data;
  double duration = 0;
};

class Packager : public MediaSink {
 public:
  void pushAAC(std::span<const uint8_t> adts);
  void writeVideo(std::span<const uint8_t> annexB, uint64_t ptsUS, bool keyFrame);

  std::string playlist();
  std::optional<Segment> segment(const std::string& name);
  // Two finished segments: enough for a receiver to start playing.
  bool ready();

  void video(std::span<const uint8_t> accessUnit, uint64_t ptsUS, bool keyFrame) override {
    writeVideo(accessUnit, ptsUS, keyFrame);
  }
  void pcm(std::span<const uint8_t>) override {}
  void aac(std::span<const uint8_t> adtsFrame) override { pushAAC(adtsFrame); }

 private:
  void startSegment(int64_t pts90);
  void finishSegment(int64_t endPts90);
  void checkTarget(const Segment& s);

  std::mutex mu_;
  TsMuxer muxer_;  // one for the session: counters and clock run on from segment to segment
  std::unique_ptr<SegmentBytes> curBuf_;
  int64_t segStartPTS_ = 0;
  int64_t audioPTS90_ = 0;
  bool audioBase_ = false;
  std::deque<std::vector<uint8_t>> aacFIFO_;
  int seq_ = 0;
  std::deque<Segment> segments_;
  int targetDuration_ = 0;  // 0 until the first playlist with segments fixes it
  bool overTargetLogged_ = false;
};

}  // namespace sidecar::hls
