#pragma once
// Where each media frame goes once the session knows whether it sends WebRTC or packages HLS.
#include <cstdint>
#include <span>

#include "media_frame.h"

namespace sidecar {

// Implemented by the WebRTC sender and the HLS packager; called on the media task only.
class MediaSink {
 public:
  virtual ~MediaSink() = default;
  virtual void video(std::span<const uint8_t> accessUnit, uint64_t ptsUS, bool keyFrame) = 0;
  virtual void pcm(std::span<const uint8_t> samples) = 0;
  virtual void aac(std::span<const uint8_t> adtsFrame) = 0;
};

// True when the Annex-B access unit holds an IDR slice. Both start-code lengths count: libx264 puts
// three-byte start codes before the slices of a frame, so a four-byte-only scan never sees a key frame.
bool holdsIdrSlice(std::span<const uint8_t> au);

// Routes one frame by kind: HLS takes video with its key-frame flag and AAC; WebRTC takes video and PCM.
// Other kinds, and kinds the mode does not use, are dropped.
void routeFrame(const media_frame::Frame& f, bool hlsMode, MediaSink& sink);

}  // namespace sidecar
