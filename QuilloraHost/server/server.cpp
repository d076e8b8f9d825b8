// Server construction and wiring, the computer's name, and the network watch.
#include "server/server.h"

#include <QFile>
#include <QSysInfo>

#include "base/queue_check.h"
#include "base/this_app.h"
#include "platform/desktop.h"
#include "protocol/host_log.h"
#include "protocol/log_summary.h"

namespace {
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

Server::Server(platform::Desktop& desktop) : Server(desktop, Config{}) {}

Server::Server(platform::Desktop& desktop, Config config)
    : desktop_(desktop), config_(std::move(config)), injector_(desktop.input(), desktop.displays()) {
  serviceName_ = QStringLiteral("Quillora Host (") + computerName() + ')';

  PhoneLink::Config linkConfig;
  linkConfig.port = config_.port;
  linkConfig.serviceName = serviceName_;
  linkConfig.computerName = computerName();
  if (config_.advertise) linkConfig.advertiser = desktop_.advertise();
  linkConfig.directCast = [] { return CastWebRTC::isAvailable(); };
  PhoneLink::Events events;
  // The link reports only from the event loop, after construction has finished.
  events.message = [this](const InputEvent& ev) { dispatcher_->dispatch(ev); };
  events.sessionOpened = [this](const QString& name, bool tookOver) { onSessionOpened(name, tookOver); };
  events.liveChanged = [this](PhoneLink::LiveChange change) { onLiveChanged(change); };
  link_ = std::make_unique<PhoneLink>(std::move(linkConfig), state_, std::move(events));
  PhoneChannel& phone = *link_;

  permissions_ = std::make_unique<HostPermissions>(phone, state_, desktop_.grants(), config_.probeExecutable);
  // No connection exists yet, so a change sends nothing.
  permissions_->refreshAccessibility();
  permissions_->refreshScreenRecording();

  dispatcher_ = std::make_unique<Dispatcher>(phone, state_);
  hello_ = std::make_unique<HelloHandler>(phone, state_, *permissions_, desktop_.grants());
  permissionFix_ = std::make_unique<PermissionsHandler>(*permissions_);
  screenView_ = std::make_unique<ScreenViewHandler>(phone, state_, *permissions_, desktop_);
  input_ = std::make_unique<InputHandler>(injector_, [this] { screenView_->beforePointerMove(); });
  clipboard_ = std::make_unique<ClipboardHandler>(phone, desktop_.clipboard());
  openApp_ = std::make_unique<OpenAppHandler>(phone, state_, desktop_.apps());
  proximity_ = std::make_unique<ProximityHandler>(phone, state_, desktop_);
  overlay_ = std::make_unique<OverlayHandler>(desktop_);
  edge_ = std::make_unique<EdgeHandler>(phone, desktop_);
  vitals_ = std::make_unique<VitalsHandler>(phone, desktop_);
  audio_ = std::make_unique<AudioHandler>(phone, state_, *permissions_, desktop_.sound());
  cast_ = std::make_unique<CastHandler>(phone, state_, injector_, desktop_, computerName());
  handlers_ = {hello_.get(),     permissionFix_.get(), screenView_.get(), input_.get(),
               clipboard_.get(), openApp_.get(),       proximity_.get(),  overlay_.get(),
               edge_.get(),      vitals_.get(),        audio_.get(),      cast_.get()};

  // Each handler names the kinds it takes.
  for (MessageHandler* h : handlers_) dispatcher_->add(*h);

  startNetworkWatch();
}

Server::~Server() {
  // The phone port first: a newer host that is taking over binds it while the streams below wind down.
  link_->stopListening();
  // Counts of strangers' lines still held back are written, not lost with the host.
  LogSummary::strangers().flush();
  LogSummary::strangersSystemLog().flush();
  anchor_.reset();
  pathMonitor_.reset();
  // Handlers go first (each stops its streams and joins its queues), the link last: nothing they run
  // afterwards can reach a phone.
  handlers_.clear();
  cast_.reset();
  audio_.reset();
  vitals_.reset();
  edge_.reset();
  overlay_.reset();
  proximity_.reset();
  openApp_.reset();
  clipboard_.reset();
  input_.reset();
  screenView_.reset();
  permissionFix_.reset();
  hello_.reset();
  dispatcher_.reset();
  permissions_.reset();
  link_.reset();
}

QString Server::computerName() const {
  QUILLORA_ON_MAIN();
  if (!config_.computerName.isEmpty()) return config_.computerName;
  static const QString name = machineName();
  return name.isEmpty() ? QStringLiteral("Mac") : name;
}

void Server::onSessionOpened(const QString& name, bool tookOver) {
  (void)tookOver;
  state_.setClientName(name);
  state_.setLastEvent(QStringLiteral("connected: ") + name);
  // The phone's first sealed record is where this host stands on its grants; a desktop that grants input
  // through its own dialog is asked now, once.
  permissions_->phoneSessionOpened();
  permissions_->refreshAccessibility();
  permissions_->refreshScreenRecording();
  permissions_->sendPerms();
  cast_->sessionOpened();
}

void Server::onLiveChanged(PhoneLink::LiveChange change) {
  using LC = PhoneLink::LiveChange;
  if (change == LC::lost) state_.setClientName(std::nullopt);
  // The old phone's keys and buttons must not stay held by a phone that is gone.
  if (change != LC::accepted) input_->releaseHeld();
  for (MessageHandler* h : handlers_) h->reset();
  dispatcher_->reset();
  if (change == LC::lost) {
    // Only a phone's leaving starts the cast's grace: a connection that never opened its session was none.
    if (link_->phase() == QL1Session::Phase::open) cast_->connectionLost();
  } else {
    state_.setLegacyPhoneName(std::nullopt);
  }
}

// ---- network watch

void Server::startNetworkWatch() {
  if (pathMonitor_ || !config_.watchNetwork) return;
  pathMonitor_ = desktop_.watchNetwork(QString::fromLatin1(base::kAppId) + QStringLiteral(".path"));
  pathMonitor_->start([w = anchor_.handle()](const platform::NetworkSummary& sum) {
    // On the watch's thread: hop to the main queue before touching the server.
    base::mainQueue().async([w, sum] {
      if (Server* s = w.get()) s->notePathSummary(sum.text, sum.satisfied);
    });
  });
}

void Server::notePathSummary(const QString& summary, bool satisfied) {
  QUILLORA_ON_MAIN();
  if (summary == lastPathSummary_) return;
  const bool first = lastPathSummary_.isEmpty();
  lastPathSummary_ = summary;
  if (first) return;
  HostLog::write(QStringLiteral("network changed: ") + summary);
  state_.setLastEvent(satisfied ? QStringLiteral("network changed") : QStringLiteral("network down"));
}
