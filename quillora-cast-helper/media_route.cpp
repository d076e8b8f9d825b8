/*
 * Sorts frames by kind and mode into the sink's calls; video is scanned for an IDR slice only in
 * HLS mode, and otherwise its key flag is false.
 */
#include "media_route.h"

namespace sidecar {

bool holdsIdrSlice(std::span<const uint8_t> au) {
  // A NAL header follows 00 00 01 (which also ends every 00 00 00 01).
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      // The low five bits are the NAL type, so 0x65 and 0x25 both match.
      if ((au[i + 3] & 0x1f) == 5) return true;
      i += 2;
    }
  }
  return false;
}

void routeFrame(const media_frame::Frame& f, bool hlsMode, MediaSink& sink) {
  const std::span<const uint8_t> p(f.payload);
  switch (f.kind) {
    case media_frame::kindVideo: sink.video(p, f.ptsUS, hlsMode && holdsIdrSlice(p)); break;
    case media_frame::kindAudio:
      if (!hlsMode) sink.pcm(p);
      break;
    case media_frame::kindAudioAAC:
      if (hlsMode) sink.aac(p);
      break;
    default: break;
  }
}

}  // namespace sidecar
