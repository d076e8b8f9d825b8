/*
 * Carries a direct cast from the phone's request to its teardown. A start picks the size and
 * rates, opens the video encoder, wires and launches the bridge, and only then stores both and
 * opens the session; screen and sound capture wait until the bridge reports a connection. The
 * bridge's reports hop to the main queue, where they adjust the bitrate, forward signalling, end
 * the session or lead to a retry over HLS. When the session stops, its callback shuts the media
 * chain down from the sources to the bridge. The classes at the top fit the concrete encoders and
 * captures to the interfaces used here.
 */
#include "cast/direct/direct_cast.h"

#include <algorithm>
#include <cmath>

#include "base/queue_check.h"
#include "capture/audio_capture.h"
#include "capture/capture_controller.h"
#include "cast/browser/cast_http_server.h"
#include "cast/direct/cast_audio_aac.h"
#include "cast/direct/cast_encoder.h"
#include "cast/session/cast_messages.h"
#include "platform/desktop.h"
#include "protocol/host_log.h"
#include "sidecar_wire.h"

#ifndef QUILLORA_RECEIVER_APP_ID
#error "QUILLORA_RECEIVER_APP_ID: the build's receiver application ID"
#endif

namespace {

const QString kNoPermMsg =
    QStringLiteral("Screen Recording is off — turn it on for Quillora Host in System Settings, then try again.");
const QString kNoEncoderMsg = QStringLiteral("This computer couldn't start the video encoder for casting.");
const QString kNoBridgeMsg = QStringLiteral("Casting to this kind of device isn't available on this computer yet.");
// Shown only when the HLS attempt has failed to start a receiver as well; the first such failure
// leads to the retry instead.
const QString kReceiverMsg = QStringLiteral(
    "That TV couldn't start the Quillora receiver yet — if you just registered it, give it a few minutes and "
    "reboot the TV, then try again.");
const QString kReachMsg = QStringLiteral(
    "This computer can't reach that TV — make sure the TV and this computer are on the same Wi-Fi (not a guest "
    "network or VPN).");

// The picture's bounds: the H.264 level's largest frame in macroblocks, and its longest sides.
constexpr double kMaxMacroblocks = 32440.32;
constexpr int kMaxWidth = 4096, kMaxHeight = 2304;

class H264Encoder final : public DirectCast::VideoEncoder {
 public:
  H264Encoder(const DirectCast::EncoderConfig& c, base::SerialQueue::Runs runs)
      : encoder_(c.width, c.height, c.legacy, c.bitrate, c.fps, runs) {}
  bool start(AccessUnitHandler onAccessUnit) override {
    // The handler has to be in place before start, because the encoder's own queue calls it from
    // then on.
    encoder_.onAccessUnit = std::move(onAccessUnit);
    return encoder_.start();
  }
  void encode(const platform::ScreenFrame& frame) override { encoder_.encode(frame); }
  void setBitrate(int64_t bitsPerSecond) override { encoder_.setBitrate(bitsPerSecond); }
  void stop() override { encoder_.stop(); }

 private:
  CastEncoder encoder_;
};

class AACEncoder final : public DirectCast::AudioEncoder {
 public:
  explicit AACEncoder(base::SerialQueue::Runs runs) : encoder_(runs) {}
  void start(FrameHandler onFrame) override { encoder_.start(std::move(onFrame)); }
  void feed(QByteArray pcm) override { encoder_.feed(std::move(pcm)); }
  void stop() override { encoder_.stop(); }

 private:
  CastAudioAAC encoder_;
};

class CaptureScreen final : public DirectCast::ScreenSource {
 public:
  explicit CaptureScreen(platform::Desktop& desktop) : capture_(desktop) {}
  void start(int w, int h, SampleHandler onSample) override {
    capture_.start(w, h, 1.0, capture::TVFollow::Full, {}, std::move(onSample));
  }
  void stop() override { capture_.stop(); }

 private:
  capture::CaptureController capture_;
};

class SystemSound final : public DirectCast::SoundSource {
 public:
  explicit SystemSound(platform::AudioSource& sound) : audio_(sound, true) {}
  void start(ChunkHandler onChunk) override { audio_.start(std::move(onChunk)); }
  void stop() override { audio_.stop(); }

 private:
  AudioCapture audio_;
};

}  // namespace

// Legacy overrides the quality. Where start equals ceiling, bandwidth estimates can only lower the
// rate; the other two rows leave room to climb, such as 8 to 12 Mbps for a quality that matches
// neither name.
DirectCast::Rates DirectCast::rates(bool legacy, const QString& quality) {
  if (legacy) return {4'000'000, 4'000'000, true};
  if (quality == QLatin1String("high_quality")) return {8'000'000, 40'000'000, false};
  if (quality == QLatin1String("low_latency")) return {6'000'000, 6'000'000, false};
  return {8'000'000, 12'000'000, false};
}

QSize DirectCast::pictureSize(const QString& quality, const std::optional<QSize>& mainDisplay) {
  // A display without a usable size counts as none. (Pointed at, not copied into a second optional, which
  // g++ -O1 takes for maybe uninitialized.)
  const bool usable = mainDisplay && mainDisplay->width() >= 1 && mainDisplay->height() >= 1;
  const QSize* display = usable ? &*mainDisplay : nullptr;
  double w, h;
  if (quality == QLatin1String("high_quality")) {
    if (display) {
      const double pw = display->width(), ph = display->height();
      // Starting from 1.0 means the picture is only ever shrunk: 2560x1600 stays as it is, while
      // 5120x2880 takes the smaller factor 0.75 and becomes 3840x2160.
      double s = 1.0;
      if (pw > 1) s = std::min(s, 3840.0 / pw);
      if (ph > 1) s = std::min(s, 2400.0 / ph);
      w = std::floor(pw * s);
      h = std::floor(ph * s);
    } else {
      w = 1920;
      h = 1200;
    }
  } else {
    // Here only the display's shape counts, not its size, so a 1280x800 display still gives
    // 1920x1200 at the default quality.
    const double t = quality == QLatin1String("low_latency") ? 1280 : 1920;
    const double a = display ? double(display->width()) / double(display->height()) : 1920.0 / 1200.0;
    w = t;
    h = std::round(t / a);
    // Shapes taller than 16:10 are fitted by height instead. A 1080x1920 portrait display first
    // gives a height of 3413, over the 1200 limit, so it becomes 675x1200, and 674x1200 once the
    // sides are even.
    if (h > 0.625 * t) {
      h = std::round(0.625 * t);
      w = std::round(a * h);
    }
  }
  // Reached by tall high-quality pictures: 3840x2400 becomes 3686x2304 here, before the macroblock
  // check.
  if (h > kMaxHeight) {
    w = std::floor(w * kMaxHeight / h);
    h = kMaxHeight;
  }
  if (w > kMaxWidth) {
    h = std::floor(h * kMaxWidth / w);
    w = kMaxWidth;
  }
  // Adding 15 before dividing counts a partly filled 16-pixel block as a whole one. 3840x2160
  // makes 240 x 135 = 32400 blocks, just under the limit, and passes unscaled.
  const double mb = std::floor((w + 15) / 16) * std::floor((h + 15) / 16);
  if (mb > kMaxMacroblocks) {
    // The block count grows with the area, so each side is scaled by the square root of the ratio.
    const double f = std::sqrt(kMaxMacroblocks / mb);
    w = std::floor(w * f);
    h = std::floor(h * f);
  }
  // Rounds down to an even number, since 4:2:0 video halves the colour planes in both directions,
  // and never below 2, so that a very narrow display can't produce a zero side.
  auto side = [](double v) {
    int n = int(v);
    if (n < 3) return 2;
    return n % 2 ? n - 1 : n;
  };
  return {side(w), side(h)};
}

// The ceiling is applied last and would win over the floor if it were the lower one. With a 12
// Mbps ceiling, an estimate of 0.9 Mbps becomes 1.5 and one of 50 becomes 12.
int64_t DirectCast::clampBitrate(int64_t bps, int64_t ceiling) {
  return std::min(ceiling, std::max(bps, kBitrateFloor));
}

DirectCast::DirectCast(CastSession& session, CastOwner& owner, platform::Desktop& desktop)
    : DirectCast(session, owner, desktop, Parts{}) {}

// The later initializers read parts_ and move the stages out of it, so parts_ must stay declared
// before those members in the class.
DirectCast::DirectCast(CastSession& session, CastOwner& owner, platform::Desktop& desktop, Parts parts)
    : session_(session),
      owner_(owner),
      desktop_(desktop),
      parts_(std::move(parts)),
      receiverAppID_(parts_.receiverAppID.isEmpty() ? QStringLiteral(QUILLORA_RECEIVER_APP_ID) : parts_.receiverAppID),
      castCapture_(parts_.screen ? std::move(parts_.screen) : std::make_unique<CaptureScreen>(desktop)),
      castAudio_(parts_.sound ? std::move(parts_.sound) : std::make_unique<SystemSound>(desktop.sound())),
      castAudioAAC_(parts_.aac ? std::shared_ptr<AudioEncoder>(std::move(parts_.aac))
                               : std::make_shared<AACEncoder>(parts_.encoderQueues)) {
  // Filled in once, so that a start can call makeEncoder without a check; makeBridge may stay
  // empty and is tested at each start.
  if (!parts_.makeEncoder) {
    parts_.makeEncoder = [runs = parts_.encoderQueues](const EncoderConfig& c) {
      return std::unique_ptr<VideoEncoder>(new H264Encoder(c, runs));
    };
  }
}

// The anchor goes first, so that reports already queued, the fallback timer and the session's stop
// callback find no object to call into while the media stages shut down.
DirectCast::~DirectCast() {
  anchor_.reset();
  fallback_.cancel();
  castCapture_->stop();
  castAudio_->stop();
  castAudioAAC_->stop();
  if (castEncoder_) castEncoder_->stop();
  if (castWebRTC_) castWebRTC_->stop();
}

// Takes the connection explicitly because a start that fails has not made the requester the cast's
// owner yet.
void DirectCast::sendStartError(ConnectionId to, const QString& rid, const char* code, const QString& msg) {
  owner_.send(CastMessages::startError(rid, QString::fromLatin1(code), msg), to);
}

void DirectCast::startDirectCast(const QString& rid, const CastSession::Target& target, bool audio,
                                 const QString& quality, bool forceHLS) {
  QUILLORA_ON_MAIN();
  // Read afresh on every call, so the delayed HLS retry belongs to the connection that is live
  // when the timer fires.
  const ConnectionId from = owner_.liveConnection();
  owner_.setLastEvent(QStringLiteral("cast start (direct)"));
  HostLog::write(forceHLS ? QStringLiteral("cast direct requested (HLS fallback)")
                          : QStringLiteral("cast direct requested"));
  if (!owner_.refreshScreenRecording()) {
    sendStartError(from, rid, "noperm", kNoPermMsg);
    return;
  }
  Plan plan;
  // A build or test whose receiver is already the Default Media Receiver gets the legacy path even
  // without forceHLS.
  plan.legacy = forceHLS || receiverAppID_ == QLatin1String(kDefaultMediaReceiver);
  plan.audio = audio;
  std::optional<QSize> display;
  if (parts_.mainDisplaySize) {
    display = parts_.mainDisplaySize();
  } else if (auto d = platform::mainDisplay(desktop_.displays().displays())) {
    display = d->pixelSize();  // its pixels, not its points, on a scaled desktop
  }
  const QSize size = pictureSize(quality, display);
  plan.width = size.width();
  plan.height = size.height();
  plan.rates = rates(plan.legacy, quality);
  HostLog::write(QStringLiteral("cast encode %1x%2@%3 %4 start %5 ceil %6 Mbps [%7]")
                     .arg(plan.width)
                     .arg(plan.height)
                     .arg(kFramesPerSecond)
                     .arg(plan.legacy ? QStringLiteral("baseline") : QStringLiteral("high"))
                     .arg(plan.rates.start / 1'000'000)
                     .arg(plan.rates.ceiling / 1'000'000)
                     .arg(quality));

  // Encoder and bridge stay in locals until both have started, so a failed start leaves the
  // members untouched.
  std::shared_ptr<VideoEncoder> encoder = parts_.makeEncoder({plan.width, plan.height, plan.legacy, plan.rates.start});
  auto bridge = parts_.makeBridge ? parts_.makeBridge() : std::make_shared<CastWebRTC>();
  std::weak_ptr<CastWebRTC> weakBridge = bridge;
  // The encoder opens before the bridge is launched, but no frame reaches it until connected()
  // starts the capture.
  const bool encoding = encoder && encoder->start([weakBridge](const QByteArray& au, uint64_t ptsUS) {
    if (auto b = weakBridge.lock()) b->writeVideo(au, ptsUS);
  });
  if (!encoding) {
    sendStartError(from, rid, "unsupported", kNoEncoderMsg);
    return;
  }
  const QString token = CastHTTPServer::newCredentials().token;
  QString computer = owner_.computerName();
  if (computer.isEmpty()) computer = QStringLiteral("Mac");
  // The handlers must be set before the bridge starts. A report made during start waits on the
  // main queue until this method returns, when castWebRTC_ is set and isCurrent can recognise the
  // bridge.
  wireBridge(bridge, plan, token, rid, target, quality, forceHLS);
  const QString appID = plan.legacy ? QString::fromLatin1(kDefaultMediaReceiver) : receiverAppID_;
  if (!bridge->start(token, computer, audio, plan.legacy, kFramesPerSecond, target.addr, target.port, appID,
                     plan.legacy)) {
    // The encoder is already running here and nothing else refers to it, so it has to be stopped
    // by hand.
    encoder->stop();
    sendStartError(from, rid, "unsupported", kNoBridgeMsg);
    return;
  }
  castEncoder_ = std::move(encoder);
  castWebRTC_ = std::move(bridge);
  castToken_ = token;
  owner_.setCastOwner(from);
  // Installed before the session starts, so that a session which ends at once still releases the
  // encoder and bridge stored above.
  session_.onStopped = [w = anchor_.handle()] {
    if (DirectCast* self = w.get()) self->stopDirectServe();
  };
  session_.startDirect(rid, target, token, audio, quality);
}

// After a teardown castWebRTC_ is null or holds a newer bridge, so an older bridge fails the
// comparison even while something still keeps it alive.
bool DirectCast::isCurrent(const std::weak_ptr<CastWebRTC>& bridge) const {
  const auto b = bridge.lock();
  return b && b == castWebRTC_ && session_.kind() == CastSession::Kind::cast && !session_.isIdle();
}

void DirectCast::wireBridge(const std::shared_ptr<CastWebRTC>& bridge, const Plan& plan, const QString& token,
                            const QString& rid, const CastSession::Target& target, const QString& quality,
                            bool forceHLS) {
  // Each report hops to the main queue and is dropped there unless its bridge still carries the cast.
  const std::weak_ptr<CastWebRTC> me = bridge;
  // The bridge is captured weakly because it stores these handlers itself; a shared pointer would
  // make it keep itself alive. Whether it is current is checked when the task runs, not when it is
  // posted.
  auto onMain = [w = anchor_.handle(), me](std::function<void(DirectCast&)> f) {
    base::mainQueue().async([w, me, f = std::move(f)] {
      DirectCast* d = w.get();
      if (d && d->isCurrent(me)) f(*d);
    });
  };
  bridge->onSignal = [onMain, token](const QString& kind, const QJsonObject& data) {
    onMain([token, kind, data](DirectCast& d) {
      const ConnectionId owner = d.owner_.castOwner();
      // A signal needs both a session id and an owner to address; without either it is dropped,
      // not queued.
      if (!d.session_.sid() || !owner) return;
      d.owner_.send(CastMessages::signal(*d.session_.sid(), token, kind, data), owner);
    });
  };
  // The ceiling is copied from this cast's plan, so estimates are held to the limits chosen at its
  // start.
  bridge->onBitrate = [onMain, ceiling = plan.rates.ceiling](int64_t bps) {
    onMain([bps, ceiling](DirectCast& d) {
      if (d.castEncoder_) d.castEncoder_->setBitrate(clampBitrate(bps, ceiling));
    });
  };
  bridge->onConnected = [onMain, plan] {
    onMain([plan](DirectCast& d) {
      // Only a cast still waiting for its media path goes live; a second report changes nothing.
      if (d.session_.state().kind != CastSession::StateKind::starting) return;
      d.connected(plan);
    });
  };
  // A true flag ends the session as failed; a false one counts as an ordinary stop by the user.
  bridge->onFailed = [onMain](bool failure) {
    onMain([failure](DirectCast& d) {
      d.session_.stop(failure ? CastSession::StopReason::failed : CastSession::StopReason::user);
    });
  };
  bridge->onReachFail = [onMain, rid, target, audio = plan.audio, quality, forceHLS](const QString& reason) {
    // The task copies every argument, since reachFailed stops the session, which can release the
    // bridge and the handler that holds the originals.
    onMain([=](DirectCast& d) { d.reachFailed(reason, rid, target, audio, quality, forceHLS); });
  };
}

// Runs once per cast, guarded by the starting-state check in onConnected. The capture uses the
// size the encoder was opened with.
void DirectCast::connected(const Plan& plan) {
  session_.directConnected();
  std::weak_ptr<VideoEncoder> encoder = castEncoder_;
  castCapture_->start(plan.width, plan.height, [encoder](const platform::ScreenFrame& frame) {
    if (auto e = encoder.lock()) e->encode(frame);
  });
  if (!plan.audio) return;
  std::weak_ptr<CastWebRTC> bridge = castWebRTC_;
  if (plan.legacy) {
    // The AAC encoder starts before the sound source, so that the first chunk already finds it
    // running. The WebRTC path skips it and hands PCM straight to the bridge.
    castAudioAAC_->start([bridge](const QByteArray& adts) {
      if (auto b = bridge.lock()) b->writeAudioAAC(adts);
    });
    std::weak_ptr<AudioEncoder> aac = castAudioAAC_;
    castAudio_->start([aac](const QByteArray& pcm) {
      if (auto a = aac.lock()) a->feed(pcm);
    });
  } else {
    castAudio_->start([bridge](const QByteArray& pcm) {
      if (auto b = bridge.lock()) b->writeAudio(pcm, 0);
    });
  }
}

// The error goes out before the stop, while the session id and owner it needs are still those of
// this cast. With no one to tell, the session is stopped all the same.
void DirectCast::failToOwner(const QString& msg) {
  const ConnectionId owner = owner_.castOwner();
  if (owner && session_.sid()) {
    owner_.send(CastMessages::sessionError(*session_.sid(), QStringLiteral("host_unreachable"), msg), owner);
  }
  session_.stop();
}

// Only a receiver that failed to launch or to answer is worth another try; any other reason is
// reported as a network problem at once. forceHLS marks the retry itself, so a second failure ends
// the cast instead of looping.
void DirectCast::reachFailed(const QString& reason, const QString& rid, const CastSession::Target& target, bool audio,
                             const QString& quality, bool forceHLS) {
  const bool receiverDidNotStart = reason == QLatin1String(sidecar_wire::reachfail::kLaunch) ||
                                   reason == QLatin1String(sidecar_wire::reachfail::kNoAnswer);
  if (!receiverDidNotStart) {
    failToOwner(kReachMsg);
    return;
  }
  if (forceHLS) {
    failToOwner(kReceiverMsg);
    return;
  }
  HostLog::write(QStringLiteral("cast: custom receiver wouldn't launch — falling back to HLS"));
  owner_.setLastEvent(QStringLiteral("cast fallback (HLS)"));
  // The session has to be stopped before the timer is set, because the retry goes ahead only if it
  // finds the session idle.
  session_.stop();
  // Kept in a member so that the destructor can cancel a retry that is still pending.
  fallback_ = base::mainQueue().after(base::seconds(kFallbackDelaySeconds),
                                      [w = anchor_.handle(), rid, target, audio, quality] {
                                        DirectCast* self = w.get();
                                        // The phone may have started another cast meanwhile; that one stays.
                                        if (!self || !self->session_.isIdle()) return;
                                        self->startDirectCast(rid, target, audio, quality, true);
                                      });
}

// Also runs for casts that never connected, so the captures and the AAC encoder may be stopped
// without having been started. They are kept for the next cast, while the video encoder and bridge
// are made anew.
void DirectCast::stopDirectServe() {
  castCapture_->stop();
  castAudio_->stop();
  castAudioAAC_->stop();
  // Stopping the encoder flushes its last units into the bridge, so the bridge must stop after it.
  // Each member is emptied before its stop call, so a nested teardown finds nothing left to stop.
  if (auto e = std::exchange(castEncoder_, nullptr)) e->stop();
  if (auto b = std::exchange(castWebRTC_, nullptr)) b->stop();
  castToken_.reset();
}
