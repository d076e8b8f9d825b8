#include "capture/audio_capture.h"

#include "platform/audio_source.h"
#include "protocol/host_log.h"

// Touched on the queue only.
struct AudioCapture::Core {
  std::unique_ptr<platform::AudioRecording> recording;
  ChunkHandler chunkHandler;
  int64_t epoch = 0;

  void stopLocked() {
    ++epoch;
    recording.reset();  // joins the backend's thread: it delivers nothing more
    chunkHandler = nullptr;
  }
};

AudioCapture::AudioCapture(bool stereo)
    : channels_(stereo ? 2 : 1),
      core_(std::make_shared<Core>()),
      queue_(std::make_unique<base::SerialQueue>("quillora.audio")) {}

AudioCapture::~AudioCapture() {
  stop();
  queue_.reset();  // runs the stop, joins the queue
}

void AudioCapture::start(ChunkHandler onChunk) {
  std::weak_ptr<Core> weak = core_;
  base::SerialQueue* queue = queue_.get();  // outlives every recording: the queue destroys them
  const int channels = channels_;
  queue_->async([weak, queue, channels, onChunk = std::move(onChunk)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    core->stopLocked();
    const int64_t number = ++core->epoch;
    core->chunkHandler = std::move(onChunk);
    auto onData = [weak, queue, number](QByteArray chunk) {
      queue->async([weak, number, chunk = std::move(chunk)] {
        auto c = weak.lock();
        if (!c || c->epoch != number || !c->chunkHandler || chunk.isEmpty()) return;
        c->chunkHandler(chunk);
      });
    };
    auto onFail = [weak, queue, number](const char* stage, QString why) {
      const bool connecting = qstrcmp(stage, "connect") == 0;
      queue->async([weak, number, connecting, why = std::move(why)] {
        auto c = weak.lock();
        if (!c || c->epoch != number) return;  // overtaken by a later start or stop
        SystemLog::write((connecting ? QStringLiteral("audio shareable content failed: ")
                                     : QStringLiteral("audio startCapture failed: ")) +
                         (why.isEmpty() ? QStringLiteral("nil") : why));
      });
    };
    core->recording = platform::systemAudio().record(channels, std::move(onData), std::move(onFail));
  });
}

void AudioCapture::stop() {
  std::weak_ptr<Core> weak = core_;
  queue_->async([weak] {
    if (auto core = weak.lock()) core->stopLocked();
  });
}

void AudioCapture::drain() {
  queue_->sync([] {});
}
