/*
 * Streams JPEG frames and lens state from a capture to one subscribed phone connection. startTV
 * records the subscriber and hands the capture its callbacks; these hop to the main queue, where
 * they take effect if the connection they were started for is still the subscriber. Frames pass
 * through a single slot: sendTVFrame fills it, pumpTVFrame empties it, and a finished send or its
 * watchdog pumps again. stopTV sets the subscriber to 0, so frames, states and retries that come
 * due while nobody is subscribed do nothing.
 */
#include "server/screen_view_stream.h"

#include <algorithm>

#include "base/queue_check.h"
#include "protocol/host_log.h"

using capture::TVFollow;

ScreenViewStream::ScreenViewStream(capture::CaptureController& capture, Hooks hooks)
    : capture_(capture), hooks_(std::move(hooks)) {}

ScreenViewStream::~ScreenViewStream() {
  // Goes first, so blocks already waiting on the main queue find an empty handle instead of a
  // destroyed stream.
  anchor_.reset();
  capture_.setOnState(nullptr);
  capture_.setOnStartFailed(nullptr);
  capture_.stop();
}

QByteArray ScreenViewStream::frameLine(int64_t w, int64_t h, int64_t seq, const QByteArray& jpeg) {
  const QByteArray b64 = jpeg.toBase64();
  QByteArray line;
  // The fixed text takes 40 bytes, which leaves 40 for the digits of the three numbers; longer
  // numbers only make the array grow. Base64 needs no JSON escaping, so the data is appended as it
  // is.
  line.reserve(b64.size() + 80);
  line += "{\"t\":\"tv.frame\",\"w\":";
  line += QByteArray::number(static_cast<qlonglong>(w));
  line += ",\"h\":";
  line += QByteArray::number(static_cast<qlonglong>(h));
  line += ",\"sq\":";
  line += QByteArray::number(static_cast<qlonglong>(seq));
  line += ",\"d\":\"";
  line += b64;
  line += "\"}\n";
  return line;
}

void ScreenViewStream::startTV(int64_t w, int64_t h, double zoom, const QString& follow) {
  QUILLORA_ON_MAIN();
  // Stopping comes before the checks, so a start refused for lack of a connection or a grant also
  // ends the previous stream.
  stopTV();
  const ConnectionId live = hooks_.liveConnection();
  if (!live) return;
  if (!hooks_.refreshScreenRecording()) {
    hooks_.send(live, QJsonObject{{"t", "tv.err"}, {"err", "noperm"}});
    return;
  }
  // Set before the capture starts, because the callbacks compare their own connection with it.
  tvSubscriber_ = live;
  // The capture calls these on its own queue; each hops to the main queue and checks it still applies.
  auto self = anchor_.handle();
  capture_.setOnStartFailed([self, live, w, h, zoom, follow] {
    base::mainQueue().async([self, live, w, h, zoom, follow] {
      if (ScreenViewStream* s = self.get()) s->onStartFailed(live, w, h, zoom, follow);
    });
  });
  capture_.setOnState([self, live](const capture::TVLens& lens, std::optional<QPointF> pointer) {
    base::mainQueue().async([self, live, lens, pointer] {
      if (ScreenViewStream* s = self.get()) s->onState(lens, pointer, live);
    });
  });
  const TVFollow mode = capture::followFromName(follow).value_or(TVFollow::Auto);
  capture::CaptureController* cap = &capture_;
  // The capture outlives this stream's frames: it is stopped (and its queue drained) before it goes.
  capture_.start(w, h, zoom, mode, [self, cap, live, w, h](const capture::EncodedFrame& f) {
    // Encoding here keeps the base64 work off the main queue. The size written is the one passed
    // to startTV, not one read from the frame.
    QByteArray line = frameLine(w, h, cap->currentSeq(), f.jpeg);
    base::mainQueue().async([self, live, line = std::move(line)]() mutable {
      if (ScreenViewStream* s = self.get()) s->sendTVFrame(std::move(line), live);
    });
  });
}

// The send generation is not reset: a completion left over from before the stop can then never
// match a later send.
void ScreenViewStream::stopTV() {
  QUILLORA_ON_MAIN();
  capture_.setOnState(nullptr);
  capture_.stop();
  tvSubscriber_ = 0;
  tvPendingFrame_.reset();
  tvSendInFlight_ = false;
}

void ScreenViewStream::sendTVFrame(QByteArray line, ConnectionId subscriber) {
  if (!subscriber || tvSubscriber_ != subscriber) return;
  tvPendingFrame_ = std::move(line);  // a frame still waiting is discarded
  pumpTVFrame(subscriber);
}

void ScreenViewStream::pumpTVFrame(ConnectionId subscriber) {
  if (tvSendInFlight_ || !tvPendingFrame_ || hooks_.liveConnection() != subscriber || tvSubscriber_ != subscriber)
    return;
  const QByteArray line = std::move(*tvPendingFrame_);
  tvPendingFrame_.reset();
  // Sealing waits until a frame is really going out, so a frame replaced in the slot is never
  // sealed.
  const auto bytes = hooks_.wireBytes(line);
  if (!bytes) {
    HostLog::write(QStringLiteral("QL1: could not seal a TV frame — closing"));
    hooks_.cancelConnection(subscriber);
    return;
  }
  tvSendInFlight_ = true;
  // If send 7 stalls, the watchdog frees the slot after 1 s and send 8 begins; when 7 completes
  // late it finds 8 here and cannot clear the flag that now belongs to 8.
  const uint64_t gen = ++tvSendGen_;
  auto self = anchor_.handle();
  auto resume = [self, gen, subscriber] {
    ScreenViewStream* s = self.get();
    if (!s || s->tvSendGen_ != gen) return;  // a newer send began: this one changes nothing
    s->tvSendInFlight_ = false;
    if (s->tvSubscriber_ == subscriber && s->hooks_.liveConnection() == subscriber) s->pumpTVFrame(subscriber);
  };
  hooks_.sendBytes(subscriber, *bytes, resume);
  // A send whose completion never comes holds frames back for 1 s at most.
  std::erase_if(timers_, [](const base::Timer& t) { return !t.active(); });
  timers_.push_back(base::mainQueue().after(kSendWatchdog, [this, gen, subscriber] {
    // The timer is owned by this stream and cancelled with it.
    if (tvSendInFlight_ && tvSendGen_ == gen && tvSubscriber_ == subscriber && hooks_.liveConnection() == subscriber) {
      tvSendInFlight_ = false;
      pumpTVFrame(subscriber);
    }
  }));
}

void ScreenViewStream::onState(const capture::TVLens& lens, std::optional<QPointF> pointer, ConnectionId subscriber) {
  if (!subscriber || tvSubscriber_ != subscriber) return;
  if (lens.region.width() <= 0 || lens.region.height() <= 0) return;
  QJsonObject m{{"t", "tv.state"},
                {"f", capture::followName(lens.follow)},
                {"fr", capture::followName(lens.resolved)},
                {"z", lens.zoom},
                {"nat", lens.nat},
                {"m", lens.mag},
                {"sq", static_cast<qint64>(lens.seq)}};
  // Without a pointer both keys are left out, which is different from a pointer at 0, 0.
  if (pointer) {
    m["cx"] = pointer->x();
    m["cy"] = pointer->y();
  }
  hooks_.send(subscriber, m);
}

void ScreenViewStream::onStartFailed(ConnectionId subscriber, int64_t w, int64_t h, double zoom,
                                     const QString& follow) {
  if (!subscriber || tvSubscriber_ != subscriber) return;
  hooks_.setLastEvent(QStringLiteral("tv capture failed"));
  HostLog::write(QStringLiteral("tv capture failed to start (display asleep?) — retrying in 2.5s"));
  hooks_.send(subscriber, QJsonObject{{"t", "tv.err"}, {"err", "capture"}});
  std::erase_if(timers_, [](const base::Timer& t) { return !t.active(); });
  // The retry repeats the original arguments, and a further failure schedules another one. A stop
  // or a change of connection in the meantime lets it lapse.
  timers_.push_back(base::mainQueue().after(kRetryDelay, [this, subscriber, w, h, zoom, follow] {
    // The timer is owned by this stream and cancelled with it.
    if (tvSubscriber_ == subscriber && hooks_.liveConnection() == subscriber) startTV(w, h, zoom, follow);
  }));
}

void ScreenViewStream::setFollow(const QString& mode) {
  QUILLORA_ON_MAIN();
  // An unknown mode name falls back to Auto, as in startTV.
  capture_.setFollow(capture::followFromName(mode).value_or(TVFollow::Auto));
}
void ScreenViewStream::setZoom(double zoom) {
  QUILLORA_ON_MAIN();
  capture_.setZoom(zoom);
}
void ScreenViewStream::setPan(double dx, double dy) {
  QUILLORA_ON_MAIN();
  capture_.setPan(dx, dy);
}
void ScreenViewStream::pointAt(double x, double y, int64_t seq) {
  QUILLORA_ON_MAIN();
  (void)capture_.pointAt(x, y, seq);
}
void ScreenViewStream::beforePointerMove() {
  QUILLORA_ON_MAIN();
  // Outside manual follow nothing changes, so callers need not check the mode first.
  if (capture_.isManualFollow()) capture_.exitManualToCursor();
}
