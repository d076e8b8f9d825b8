#pragma once
// JPEG for a stream of screen pictures that mostly change a few rows at a time. The picture is coded with a
// restart marker after every row of blocks (16 pixel rows at 4:2:0), so the coded bytes of each such band
// stand on their own (the DC prediction starts again at each marker): a band that did not change since the
// previous picture keeps the bytes it had, and only the changed bands are coded again. The result is one
// ordinary baseline JPEG, the same as coding the whole picture with that restart interval.
#include <QByteArray>
#include <cstdint>
#include <vector>

#include "platform/screen_grabber.h"

namespace capture {

class BandJpegEncoder {
 public:
  static constexpr int kBandRows = 16;

  BandJpegEncoder();
  ~BandJpegEncoder();
  BandJpegEncoder(const BandJpegEncoder&) = delete;
  BandJpegEncoder& operator=(const BandJpegEncoder&) = delete;

  // Codes the w x h BGRX picture (4:2:0, fast DCT) at quality 1 to 100 into *out. `changed` (ascending,
  // disjoint), when given, are the only rows that may differ from the picture of the previous call: the
  // other bands are taken from that call when its size and quality were the same. False when coding failed;
  // nothing is kept then.
  bool encode(const uint8_t* px, int w, int h, int stride, int quality, const std::vector<platform::RowSpan>* changed,
              QByteArray* out);
  // Forgets the kept bands: the next picture is coded whole.
  void reset();

  // How many bands the last call coded (the others were kept).
  int bandsCodedLast() const { return codedLast_; }

 private:
  struct Codec;
  bool codeBands(const uint8_t* px, int w, int h, int stride, int quality, const std::vector<int>& bands);

  Codec* codec_;
  int w_ = 0, h_ = 0, quality_ = 0;
  std::vector<uint8_t> header_;              // SOI to the end of SOS, for the whole picture
  std::vector<std::vector<uint8_t>> bands_;  // each band's entropy-coded bytes
  int codedLast_ = 0;
};

}  // namespace capture
