#pragma once
// H.264 for a direct cast: the cast capture's raw screen frames in, one Annex-B access unit per frame out
// (parameter sets before each key frame, a 4-byte start code before every NAL unit), with presentation
// times in microseconds from the first frame. A still screen is kept alive by re-encoding the last image
// every 0.4 s. Encoding, the keep-alive, the bitrate change and stop all run on the encoder's own serial
// queue ("quillora.cast.enc"): the codec context is not thread-safe.
#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/serial_queue.h"
#include "platform/screen_grabber.h"

class CastEncoder {
 public:
  using AccessUnitHandler = std::function<void(const QByteArray& accessUnit, uint64_t ptsUS)>;

  // legacy: the HLS fallback's Baseline profile and tighter key-frame spacing. A test on the manual clock
  // runs the encoder's queue on the main queue, so that the keep-alive is measured on the clock the grab
  // times come from.
  CastEncoder(int width, int height, bool legacy, int64_t bitrate, int fps = 30,
              base::SerialQueue::Runs runs = base::SerialQueue::Runs::onOwnThread);
  ~CastEncoder();  // stops
  CastEncoder(const CastEncoder&) = delete;
  CastEncoder& operator=(const CastEncoder&) = delete;

  // Set before frames flow; called on the encoder's queue.
  AccessUnitHandler onAccessUnit;

  // Opens the codec and starts the keep-alive; false when no encoder could be made.
  bool start();
  // Any thread: posts the frame (the pixels are held until it is encoded). Ignored before start and
  // after stop.
  void encode(const platform::ScreenFrame& frame);
  // Takes effect on the live codec; the caller clamps the value.
  void setBitrate(int64_t bitsPerSecond);
  // Flushes what the codec still holds (those units are delivered), then nothing more is emitted.
  // Waits for the encoder's queue; never call it from onAccessUnit.
  void stop();

  int width() const { return width_; }
  int height() const { return height_; }
  bool legacy() const { return legacy_; }

 private:
  struct Impl;
  const int width_;
  const int height_;
  const bool legacy_;
  std::shared_ptr<Impl> d_;
};
