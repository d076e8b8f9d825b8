#pragma once
// One system-audio stream: 48 kHz signed 16-bit little-endian PCM chunks, mono or stereo, from what the
// desktop plays. Each instance has its own "quillora.audio" queue and runs at most one capture at a time.
// A capture that fails or loses the sound server is tried again every 2.5 s until it is stopped, so the
// sound comes back by itself when the server does.
#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

#include "base/serial_queue.h"

namespace platform {
class AudioSource;
}

class AudioCapture {
 public:
  // Called on the capture's queue, once per captured buffer, in capture order.
  using ChunkHandler = std::function<void(const QByteArray& chunk)>;

  static constexpr base::Duration kRetryDelay = base::seconds(2.5);

  // Tests may run the queue on the main queue, so that a ManualClock drives the retries.
  // source: the desktop's sound; it outlives this object.
  AudioCapture(platform::AudioSource& source, bool stereo,
               base::SerialQueue::Runs runs = base::SerialQueue::Runs::onOwnThread);
  ~AudioCapture();  // stops; no handler runs after it returns
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  int channels() const { return channels_; }
  // Returns at once. Stops any running capture, then records into onChunk until the next stop() or start().
  // Nothing reports success; failures go to the system log, a lost sound server to the host log.
  void start(ChunkHandler onChunk);
  // Returns at once. Chunks already queued may still arrive until the queued stop has run, none after.
  void stop();
  // Waits until everything queued so far (a stop, chunks) has run. Never call from a chunk handler.
  void drain();

 private:
  struct Core;
  void openLocked(Core& core, int64_t number);
  void failedLocked(Core& core, int64_t number, const QByteArray& stage, const QString& why);
  platform::AudioSource& source_;
  const int channels_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<base::SerialQueue> queue_;
};
