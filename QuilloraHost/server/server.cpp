// Server construction, the TCP listener with its advertisement, bind retry and fall-back, the network
// watch, and destruction.
#include "server/server.h"

#include <QFile>
#include <QHostInfo>
#include <QSysInfo>

#include "platform/advertiser.h"
#include "platform/network_watch.h"
#include "desktop/typing_plan.h"
#include "protocol/host_log.h"

namespace {
// The stem of the application identifier; the network watch's thread is named after it.
constexpr const char* kAppId = "org.quillora.QuilloraHost";

// The pretty hostname the desktop shows (systemd's machine-info), else the host name.
QString machineName() {
  QFile f(QStringLiteral("/etc/machine-info"));
  if (f.open(QIODevice::ReadOnly)) {
    for (const QByteArray& raw : f.readAll().split('\n')) {
      const QByteArray line = raw.trimmed();
      if (!line.startsWith("PRETTY_HOSTNAME=")) continue;
      QByteArray v = line.mid(16);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.mid(1, v.size() - 2);
      const QString name = QString::fromUtf8(v).trimmed();
      if (!name.isEmpty()) return name;
    }
  }
  return QSysInfo::machineHostName();
}
}  // namespace

Server::Server() : Server(Config{}) {}

Server::Server(Config config) : config_(std::move(config)) {
  // 1-7: published values, controllers, casting objects and hello state take their initial values above.
  ql1_ = std::make_unique<QL1Session>();
  serviceName_ = QStringLiteral("Quillora Host (") + computerName() + ')';
  probeQueue_ = std::make_unique<base::SerialQueue>("quillora.permprobe");

  // 8: no connection exists yet, so a change sends nothing.
  refreshAccessibility();
  refreshScreenRecording();

  // 9: callbacks, each holding the server weakly.
  ScreenViewStream::Hooks tvHooks;
  tvHooks.liveConnection = [this]() -> quint64 { return connection_ ? connection_->id() : 0; };
  tvHooks.send = [this](quint64 to, const QJsonObject& m) { send(m, to); };
  tvHooks.wireBytes = [this](const QByteArray& line) { return wireBytes(line); };
  tvHooks.sendBytes = [this](quint64 to, const QByteArray& b, std::function<void()> done) {
    sendTVBytes(to, b, std::move(done));
  };
  tvHooks.cancelConnection = [this](quint64 c) {
    if (connection_ && connection_->id() == c) connection_->cancel();
  };
  tvHooks.refreshScreenRecording = [this] {
    refreshScreenRecording();
    return screenRecordingTrusted_;
  };
  tvHooks.setLastEvent = [this](const QString& e) { setLastEvent(e); };
  tv_ = std::make_unique<ScreenViewStream>(capture_, std::move(tvHooks));
  castDiscovery_.onChange = [w = weak()](const QJsonArray& items) {
    Server* s = w.get();
    if (!s || !s->castScanSubscriber_) return;
    s->send(QJsonObject{{"t", "cast.targets"}, {"items", items}}, s->castScanSubscriber_);
  };
  castSession_.onFrame = [w = weak()](const QJsonObject& msg) {
    Server* s = w.get();
    if (!s || !s->castSessionOwner_) return;
    s->send(msg, s->castSessionOwner_);
  };
  castSession_.onTargetName = [w = weak()](const std::optional<QString>& name) {
    if (Server* s = w.get()) s->setCastTargetName(name);
  };
  castSession_.typeText = [w = weak()](const QString& text) {
    // The receiver's PIN prompt: typed as planned, with no permission check and no modifier in force.
    if (Server* s = w.get()) s->injector_.postPlan(TextPlan::plan(text));
  };

  proximity_.onState = [w = weak()](ProximityPhase phase, std::optional<int> rssi) {
    if (Server* s = w.get()) s->onProximityState(phase, rssi);
  };

  if (config_.advertise) advertiser_ = platform::makeAdvertiser();

  // 10, 11
  startNetworkWatch();
  startListener(config_.port);
}

Server::~Server() {
  // Joins the watcher's queue: no edge report runs once the server starts to go.
  edge_.reset();
  vitalsStream_.stop();
  audioStream_.stop();
  tv_.reset();
  audioSubscriber_ = 0;
  castDiscovery_.stop();
  castScanSubscriber_ = 0;
  castSession_.stop();
  castAudioAAC_.stop();
  if (castWebRTC_) castWebRTC_->stop();
  // Callbacks still queued find the server gone.
  alive_.reset();
  pending_.clear();
  if (connection_) connection_->onRead = nullptr, connection_->onClosed = nullptr;
  if (listener_) {
    listener_->onState = nullptr;
    listener_->onConnection = nullptr;
    listener_->deleteLater();
  }
}

EdgeDetector& Server::edge() {
  if (!edge_) {
    // The reports run on the watcher's queue; send moves them to the main queue.
    edge_ = std::make_unique<EdgeDetector>(
        [w = weak()](const QString& side, double position) {
          if (Server* s = w.get()) s->send(QJsonObject{{"t", "edge"}, {"side", side}, {"y", position}});
        },
        [w = weak()] {
          if (Server* s = w.get()) s->send(QJsonObject{{"t", "edge.cancel"}});
        });
  }
  return *edge_;
}

QString Server::computerName() const {
  if (!config_.computerName.isEmpty()) return config_.computerName;
  static const QString name = machineName();
  return name.isEmpty() ? QStringLiteral("Mac") : name;
}

// ---- listener

void Server::startListener(std::optional<quint16> port) {
  auto* l = new Listener(port);
  l->onState = [w = weak(), l](Listener::State st) {
    if (Server* s = w.get()) s->onListenerState(l, st);
  };
  l->onConnection = [w = weak()](ConnectionPtr c) {
    if (Server* s = w.get()) s->accept(std::move(c));
  };
  if (!l->start()) {
    SystemLog::write(QStringLiteral("listener failed: ") + l->createError());
    l->deleteLater();
    if (port) startListener(std::nullopt);
    return;
  }
  if (listener_) listener_->deleteLater();
  listener_ = l;
}

void Server::onListenerState(Listener* l, Listener::State st) {
  // A listener the server has already given up (after a retry or the fall-back) no longer speaks for it.
  if (l != listener_) return;
  setListening(st == Listener::State::ready);
  if (st == Listener::State::failed) {
    if (!l->requestedPort()) return;
    l->cancel();
    if (portAttempts_ > 5) {
      HostLog::write(QStringLiteral("port %1 is in use by another program — falling back to an OS-assigned port. "
                                    "Connect-by-IP and Tailscale will need the port shown in Activity.")
                         .arg(config_.port));
      startListener(std::nullopt);
    } else {
      ++portAttempts_;
      portRetry_ = base::mainQueue().postAfter(base::seconds(0.5), [w = weak()] {
        if (Server* s = w.get()) s->startListener(s->config_.port);
      });
    }
    return;
  }
  if (st == Listener::State::ready) {
    portAttempts_ = 0;
    const quint16 port = l->boundPort();
    if (port != 0) {
      if (listenPort_ != port) {
        listenPort_ = port;
        emit listenPortChanged();
      }
      HostLog::write(QStringLiteral("listening on port ") + QString::number(port));
      if (advertiser_) {
        advertiser_->advertise(serviceName_, QStringLiteral("_vexul._tcp"), port, {{"os", "mac"}});
      }
    }
  }
}

// ---- network watch

void Server::startNetworkWatch() {
  if (pathMonitor_ || !config_.watchNetwork) return;
  pathMonitor_ = platform::makeNetworkWatch(QString::fromLatin1(kAppId) + QStringLiteral(".path"));
  pathMonitor_->start([w = weak()](const platform::NetworkSummary& sum) {
    // On the watch's thread: hop to the main queue before touching the server.
    base::mainQueue().post([w, sum] {
      if (Server* s = w.get()) s->notePathSummary(sum.text, sum.satisfied);
    });
  });
}

void Server::notePathSummary(const QString& summary, bool satisfied) {
  if (summary == lastPathSummary_) return;
  const bool first = lastPathSummary_.isEmpty();
  lastPathSummary_ = summary;
  if (first) return;
  HostLog::write(QStringLiteral("network changed: ") + summary);
  setLastEvent(satisfied ? QStringLiteral("network changed") : QStringLiteral("network down"));
}

// ---- published setters

void Server::setListening(bool v) {
  if (listening_ == v) return;
  listening_ = v;
  emit listeningChanged();
}
void Server::setClientName(const std::optional<QString>& v) {
  if (clientName_ == v) return;
  clientName_ = v;
  emit clientNameChanged();
}
void Server::setLegacyPhoneName(const std::optional<QString>& v) {
  if (legacyPhoneName_ == v) return;
  legacyPhoneName_ = v;
  emit legacyPhoneNameChanged();
}
void Server::setAccessibilityTrusted(bool v) {
  if (accessibilityTrusted_ == v) return;
  accessibilityTrusted_ = v;
  emit accessibilityTrustedChanged();
}
void Server::setScreenRecordingTrusted(bool v) {
  if (screenRecordingTrusted_ == v) return;
  screenRecordingTrusted_ = v;
  emit screenRecordingTrustedChanged();
}
void Server::setAccessibilityGranted(bool v) {
  if (accessibilityGranted_ == v) return;
  accessibilityGranted_ = v;
  emit accessibilityGrantedChanged();
}
void Server::setScreenGranted(bool v) {
  if (screenGranted_ == v) return;
  screenGranted_ = v;
  emit screenGrantedChanged();
}
void Server::setCastTargetName(const std::optional<QString>& v) {
  if (castTargetName_ == v) return;
  castTargetName_ = v;
  emit castTargetNameChanged();
}
void Server::setLastEvent(const QString& text) {
  if (lastEvent_ == text) return;
  lastEvent_ = text;
  emit lastEventChanged();
}
