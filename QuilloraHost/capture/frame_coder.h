#pragma once
// JPEG bytes of a capture stream's frames: a frame that follows the one coded last, from the same stream,
// says which rows may have changed, and only their bands are coded again.
#include <QByteArray>
#include <cstdint>

#include "capture/band_jpeg.h"
#include "platform/screen_grabber.h"

namespace capture {

class FrameCoder {
 public:
  // Codes f at quality 1 to 100 into *out. False when coding failed; the next frame is then coded whole.
  bool encode(const platform::ScreenFrame& f, int quality, QByteArray* out);
  // How many bands the last call coded.
  int bandsCodedLast() const { return jpeg_.bandsCodedLast(); }

 private:
  BandJpegEncoder jpeg_;
  uint64_t stream_ = 0, serial_ = 0;  // of the frame coded last
};

}  // namespace capture
