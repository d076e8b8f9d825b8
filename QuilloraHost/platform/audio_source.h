#pragma once
// System audio: a recording of what the desktop plays (the default sink's monitor) and the output volume.
#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// One running recording. Destroying it stops it: once the destructor has returned no callback runs again.
class AudioRecording {
 public:
  virtual ~AudioRecording() = default;
};

class AudioSource {
 public:
  // Called on the backend's own thread: a whole number of interleaved s16le frames at 48 kHz.
  using ChunkFn = std::function<void(QByteArray)>;
  // Called at most once, on the backend's thread, when the recording cannot start or is lost.
  // `stage` is "connect" (no sound server), "record" (the monitor could not be recorded) or "lost" (the
  // recording ran, then the server or its stream went away).
  using FailFn = std::function<void(const char* stage, QString why)>;

  virtual ~AudioSource() = default;
  // Starts recording at 48,000 Hz, 16-bit, 1 or 2 channels; the sound server converts and mixes down.
  virtual std::unique_ptr<AudioRecording> record(int channels, ChunkFn onChunk, FailFn onFail) = 0;
};

// The default sink's volume, 0.0 (silent) to 1.0 (100 %) and above when amplified; none without a sound
// server or a default sink. Never blocks: it reads a value kept up to date by a watcher thread.
class VolumeReader {
 public:
  virtual ~VolumeReader() = default;
  virtual std::optional<double> defaultSinkVolume() = 0;
};

// Whether the sound server answers and its default sink has a monitor to record. Blocks for at most about
// two seconds (a local server answers in milliseconds).
bool canRecordSystemSound();

}  // namespace platform
