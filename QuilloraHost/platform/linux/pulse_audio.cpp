// System audio through the PulseAudio client API (also served by PipeWire's pulse server): a record stream on
// the default sink's monitor, and the default sink's volume.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/audio_source.h"
#include "platform/linux/linux_backends.h"

namespace platform {
namespace {

constexpr uint32_t kRate = 48000;
// Asks for 20 ms of latency; the server then hands out about 10 ms per read: a low delay, yet few enough
// chunks that each chunk's line costs little.
constexpr uint32_t kFragmentFrames = kRate / 50;

QString contextError(pa_context* c) { return QString::fromUtf8(pa_strerror(pa_context_errno(c))); }

// An operation whose answer comes through its callback: the handle is not kept.
void forget(pa_operation* op) {
  // The call that made the operation may have failed and returned null. Giving up the reference
  // does not cancel the operation.
  if (op) pa_operation_unref(op);
}

// Records the default sink's monitor on a loop thread of its own. The constructor just starts the
// connection; from there contextState() opens the stream, and streamRead() passes data through
// deliver() to onChunk_. These callbacks run on the loop thread, but a failure inside the
// constructor reaches onFail_ before the constructor returns. The recording must not be destroyed
// from one of its callbacks: the destructor joins the thread that would be running it.
class PulseRecording final : public AudioRecording {
 public:
  PulseRecording(int channels, AudioSource::ChunkFn onChunk, AudioSource::FailFn onFail)
      : channels_(channels), onChunk_(std::move(onChunk)), onFail_(std::move(onFail)) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) {
      fail("connect", QStringLiteral("no main loop"));
      return;
    }
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Quillora Host");
    if (!ctx_) {
      fail("connect", QStringLiteral("no context"));
      return;
    }
    pa_context_set_state_callback(ctx_, &PulseRecording::contextState, this);
    // Locked before the loop starts, so its thread cannot dispatch events while the connection is
    // still being set up here.
    pa_threaded_mainloop_lock(ml_);
    // NOAUTOSPAWN keeps the library from launching a server of its own when none is running.
    if (pa_threaded_mainloop_start(ml_) < 0 || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      fail("connect", contextError(ctx_));
    pa_threaded_mainloop_unlock(ml_);
  }

  ~PulseRecording() override {
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    if (st_) {
      // The callbacks go first: disconnecting ends the stream and the context, and the state
      // callbacks would report that as a failure of a recording closed on purpose.
      pa_stream_set_read_callback(st_, nullptr, nullptr);
      pa_stream_set_state_callback(st_, nullptr, nullptr);
      pa_stream_disconnect(st_);
      pa_stream_unref(st_);
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    // Released before the stop, which waits for a thread that needs this lock to finish.
    pa_threaded_mainloop_unlock(ml_);
    pa_threaded_mainloop_stop(ml_);  // joins the loop's thread: no callback runs after this
    pa_threaded_mainloop_free(ml_);
  }

 private:
  void fail(const char* stage, const QString& why) {
    // A server that goes away can end both the stream and the context, and each reports it;
    // onFail_ hears of the first one.
    if (failed_) return;
    failed_ = true;
    if (onFail_) onFail_(stage, why);
  }

  static void contextState(pa_context* c, void* self) {
    auto* r = static_cast<PulseRecording*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: r->openStream(); break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: r->fail(r->recording_ ? "lost" : "connect", contextError(c)); break;
      default: break;
    }
  }

  void openStream() {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, static_cast<uint8_t>(channels_)};
    st_ = pa_stream_new(ctx_, "system audio", &spec, nullptr);
    if (!st_) return fail("record", contextError(ctx_));
    pa_stream_set_state_callback(st_, &PulseRecording::streamState, this);
    pa_stream_set_read_callback(st_, &PulseRecording::streamRead, this);
    pa_buffer_attr attr{};
    // The value -1 leaves the maximum buffer length to the server.
    attr.maxlength = static_cast<uint32_t>(-1);
    // fragsize is in bytes: 48000 / 50 = 960 frames, which is 1920 bytes for mono and 3840 for
    // stereo.
    attr.fragsize = kFragmentFrames * frameBytes();
    // With this flag the server adjusts the device's own latency as well, so that the whole path
    // aims at fragsize.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    // The server resolves this name to the monitor of the default sink, so no sink has to be
    // looked up first.
    if (pa_stream_connect_record(st_, "@DEFAULT_MONITOR@", &attr, flags) < 0) fail("record", contextError(ctx_));
  }

  static void streamState(pa_stream* s, void* self) {
    auto* r = static_cast<PulseRecording*>(self);
    const auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) r->recording_ = true;
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
      r->fail(r->recording_ ? "lost" : "record", contextError(r->ctx_));
  }

  static void streamRead(pa_stream* s, size_t, void* self) {
    auto* r = static_cast<PulseRecording*>(self);
    const void* data = nullptr;
    size_t n = 0;
    // peek lends a pointer into the stream's buffer that holds until pa_stream_drop(). A hole must
    // be dropped like data, or the next peek would return it again; an empty result (n of 0) must
    // not be dropped.
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0) {
      if (n == 0) break;                                        // nothing queued after all
      if (data) r->deliver(static_cast<const char*>(data), n);  // data == nullptr is a hole: skip it
      pa_stream_drop(s);
    }
  }

  // Hands out whole frames only; a split frame waits for its rest.
  void deliver(const char* p, size_t n) {
    const qsizetype fb = frameBytes();
    QByteArray chunk;
    if (partial_.isEmpty() && n % fb == 0) {
      // This constructor copies the bytes, so the chunk outlives the drop that follows in
      // streamRead().
      chunk = QByteArray(p, qsizetype(n));
    } else {
      // In stereo a frame is 4 bytes: of 10 bytes, 8 go out and 2 stay. If 6 more come, they join
      // those 2 and 8 go out. New data has to pass through partial_ while it holds anything, or
      // the order would break.
      partial_.append(p, qsizetype(n));
      const qsizetype whole = partial_.size() - partial_.size() % fb;
      if (whole == 0) return;
      chunk = partial_.left(whole);
      partial_.remove(0, whole);
    }
    if (onChunk_) onChunk_(std::move(chunk));
  }

  uint32_t frameBytes() const { return uint32_t(channels_) * 2; }

  int channels_;
  AudioSource::ChunkFn onChunk_;
  AudioSource::FailFn onFail_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* st_ = nullptr;
  bool failed_ = false;
  bool recording_ = false;  // the stream ran: a failure from now on means the server went away
  QByteArray partial_;
};

class PulseSource final : public AudioSource {
 public:
  std::unique_ptr<AudioRecording> record(int channels, ChunkFn onChunk, FailFn onFail) override {
    // Any count other than 2 records mono, so frameBytes() is 2 or 4.
    return std::make_unique<PulseRecording>(channels == 2 ? 2 : 1, std::move(onChunk), std::move(onFail));
  }
};

// Keeps the default sink's volume current from change events, so reading it never waits on the server.
class PulseVolume final : public VolumeReader {
 public:
  PulseVolume() {
    ml_ = pa_threaded_mainloop_new();
    // If the loop does not start, there is no context and volume_ stays at -1, which reads as no
    // volume.
    if (ml_ && pa_threaded_mainloop_start(ml_) == 0) connect();
  }
  ~PulseVolume() override {
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    dropContext();
    pa_threaded_mainloop_unlock(ml_);
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  std::optional<double> defaultSinkVolume() override {
    if (!ml_) return std::nullopt;
    // A lost server (restarted, or not up yet) is tried again now and then.
    if (lost_.load()) {
      const auto now = std::chrono::steady_clock::now();
      // At most one attempt in 2 seconds. connect() does not wait for the server, so the volume
      // turns up in a later call. lastAttempt_ is neither atomic nor read under the lock, so calls
      // must not overlap.
      if (now - lastAttempt_ > std::chrono::seconds(2)) connect();
    }
    const double v = volume_.load();
    if (v < 0) return std::nullopt;
    return v;
  }

 private:
  void connect() {
    pa_threaded_mainloop_lock(ml_);
    lastAttempt_ = std::chrono::steady_clock::now();
    dropContext();
    // Cleared before the attempt, because a failure from here on sets it again, either below or in
    // contextState() on the loop thread.
    lost_ = false;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Quillora Host volume");
    if (ctx_) {
      pa_context_set_state_callback(ctx_, &PulseVolume::contextState, this);
      if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost_ = true;
    } else {
      lost_ = true;
    }
    pa_threaded_mainloop_unlock(ml_);
  }

  void dropContext() {
    if (!ctx_) return;
    // Called with the loop locked. Without its callbacks, the old context cannot mark the new
    // connection as lost when it terminates.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  static void contextState(pa_context* c, void* self) {
    auto* v = static_cast<PulseVolume*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        pa_context_set_subscribe_callback(c, &PulseVolume::changed, v);
        // Sink events bring volume changes; server events bring a switch to another default sink.
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
        forget(pa_context_subscribe(c, mask, nullptr, nullptr));
        // Asked after subscribing, so a change that falls in between still brings an event and
        // another query.
        v->query(c);
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        v->volume_ = -1;
        v->lost_ = true;
        break;
      default: break;
    }
  }

  static void changed(pa_context* c, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<PulseVolume*>(self)->query(c);
  }

  void query(pa_context* c) {
    // The name is resolved by the server at each query, so after a switch the answer is about the
    // new default sink.
    forget(pa_context_get_sink_info_by_name(c, "@DEFAULT_SINK@", &PulseVolume::sinkInfo, this));
  }

  static void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
    // A successful lookup calls back with the sink, then once more with null info and eol set.
    // seen_ keeps that closing call from wiping the volume just stored, and is reset there for the
    // next lookup.
    auto* v = static_cast<PulseVolume*>(self);
    if (info) {
      // The loudest channel counts. PA_VOLUME_NORM is 100 %, so half of it gives 0.5, and a sink
      // amplified beyond it gives more than 1.
      v->volume_ = double(pa_cvolume_max(&info->volume)) / double(PA_VOLUME_NORM);
      v->seen_ = true;
    } else if (eol != 0 && !v->seen_) {
      v->volume_ = -1;  // the lookup ended without a sink: there is no default sink
    }
    if (eol != 0) v->seen_ = false;
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::atomic<double> volume_{-1};
  std::atomic<bool> lost_{false};
  bool seen_ = false;  // loop thread only: a sink came in the current lookup
  std::chrono::steady_clock::time_point lastAttempt_{};
};

}  // namespace

std::unique_ptr<AudioSource> makePulseAudioSource() { return std::make_unique<PulseSource>(); }

std::unique_ptr<VolumeReader> makeVolumeReader() { return std::make_unique<PulseVolume>(); }

namespace {
// One short-lived connection, driven by hand with a deadline so an unanswering server cannot hang the caller.
struct MonitorCheck {
  // Each answer sends the next question, in this order; a failure jumps to done from wherever it
  // happens. done ends the wait, while ok alone holds the result.
  enum class Step { connecting, askingServer, askingSink, done };
  Step step = Step::connecting;
  bool ok = false;
  std::string sink;

  static void contextState(pa_context* c, void* self) {
    auto* m = static_cast<MonitorCheck*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        m->step = Step::askingServer;
        forget(pa_context_get_server_info(c, &MonitorCheck::serverInfo, m));
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: m->step = Step::done; break;
      default: break;
    }
  }
  static void serverInfo(pa_context* c, const pa_server_info* info, void* self) {
    auto* m = static_cast<MonitorCheck*>(self);
    if (!info || !info->default_sink_name || !*info->default_sink_name) {
      m->step = Step::done;
      return;
    }
    // Copied because the info is valid during this callback only.
    m->sink = info->default_sink_name;
    m->step = Step::askingSink;
    forget(pa_context_get_sink_info_by_name(c, m->sink.c_str(), &MonitorCheck::sinkInfo, m));
  }
  static void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* m = static_cast<MonitorCheck*>(self);
    if (info && info->monitor_source_name && *info->monitor_source_name) m->ok = true;
    // eol is positive at the end of the list and negative on an error. Both end the check, and
    // without a monitor source ok stays false.
    if (eol != 0) m->step = Step::done;
  }
};
}  // namespace

bool canRecordSystemSound() {
  pa_mainloop* ml = pa_mainloop_new();
  if (!ml) return false;
  MonitorCheck check;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "Quillora Host sound check");
  if (ctx) {
    pa_context_set_state_callback(ctx, &MonitorCheck::contextState, &check);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) check.step = MonitorCheck::Step::done;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (check.step != MonitorCheck::Step::done && std::chrono::steady_clock::now() < deadline) {
      // The 50'000 are microseconds: a poll waits 50 ms at most, so the deadline is looked at
      // again even when the server sends nothing.
      if (pa_mainloop_prepare(ml, 50'000) < 0 || pa_mainloop_poll(ml) < 0 || pa_mainloop_dispatch(ml) < 0) break;
    }
    // Disconnecting changes the state once more; the callback is removed first, since the result
    // is settled by now.
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
  }
  pa_mainloop_free(ml);
  // No server, no default sink or no answer within the 2 seconds all come out as false.
  return check.ok;
}

}  // namespace platform
