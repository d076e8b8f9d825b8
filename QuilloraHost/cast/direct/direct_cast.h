#pragma once
// A direct cast to a Google Cast device: the picture size and bitrates from the phone's quality and the
// main display, the H.264 encoder, the sidecar bridge started with the receiver application to launch,
// the bridge's reports (signalling to the phone, bandwidth, connected, exit, receiver failure), screen and
// sound capture once the media path is up, the fall back from the WebRTC receiver to HLS on the Default
// Media Receiver, and the teardown when the cast session ends.
//
// Main queue only. Media never passes through here: frames go from the capture queue into the encoder,
// access units from the encoder's queue into the bridge, sound from the audio queue into the bridge or the
// AAC encoder; each of those handlers holds what it feeds weakly. A report of the bridge acts only while
// that bridge is the running cast's, so nothing a stopped cast's sidecar says reaches the next cast.
#include <QByteArray>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "base/weak_handle.h"
#include "cast/session/cast_owner.h"
#include "cast/session/cast_session.h"
#include "cast/sidecar/cast_webrtc.h"
#include "platform/screen_grabber.h"

namespace platform {
class Desktop;
}

class DirectCast {
 public:
  using ConnectionId = CastOwner::ConnectionId;

  // The public Default Media Receiver: the HLS fallback's player.
  static constexpr char kDefaultMediaReceiver[] = "CC1AD845";
  static constexpr int kFramesPerSecond = 30;
  static constexpr int64_t kBitrateFloor = 1'500'000;
  static constexpr double kFallbackDelaySeconds = 1.0;

  // What a cast's media passes through, as narrow as the orchestration uses it, so the media stages can
  // be stood in for.
  class VideoEncoder {
   public:
    using AccessUnitHandler = std::function<void(const QByteArray& accessUnit, uint64_t ptsUS)>;
    virtual ~VideoEncoder() = default;
    // The handler is called on the encoder's own queue. False when no encoder could be made.
    virtual bool start(AccessUnitHandler onAccessUnit) = 0;
    virtual void encode(const platform::ScreenFrame& frame) = 0;  // any thread
    virtual void setBitrate(int64_t bitsPerSecond) = 0;
    virtual void stop() = 0;  // flushes; nothing is emitted afterwards
  };
  class AudioEncoder {
   public:
    using FrameHandler = std::function<void(const QByteArray& adtsFrame)>;
    virtual ~AudioEncoder() = default;
    virtual void start(FrameHandler onFrame) = 0;
    virtual void feed(QByteArray pcm) = 0;  // any thread; interleaved s16 stereo at 48 kHz
    virtual void stop() = 0;
  };
  class ScreenSource {
   public:
    using SampleHandler = std::function<void(const platform::ScreenFrame&)>;
    virtual ~ScreenSource() = default;
    // The whole display under the pointer at w x h, raw frames to the handler on the capture queue.
    virtual void start(int w, int h, SampleHandler onSample) = 0;
    virtual void stop() = 0;
  };
  class SoundSource {
   public:
    using ChunkHandler = std::function<void(const QByteArray& pcm)>;
    virtual ~SoundSource() = default;
    virtual void start(ChunkHandler onChunk) = 0;  // stereo s16 PCM at 48 kHz, on the audio queue
    virtual void stop() = 0;
  };

  struct EncoderConfig {
    int width = 0, height = 0;
    bool legacy = false;
    int64_t bitrate = 0;
    int fps = kFramesPerSecond;
  };

  // What a direct cast is built from; each left empty is the real one.
  struct Parts {
    // The main display's size; empty: the desktop's main display. None: no display is known.
    std::function<std::optional<QSize>()> mainDisplaySize;
    // The media stages.
    std::function<std::unique_ptr<VideoEncoder>(const EncoderConfig&)> makeEncoder;  // H.264
    std::unique_ptr<AudioEncoder> aac;                        // AAC for the HLS fallback; lives as long as this object
    std::unique_ptr<ScreenSource> screen;                     // empty: the cast capture of the desktop's display
    std::unique_ptr<SoundSource> sound;                       // empty: the desktop's sound, stereo
    std::function<std::shared_ptr<CastWebRTC>()> makeBridge;  // empty: a bridge with the default cast log
    // Where the real encoders' queues run: a test on the manual clock puts them on the main queue, whose
    // clock the capture's grab times come from.
    base::SerialQueue::Runs encoderQueues = base::SerialQueue::Runs::onOwnThread;
    // The receiver application the sidecar launches for WebRTC; empty: this build's setting. When it is
    // the Default Media Receiver every cast is an HLS cast.
    QString receiverAppID;
  };

  struct Rates {
    int64_t start = 0, ceiling = 0;
    bool baseline = false;
  };
  static Rates rates(bool legacy, const QString& quality);
  // The picture for the quality on a main display of that size (pixels, which are X11's points too):
  // within 4096 x 2304 and the H.264 level's macroblock budget, even sides.
  static QSize pictureSize(const QString& quality, const std::optional<QSize>& mainDisplay);
  // A bandwidth estimate as the encoder may take it.
  static int64_t clampBitrate(int64_t bps, int64_t ceiling);

  // The desktop outlives this object.
  DirectCast(CastSession& session, CastOwner& owner, platform::Desktop& desktop);  // the real parts
  DirectCast(CastSession& session, CastOwner& owner, platform::Desktop& desktop, Parts parts);
  ~DirectCast();
  DirectCast(const DirectCast&) = delete;
  DirectCast& operator=(const DirectCast&) = delete;

  // Starts a direct cast (or, with forceHLS, its HLS fallback); the caller has made sure that the session
  // is idle. Answers the phone itself when the cast cannot start.
  void startDirectCast(const QString& rid, const CastSession::Target& target, bool audio, const QString& quality,
                       bool forceHLS);

  // The running cast's bridge and credentials token, none while no direct cast runs.
  const std::shared_ptr<CastWebRTC>& bridge() const { return castWebRTC_; }
  const std::optional<QString>& castToken() const { return castToken_; }

 private:
  struct Plan {
    int width = 0, height = 0;
    bool legacy = false, audio = true;
    Rates rates;
  };

  bool isCurrent(const std::weak_ptr<CastWebRTC>& bridge) const;
  void wireBridge(const std::shared_ptr<CastWebRTC>& bridge, const Plan& plan, const QString& token, const QString& rid,
                  const CastSession::Target& target, const QString& quality, bool forceHLS);
  void connected(const Plan& plan);
  void reachFailed(const QString& reason, const QString& rid, const CastSession::Target& target, bool audio,
                   const QString& quality, bool forceHLS);
  void failToOwner(const QString& msg);
  void stopDirectServe();
  void sendStartError(ConnectionId to, const QString& rid, const char* code, const QString& msg);

  CastSession& session_;
  CastOwner& owner_;
  platform::Desktop& desktop_;
  Parts parts_;
  QString receiverAppID_;
  std::unique_ptr<ScreenSource> castCapture_;
  std::unique_ptr<SoundSource> castAudio_;
  std::shared_ptr<AudioEncoder> castAudioAAC_;
  std::shared_ptr<VideoEncoder> castEncoder_;
  std::shared_ptr<CastWebRTC> castWebRTC_;
  std::optional<QString> castToken_;
  base::Timer fallback_;
  base::WeakAnchor<DirectCast> anchor_{this};
};
