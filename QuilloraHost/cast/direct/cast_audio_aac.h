#pragma once
// AAC-LC with ADTS headers for the HLS fallback of a direct cast: interleaved s16 stereo PCM at 48 kHz in,
// in chunks of any size, one ADTS frame per 1,024 input frames out. Every operation runs on the encoder's
// own serial queue ("quillora.cast.aac"); the handler is called there.
#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/serial_queue.h"

class CastAudioAAC {
 public:
  using FrameHandler = std::function<void(const QByteArray& adtsFrame)>;

  // A test on the manual clock may run the encoder's queue on the main queue.
  explicit CastAudioAAC(base::SerialQueue::Runs runs = base::SerialQueue::Runs::onOwnThread);
  ~CastAudioAAC();
  CastAudioAAC(const CastAudioAAC&) = delete;
  CastAudioAAC& operator=(const CastAudioAAC&) = delete;

  // Any thread. Starts over with a fresh encoder and empty input, replacing any earlier handler.
  void start(FrameHandler onFrame);
  // Any thread: one chunk of interleaved signed 16-bit little-endian stereo PCM (4 bytes a frame).
  // Ignored while stopped.
  void feed(QByteArray pcm);
  // Any thread: drops the handler, the encoder and the queued input.
  void stop();

  // The 7-byte ADTS header of a frame whose whole length (header included) is frameLength.
  static QByteArray adtsHeader(int frameLength);

 private:
  struct Impl;
  std::shared_ptr<Impl> d_;
};
