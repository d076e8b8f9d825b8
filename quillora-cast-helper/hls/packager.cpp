/*
 * Cuts video access units and AAC frames into transport-stream segments held in memory and writes
 * the playlist that lists them. Video drives the work: writeVideo opens, cuts and fills segments
 * and draws queued audio up to its own time, while pushAAC only queues. The private helpers expect
 * the caller to hold mu_.
 */
#include "hls/packager.h"

#include <cmath>
#include <cstdio>

namespace sidecar::hls {

// For 1000050 us this gives 10000 * 9 + 50 * 9 / 100 = 90004.
int64_t toPts90(uint64_t ptsUS) {
  // Split so that the product cannot overflow for any 64-bit time.
  return int64_t((ptsUS / 100) * 9 + (ptsUS % 100) * 9 / 100);
}

void Packager::pushAAC(std::span<const uint8_t> adts) {
  if (adts.empty()) return;
  std::lock_guard lk(mu_);
  // 80 frames of 1920 ticks are about 1.7 s; past that the oldest go first, which bounds the audio
  // delay.
  aacFIFO_.emplace_back(adts.begin(), adts.end());
  while (aacFIFO_.size() > kAacFifoCap) aacFIFO_.pop_front();
}

void Packager::writeVideo(std::span<const uint8_t> annexB, uint64_t ptsUS, bool keyFrame) {
  const int64_t pts90 = toPts90(ptsUS);
  std::lock_guard lk(mu_);
  if (!curBuf_) {
    if (!keyFrame) return;  // a segment must begin on a key frame
    startSegment(pts90);
  } else if (keyFrame && double(pts90 - segStartPTS_) / 90000.0 >= kMinSegmentSeconds) {
    // The old segment ends at the time the new one starts, so durations join without a gap. A key
    // frame 1.5 s in does not cut; one at 2.0 s does.
    finishSegment(pts90);
    startSegment(pts90);
  }
  if (!audioBase_) {
    audioPTS90_ = pts90;
    audioBase_ = true;
  }
  // With the base at 0, video at 0 writes audio 0, and video at 3000 writes audio 1920 and leaves
  // 3840 as next.
  while (pts90 >= audioPTS90_) {
    if (aacFIFO_.empty()) {
      muxer_.writePes(kAudioPID, kAudioStreamId, audioPTS90_, {std::span<const uint8_t>(kSilentAAC)});
    } else {
      muxer_.writePes(kAudioPID, kAudioStreamId, audioPTS90_, {std::span<const uint8_t>(aacFIFO_.front())});
      aacFIFO_.pop_front();
    }
    audioPTS90_ += kAacFrameTicks;
  }
  muxer_.writePes(kVideoPID, kVideoStreamId, pts90, {std::span<const uint8_t>(kAccessUnitDelimiter), annexB}, keyFrame);
}

void Packager::startSegment(int64_t pts90) {
  curBuf_ = std::make_unique<SegmentBytes>();
  muxer_.startSegment(*curBuf_);
  muxer_.writeTables();
  segStartPTS_ = pts90;
}

void Packager::finishSegment(int64_t endPts90) {
  if (!curBuf_) return;
  // Must come before curBuf_ is moved away, since the muxer was given that buffer.
  muxer_.endSegment();
  Segment s;
  s.name = "seg" + std::to_string(seq_) + ".ts";
  s.duration = double(endPts90 - segStartPTS_) / 90000.0;
  s.data = std::shared_ptr<const SegmentBytes>(std::move(curBuf_));
  ++seq_;
  segments_.push_back(s);
  while (segments_.size() > size_t(kWindow)) segments_.pop_front();
  std::fprintf(stderr, "[hls] segment %s (%.2fs, %zu bytes), window=%zu\n", s.name.c_str(), s.duration, s.data->size(),
               segments_.size());
  checkTarget(s);
}

// A segment may not round to more than the target; cuts happen only at key frames, so a stream whose key
// frames are further apart cannot keep to it. Said once: raising the target would break the players.
void Packager::checkTarget(const Segment& s) {
  // With a target of 3, a segment of 3.4 s rounds to 3 and passes, while 3.5 s rounds to 4.
  if (targetDuration_ == 0 || overTargetLogged_ || std::lround(s.duration) <= targetDuration_) return;
  overTargetLogged_ = true;
  std::fprintf(stderr,
               "[hls] segment %s lasts %.2fs, beyond the target duration of %ds: key frames are too far apart\n",
               s.name.c_str(), s.duration, targetDuration_);
}

std::string Packager::playlist() {
  std::lock_guard lk(mu_);
  if (targetDuration_ == 0 && !segments_.empty()) {
    double longest = 0;
    for (const auto& s : segments_) longest = std::max(longest, s.duration);
    // A longest segment of 2.4 s gives 3, one of 3.2 s gives 4.
    targetDuration_ = std::max(kMinTargetSeconds, int(std::ceil(longest)));
  }
  const int target = targetDuration_ ? targetDuration_ : kEmptyTargetSeconds;
  std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n";
  out += "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
  // The number of the oldest listed segment: after 7 finished with 5 kept it is 2, matching
  // seg2.ts.
  out += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq_ - int(segments_.size())) + "\n";
  char line[64];
  for (const auto& s : segments_) {
    std::snprintf(line, sizeof line, "#EXTINF:%.3f,\n", s.duration);
    out += line;
    out += s.name + "\n";
  }
  return out;
}

std::optional<Segment> Packager::segment(const std::string& name) {
  std::lock_guard lk(mu_);
  for (const auto& s : segments_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

bool Packager::ready() {
  std::lock_guard lk(mu_);
  return segments_.size() >= 2;
}

}  // namespace sidecar::hls
