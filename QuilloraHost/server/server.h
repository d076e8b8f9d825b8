#pragma once
// The hub of the host: owns every piece of session state, advertises the host, listens for phones, runs
// the connection life cycle, the plaintext handshake and probation, dispatches each decoded message to
// its owner, and keeps the permission view. All state lives on the main queue; no locks.
//
// Wiring a controller in (desktop/, capture/, cast/):
//   - construct it in the Server's constructor (or hold it as a member) and wire its callbacks with weak();
//   - route its messages from the matching on<Case>() handler in dispatcher.cpp;
//   - clear its per-connection state in resetConnectionState(), which runs when a new connection replaces
//     the live one, when the live one is lost and on hand-off; releaseHeldInput() runs on loss and hand-off.
//   - talk to the phone only through send()/sendLine() (with `from` when the reply belongs to a connection).
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "capture/capture_controller.h"
#include "server/screen_view_stream.h"
#include "cast/cast_audio_aac.h"
#include "cast/cast_discovery.h"
#include "cast/cast_session.h"
#include "cast/cast_webrtc.h"
#include "desktop/clip_file.h"
#include "desktop/edge_detector.h"
#include "desktop/injector.h"
#include "desktop/overlay_controller.h"
#include "desktop/proximity.h"
#include "protocol/input_event.h"
#include "protocol/ql1_session.h"
#include "server/connection.h"
#include "server/audio_stream.h"
#include "server/line_framer.h"
#include "server/listener.h"
#include "server/vitals_stream.h"

namespace platform {
class Advertiser;
class NetworkWatch;
}  // namespace platform

class Server : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool listening READ listening NOTIFY listeningChanged)
  Q_PROPERTY(int listenPort READ listenPortOrZero NOTIFY listenPortChanged)
  Q_PROPERTY(QString clientName READ clientNameText NOTIFY clientNameChanged)
  Q_PROPERTY(bool accessibilityTrusted READ accessibilityTrusted NOTIFY accessibilityTrustedChanged)
  Q_PROPERTY(bool screenRecordingTrusted READ screenRecordingTrusted NOTIFY screenRecordingTrustedChanged)
  Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityGrantedChanged)
  Q_PROPERTY(bool screenGranted READ screenGranted NOTIFY screenGrantedChanged)
  Q_PROPERTY(QString lastEvent READ lastEvent NOTIFY lastEventChanged)
  Q_PROPERTY(bool proximityArmed READ proximityArmed NOTIFY proximityArmedChanged)
  Q_PROPERTY(QString proximityPhase READ proximityPhaseText NOTIFY proximityPhaseChanged)
  Q_PROPERTY(QString castTargetName READ castTargetNameText NOTIFY castTargetNameChanged)
  Q_PROPERTY(QString legacyPhoneName READ legacyPhoneNameText NOTIFY legacyPhoneNameChanged)

 public:
  static constexpr quint16 kPhonePort = 50808;
  static constexpr int kMaxProbation = 4;
  static constexpr double kProbationSeconds = 15.0;
  static constexpr qsizetype kMaxClipboardBytes = 65536;

  struct Config {
    quint16 port = kPhonePort;
    // Advertise on the network (tests of the server itself keep this off: nothing may leave the machine).
    bool advertise = true;
    bool watchNetwork = true;
    // The computer's name for the service name, "hi" and pairing; empty: the machine's own.
    QString computerName;
    // The program started with --tcc-probe; empty: this executable.
    QString probeExecutable;
  };

  struct Pending {
    ConnectionPtr conn;
    QL1Session ql1;
    LineFramer framer;
    int64_t helloVersion = 0;
    base::Timer deadline;
    Pending(ConnectionPtr c, Identity* identity) : conn(std::move(c)), ql1(identity) {}
  };

  Server();
  explicit Server(Config config);
  ~Server() override;

  // ---- published state
  bool listening() const { return listening_; }
  std::optional<quint16> listenPort() const { return listenPort_; }
  int listenPortOrZero() const { return listenPort_.value_or(0); }
  const std::optional<QString>& clientName() const { return clientName_; }
  QString clientNameText() const { return clientName_.value_or(QString()); }
  bool accessibilityTrusted() const { return accessibilityTrusted_; }
  bool screenRecordingTrusted() const { return screenRecordingTrusted_; }
  bool accessibilityGranted() const { return accessibilityGranted_; }
  bool screenGranted() const { return screenGranted_; }
  const QString& lastEvent() const { return lastEvent_; }
  bool proximityArmed() const { return proximityArmed_; }
  const std::optional<ProximityPhase>& proximityPhase() const { return proximityPhase_; }
  QString proximityPhaseText() const { return proximityPhase_ ? proximityPhaseName(*proximityPhase_) : QString(); }
  const std::optional<QString>& castTargetName() const { return castTargetName_; }
  QString castTargetNameText() const { return castTargetName_.value_or(QString()); }
  const std::optional<QString>& legacyPhoneName() const { return legacyPhoneName_; }
  QString legacyPhoneNameText() const { return legacyPhoneName_.value_or(QString()); }
  const QString& serviceName() const { return serviceName_; }
  // The computer's name as "hi" and the service name use it ("Mac"-style fall-back when the system has none).
  QString computerName() const;

  // ---- sending (any thread). `from`: the connection the message is meant for (0: whichever is live);
  // a message whose connection is no longer the live one is dropped.
  void send(const QJsonObject& message, quint64 from = 0, bool plaintext = false);
  // One prebuilt line ending in a line feed; sealed when the session is open.
  void sendLine(const QByteArray& line, quint64 from = 0);
  // Main queue only: the bytes to write for a prebuilt line, none when it cannot be sealed.
  std::optional<QByteArray> wireBytes(const QByteArray& line);

  // ---- permissions (main queue)
  void refreshAccessibility();
  void refreshScreenRecording();
  void requestAccessibility();
  void requestScreenRecording();
  void refreshFreshGrants();
  QJsonArray permsItems() const;
  void fixPermission(const QString& id);
  void resetPermissions();
  void relaunch();

  // ---- casting entry (main queue); answers the phone itself
  void startCast(const QString& rid, const QString& targetId, const QString& targetType,
                 const std::optional<QString>& addr, const std::optional<int64_t>& port, bool audio,
                 const QString& quality, bool force);
  void armCastOwnerGrace();

  // ---- for tests and tools
  quint64 liveConnectionId() const { return connection_ ? connection_->id() : 0; }
  QL1Session::Phase phase() const { return ql1_->phase(); }
  int64_t clientHelloVersion() const { return clientHelloVersion_; }
  size_t pendingCount() const { return pending_.size(); }
  int portAttempts() const { return portAttempts_; }
  // Moves the live session's record counters (the end of the 2^32 range cannot be reached by sending).
  void setSessionCountersForTesting(uint64_t in, uint64_t out) { ql1_->setCountersForTesting(in, out); }
  CastSession& castSession() { return castSession_; }
  CastDiscovery& castDiscovery() { return castDiscovery_; }
  Injector& injector() { return injector_; }
  ProximityMonitor& proximity() { return proximity_; }
  // The screen-edge watcher, made on first use.
  EdgeDetector& edge();
  // Feeds one network summary as the watch would deliver it (main queue).
  void notePathSummary(const QString& summary, bool satisfied);
  // Called with each decoded message that reaches apply (tests and benchmarks observe the dispatcher entry).
  std::function<void(const InputEvent&)> onApply;

 signals:
  void listeningChanged();
  void listenPortChanged();
  void clientNameChanged();
  void accessibilityTrustedChanged();
  void screenRecordingTrustedChanged();
  void accessibilityGrantedChanged();
  void screenGrantedChanged();
  void lastEventChanged();
  void proximityArmedChanged();
  void proximityPhaseChanged();
  void castTargetNameChanged();
  void legacyPhoneNameChanged();
  // A phone began pairing and a fresh code was minted: the app shows it (the server draws nothing).
  void pairingBegan();

 private:
  // A handle that callbacks hold instead of the server: empty once the server is gone.
  struct Weak {
    std::weak_ptr<int> alive;
    Server* server;
    Server* get() const { return alive.expired() ? nullptr : server; }
  };
  Weak weak() const { return {alive_, const_cast<Server*>(this)}; }

  // ---- start-up (server.cpp)
  void startListener(std::optional<quint16> port);
  void onListenerState(Listener* l, Listener::State s);
  void startNetworkWatch();

  // ---- connections and line I/O (connection_io.cpp)
  void accept(ConnectionPtr conn);
  void installLiveHandlers(const ConnectionPtr& conn, bool adopted);
  void onLiveRead(Connection* c, Connection::Read r, const QByteArray& bytes);
  void drainLines();
  void channelFailure();
  void onLiveClosed(Connection* c, bool adopted);
  // Per-connection state of the controllers: streams, edge watcher, cast scan, overlay.
  void resetConnectionState();
  // Everything the phone holds down (keys, buttons) is let go.
  void releaseHeldInput();
  void deliver(const QByteArray& bytes, quint64 from);

  // ---- handshake, probation, hand-off (handshake.cpp)
  bool handleHandshake(const QByteArray& line);
  void beginProbation(ConnectionPtr conn);
  void onPendingRead(quint64 id, Connection::Read r, const QByteArray& bytes);
  void drainPending(Pending& p);
  void promotePending(quint64 id);
  void sessionOpened(const QString& name, bool tookOver);
  QJsonObject hiCommon() const;
  void writePlain(Connection& c, const QJsonObject& obj);

  // ---- the dispatcher (dispatcher.cpp)
  void apply(const InputEvent& ev);
  void onHello(const InputEvent::Hello& m);
  void applyInput(const InputEvent& ev);
  static QString describe(const InputEvent& ev);
  void setLastEvent(const QString& text);
  void onClipSet(const InputEvent::ClipSet& m);
  void onClipGet(const InputEvent::ClipGet& m);
  void onOpenApp(const InputEvent::OpenApp& m);
  void openApplication(const QString& name);
  void onProxArm(const InputEvent::ProxArm& m);
  void onProxDisarm();
  void onOverlay(const InputEvent& ev);
  void onTv(const InputEvent& ev);
  void onEdge(const InputEvent& ev);
  void onVitals(const InputEvent& ev);
  void onAudio(const InputEvent& ev);
  void onCast(const InputEvent& ev);
  void onCastSig(const InputEvent::CastSig& m);
  void onClipFile(const InputEvent& ev);

  // ---- published setters
  void setListening(bool v);
  void setClientName(const std::optional<QString>& v);
  void setLegacyPhoneName(const std::optional<QString>& v);
  void setAccessibilityTrusted(bool v);
  void setScreenRecordingTrusted(bool v);
  void setAccessibilityGranted(bool v);
  void setScreenGranted(bool v);
  void setCastTargetName(const std::optional<QString>& v);

  Config config_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  // published
  bool listening_ = false;
  std::optional<quint16> listenPort_;
  std::optional<QString> clientName_;
  bool accessibilityTrusted_ = false;
  bool screenRecordingTrusted_ = false;
  bool accessibilityGranted_ = false;
  bool screenGranted_ = false;
  QString lastEvent_ = QStringLiteral("—");
  bool proximityArmed_ = false;
  std::optional<QString> castTargetName_;
  std::optional<QString> legacyPhoneName_;

  // listener and live connection
  Listener* listener_ = nullptr;  // owned; old ones are deleted later (they may be inside their own callback)
  ConnectionPtr connection_;
  LineFramer framer_;
  base::Timer portRetry_;

  // controllers of desktop control
  Injector injector_;
  desktop::OverlayController overlay_;
  ClipFile clipFile_;
  std::unique_ptr<EdgeDetector> edge_;
  ProximityMonitor proximity_;
  std::optional<ProximityPhase> proximityPhase_;
  std::optional<ProximityPhase> lastLoggedProximityPhase_;
  void setProximityPhase(const std::optional<ProximityPhase>& v);
  void onProximityState(ProximityPhase phase, std::optional<int> rssi);

  // streams (owned by their controllers' Parts)
  capture::CaptureController capture_;
  std::unique_ptr<ScreenViewStream> tv_;
  base::Timer tvDrain_;
  void sendTVBytes(quint64 to, const QByteArray& bytes, std::function<void()> done);
  quint64 audioSubscriber_ = 0;
  VitalsSampler vitals_;
  VitalsStream vitalsStream_{vitals_, [this](const QJsonObject& m, quint64 from) { send(m, from); }};
  AudioStream audioStream_{[this] {
                             refreshScreenRecording();
                             return screenRecordingTrusted_;
                           },
                           [this](const QJsonObject& m, quint64 from) { send(m, from); },
                           [this](const QByteArray& line, quint64 from) { sendLine(line, from); }};
  quint64 proximityArmer_ = 0;

  // casting
  CastDiscovery castDiscovery_;
  CastSession castSession_;
  CastAudioAAC castAudioAAC_;
  std::unique_ptr<CastWebRTC> castWebRTC_;
  std::optional<QString> castToken_;
  base::Timer castOwnerGraceTimer_;
  quint64 castScanSubscriber_ = 0;
  quint64 castSessionOwner_ = 0;

  // hello and channel state of the live connection
  int64_t clientHelloVersion_ = 0;
  bool loggedInputThisConnection_ = false;
  bool loggedInputDropThisConnection_ = false;
  std::unique_ptr<QL1Session> ql1_;
  struct HelloFields {
    QString tag, nonce, epk;
  };
  std::optional<HelloFields> helloQL1_;
  std::map<quint64, std::unique_ptr<Pending>> pending_;

  QString serviceName_;
  bool probeInFlight_ = false;
  std::optional<base::Instant> lastProbeAt_;
  int portAttempts_ = 0;
  std::unique_ptr<platform::Advertiser> advertiser_;
  std::unique_ptr<platform::NetworkWatch> pathMonitor_;
  QString lastPathSummary_;
  std::unique_ptr<base::SerialQueue> probeQueue_;
  // One-shot delays of the permission steps; they die with the server.
  std::vector<base::Timer> delayed_;
  void after(double seconds, std::function<void()> task);
};
