#include "capture/audio_capture.h"

#include "platform/audio_source.h"
#include "protocol/host_log.h"

// Touched on the queue only.
struct AudioCapture::Core {
  std::unique_ptr<platform::AudioRecording> recording;
  ChunkHandler chunkHandler;
  int64_t epoch = 0;
  // Counts the recordings opened for one start: a failure or chunk of an earlier attempt is not news.
  int64_t attempt = 0;
  // The sound server went away while this capture ran; cleared once sound flows again.
  bool lost = false;
  base::Timer retry;

  void stopLocked() {
    ++epoch;
    retry.cancel();
    recording.reset();  // joins the backend's thread: it delivers nothing more
    chunkHandler = nullptr;
    lost = false;
  }
};

AudioCapture::AudioCapture(platform::AudioSource& source, bool stereo, base::SerialQueue::Runs runs)
    : source_(source),
      channels_(stereo ? 2 : 1),
      core_(std::make_shared<Core>()),
      queue_(std::make_unique<base::SerialQueue>("quillora.audio", runs)) {}

AudioCapture::~AudioCapture() {
  stop();
  queue_.reset();  // runs the stop, joins the queue
}

void AudioCapture::start(ChunkHandler onChunk) {
  std::weak_ptr<Core> weak = core_;
  queue_->async([this, weak, onChunk = std::move(onChunk)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    core->stopLocked();
    const int64_t number = ++core->epoch;
    core->chunkHandler = std::move(onChunk);
    core->attempt = 0;
    openLocked(*core, number);
  });
}

// On the queue. The instance outlives every recording and retry: its destructor ends the queue, which
// destroys the recording and drops the pending retry.
void AudioCapture::openLocked(Core& core, int64_t number) {
  std::weak_ptr<Core> weak = core_;
  base::SerialQueue* queue = queue_.get();
  const int64_t attempt = ++core.attempt;
  auto onData = [weak, queue, number, attempt](QByteArray chunk) {
    queue->async([weak, number, attempt, chunk = std::move(chunk)] {
      auto c = weak.lock();
      if (!c || c->epoch != number || c->attempt != attempt || !c->chunkHandler || chunk.isEmpty()) return;
      if (c->lost) {
        c->lost = false;
        HostLog::write(QStringLiteral("the sound server is back — audio capture resumed"));
      }
      c->chunkHandler(chunk);
    });
  };
  auto onFail = [this, weak, queue, number, attempt](const char* stage, QString why) {
    const QByteArray st(stage);
    queue->async([this, weak, number, attempt, st, why = std::move(why)] {
      auto c = weak.lock();
      if (!c || c->epoch != number || c->attempt != attempt) return;  // overtaken by a later start or stop
      failedLocked(*c, number, st, why);
    });
  };
  core.recording = source_.record(channels_, std::move(onData), std::move(onFail));
}

void AudioCapture::failedLocked(Core& core, int64_t number, const QByteArray& stage, const QString& why) {
  if (stage == "lost") {
    if (!core.lost)
      HostLog::write(QStringLiteral("the sound server was lost (") + HostLog::escapeControls(why) +
                     QStringLiteral(") — audio capture retrying every 2.5s"));
    core.lost = true;
  } else if (core.attempt == 1) {
    // Later attempts of the same start fail the same way while the server is away: logged once.
    SystemLog::write((stage == "connect" ? QStringLiteral("audio shareable content failed: ")
                                         : QStringLiteral("audio startCapture failed: ")) +
                     (why.isEmpty() ? QStringLiteral("nil") : why));
  }
  core.recording.reset();
  if (!core.chunkHandler) return;
  // As long as someone listens, the capture comes back by itself once the server does.
  std::weak_ptr<Core> weak = core_;
  core.retry = queue_->after(kRetryDelay, [this, weak, number] {
    auto c = weak.lock();
    if (!c || c->epoch != number || !c->chunkHandler) return;
    openLocked(*c, number);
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
