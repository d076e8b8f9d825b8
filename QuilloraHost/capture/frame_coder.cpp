/*
 * Hands the encoder a frame's changed rows only when its serial is exactly one above the last,
 * from the same nonzero stream.
 */
#include "capture/frame_coder.h"

namespace capture {

bool FrameCoder::encode(const platform::ScreenFrame& f, int quality, QByteArray* out) {
  const bool follows = f.streamId != 0 && f.streamId == stream_ && f.serial == serial_ + 1;
  stream_ = f.streamId;
  serial_ = f.serial;
  if (!jpeg_.encode(f.data, f.width, f.height, f.stride, quality, follows ? f.changedRows.get() : nullptr, out)) {
    stream_ = 0;
    return false;
  }
  return true;
}

}  // namespace capture
