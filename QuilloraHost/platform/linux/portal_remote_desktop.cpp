/*
 * Asks the desktop portal over D-Bus for one remote-desktop session and sends keyboard and pointer
 * calls into it. start() sets off a chain in which each reply begins the next step: register the
 * app, read the version, create the session, select devices, select screens, start, ask for EIS.
 * step_ names the reply being waited for, so an answer to a step already left is ignored. Once the
 * state is started, input passes through notify() into a queue that pump() empties one call at a
 * time. Ends by refusal, failure or closing go through finish(), which tears the session down
 * before subscribers hear of it.
 */
#include "platform/linux/portal_remote_desktop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "base/this_app.h"
#include "platform/linux/portal_restore_token.h"
#include "protocol/host_log.h"

namespace platform::portal {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
const QString kRegistry = QStringLiteral("org.freedesktop.host.portal.Registry");

// SelectDevices "types": the keyboard and the pointer.
constexpr uint kKeyboard = 1, kPointer = 2;
// SelectSources: monitors (every one the user ticks in the one dialog), the cursor sent as metadata beside the
// picture (not drawn into it).
constexpr uint kMonitor = 1, kCursorMetadata = 4;
// Response codes: 0 success, 1 the user cancelled, 2 anything else.
constexpr uint kCancelled = 1, kOther = 2;
// SelectDevices "persist_mode": kept until the user revokes it.
constexpr uint kPersistUntilRevoked = 2;

}  // namespace

// Without a ScreenCast from the caller it makes its own on the same bus connection as the session.
RemoteDesktop::RemoteDesktop(std::shared_ptr<ScreenCast> cast, QObject* parent)
    : QObject(parent), cast_(cast ? std::move(cast) : std::make_shared<ScreenCast>(bus())) {
  warmUp_.setSingleShot(true);
  // Input held back by holdInput() has no reply to set it moving again, so the end of the timer
  // must call pump().
  connect(&warmUp_, &QTimer::timeout, this, &RemoteDesktop::pump);
  // A portal that quits (or is restarted) takes its sessions along without a Closed signal.
  auto* watcher = new QDBusServiceWatcher(kService, bus(), QDBusServiceWatcher::WatchForUnregistration, this);
  connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, &RemoteDesktop::onPortalGone);
}

// A named connection of its own, opened once; later calls look it up by name. Registration has to
// be the first portal call on a connection, which could not be assured on one shared with other
// code.
QDBusConnection RemoteDesktop::bus() {
  static const QString name = QStringLiteral("quillora-portal");
  static std::once_flag once;
  std::call_once(once, [] { QDBusConnection::connectToBus(QDBusConnection::SessionBus, name); });
  return QDBusConnection(name);
}

// The app id if its desktop entry is installed, else empty, which makes registerApp() skip the
// call.
QString RemoteDesktop::registrationId() {
  const QString entry = QLatin1String(base::kAppId) + QStringLiteral(".desktop");
  return QStandardPaths::locate(QStandardPaths::ApplicationsLocation, entry).isEmpty() ? QString()
                                                                                       : QLatin1String(base::kAppId);
}

bool RemoteDesktop::forgetRememberedConsent() { return portal::forgetRememberedConsent(); }

// Callbacks get no argument: they read the new state from the object. They run inside setState(),
// in the order they subscribed.
void RemoteDesktop::subscribe(std::function<void()> onChange) { subscribers_.push_back(std::move(onChange)); }

// Does nothing while a session is being asked for or runs, or when the desktop has no such portal.
// From idle, refused, failed or closed it asks anew. Registration and version outlast a session,
// so a second start normally goes straight to createSession().
void RemoteDesktop::start() {
  if (state_ == State::asking || state_ == State::started || state_ == State::unavailable) return;
  if (!bus().isConnected()) {
    HostLog::write(QStringLiteral("input control: no session bus — the desktop portal cannot be asked"));
    return finish(State::failed);
  }
  // Subscribers run here, before any request is sent; one that calls start() again returns at once
  // because the state is already asking.
  setState(State::asking);
  // Each start() may try the stored token once more; the flag limits retries within one start.
  retriedWithoutToken_ = false;
  if (!registered_) return registerApp();
  if (version_ < 0) return queryVersion();
  createSession();
}

void RemoteDesktop::registerApp() {
  // Set before the reply, so a registration that fails is not repeated until onPortalGone() clears
  // the flag. A failure does not stop the chain: the version is asked for either way.
  registered_ = true;
  const QString id = registrationId();
  if (id.isEmpty()) return queryVersion();  // the portal knows a host without an entry by the empty id
  // The portal takes it only as the first call on this connection, and handles calls in parallel: the next
  // step waits for its reply.
  step_ = Step::registerApp;
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kRegistry, QStringLiteral("Register"));
  m.setArguments({id, QVariantMap()});
  auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(m, 10000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, id](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<> reply = *w;
    // The portal may have gone away while this call waited; onClosed() has then cleared step_, and
    // the late reply must not carry on the chain.
    if (step_ != Step::registerApp) return;
    step_ = Step::none;
    if (reply.isError())
      HostLog::write(QStringLiteral("input control: the desktop portal did not register the host's id (") +
                     reply.error().message() + QStringLiteral(")"));
    else HostLog::write(QStringLiteral("input control: registered with the desktop portal as ") + id);
    queryVersion();
  });
}

void RemoteDesktop::queryVersion() {
  if (version_ >= 0) return createSession();
  step_ = Step::queryVersion;
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
  m.setArguments({kRemoteDesktop, QStringLiteral("version")});
  auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(m, 10000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *w;
    if (step_ != Step::queryVersion) return;
    step_ = Step::none;
    // An error here may mean a missing interface or just an unreadable property, so
    // checkInterface() tells the two apart.
    if (reply.isError()) return checkInterface();
    version_ = int(reply.value().variant().toUInt());
    logVersionAndCreateSession();
  });
}

// Looks for the interface in the portal's introspection text. Only a readable answer without it
// gives unavailable; if introspection fails as well, version 1 is assumed and CreateSession shows
// whether the portal works.
void RemoteDesktop::checkInterface() {
  step_ = Step::checkInterface;
  QDBusMessage m = QDBusMessage::createMethodCall(
      kService, kPath, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
  auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(m, 10000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QString> reply = *w;
    if (step_ != Step::checkInterface) return;
    step_ = Step::none;
    // The portal exports only the interfaces it has a backend for.
    if (!reply.isError() &&
        !reply.value().contains(QStringLiteral("<interface name=\"") + kRemoteDesktop + QStringLiteral("\""))) {
      HostLog::write(QStringLiteral(
          "input control: this desktop has no remote-desktop portal — input and the screen are off, nothing is asked"));
      // start() ignores this state, so nothing more is asked until the portal service leaves the
      // bus and onPortalGone() sets idle.
      return finish(State::unavailable);
    }
    // A portal that does not say is taken for the first version: it cannot remember.
    version_ = 1;
    logVersionAndCreateSession();
  });
}

void RemoteDesktop::logVersionAndCreateSession() {
  HostLog::write(
      version_ >= 2
          ? QStringLiteral("input control: the desktop portal can remember the consent (remote desktop version %1)")
                .arg(version_)
          : QStringLiteral("input control: the desktop portal cannot remember the consent (remote desktop version "
                           "%1) — it asks at each host start")
                .arg(version_));
  createSession();
}

void RemoteDesktop::createSession() {
  HostLog::write(
      inputOnly_ ? QStringLiteral("input control: asking the desktop for keyboard and pointer alone")
                 : QStringLiteral(
                       "input control: asking the desktop for keyboard and pointer (its \"Remote desktop\" dialog)"));
  // The counter gives each attempt its own token, so the session made in a retry does not share a
  // handle token with the one just closed.
  const QString sessionToken = QStringLiteral("quillora_s%1").arg(++tokenCounter_);
  call(Step::createSession, kRemoteDesktop, QStringLiteral("CreateSession"), {},
       {{QStringLiteral("session_handle_token"), sessionToken}});
}

// Asks for keyboard and pointer (1 | 2 = 3). From version 2 on it also asks for the consent to be
// kept and passes the stored token, unless this start has already retried without it. tokenUsed_
// tells the later steps whether a failure may be the token's fault.
void RemoteDesktop::selectDevices() {
  QVariantMap options{{QStringLiteral("types"), QVariant::fromValue(kKeyboard | kPointer)}};
  tokenUsed_ = false;
  if (version_ >= 2) {
    options.insert(QStringLiteral("persist_mode"), QVariant::fromValue(kPersistUntilRevoked));
    const RestoreTokenStore store;
    const QString token = retriedWithoutToken_ ? QString() : store.load();
    if (!token.isEmpty()) {
      options.insert(QStringLiteral("restore_token"), token);
      tokenUsed_ = true;
      // A token names what its session selected: asking it for the screen too would show the dialog again.
      tokenInputOnly_ = store.inputOnly();
      HostLog::write(QStringLiteral("input control: passing the remembered consent"));
    }
  }
  call(Step::selectDevices, kRemoteDesktop, QStringLiteral("SelectDevices"),
       {QVariant::fromValue(QDBusObjectPath(session_))}, options);
}

// Leaves out the screen when an earlier try failed with it or the token covers input alone.
// screenSelected_ records the choice: started() stores it with the new token, and
// retryAfterFailedStart() reads it.
void RemoteDesktop::selectSources() {
  if (inputOnly_ || (tokenUsed_ && tokenInputOnly_)) {
    screenSelected_ = false;
    return callStart();
  }
  screenSelected_ = true;
  call(Step::selectSources, kScreenCast, QStringLiteral("SelectSources"),
       {QVariant::fromValue(QDBusObjectPath(session_))},
       {{QStringLiteral("types"), QVariant::fromValue(kMonitor)},
        {QStringLiteral("cursor_mode"), QVariant::fromValue(kCursorMetadata)},
        {QStringLiteral("multiple"), true}});
}

// Sends one portal request and records its step first, since both callbacks depend on it. The
// portal's Response goes to onResponse(); a D-Bus error, where the call itself failed, is handled
// here and may still continue the chain.
void RemoteDesktop::call(Step step, const QString& interface, const QString& method, QList<QVariant> args,
                         QVariantMap options) {
  step_ = step;
  request_.call(
      interface, method, std::move(args), std::move(options),
      [this](uint code, const QVariantMap& results) { onResponse(code, results); },
      [this, method, step](const QDBusError& error) {
        // An error for a step that is no longer current must not end or restart the newer attempt.
        if (step_ != step) return;
        if (step == Step::selectSources) {
          // A portal without screen casting still gives input.
          HostLog::write(QStringLiteral("screen capture: the desktop portal offers no screen cast (") +
                         error.message() + QStringLiteral(")"));
          screenSelected_ = false;
          return callStart();
        }
        if (step == Step::selectDevices && tokenUsed_) {
          // A token the portal cannot read at all (GNOME checks its form here) is dropped like a stale one.
          RestoreTokenStore().remove();
          tokenUsed_ = false;
          // Keeps this from looping: selectDevices() now passes no token, so tokenUsed_ stays
          // false and a second error reaches callFailed().
          retriedWithoutToken_ = true;
          HostLog::write(
              QStringLiteral("input control: the desktop did not take the remembered consent — asking again"));
          closeSession();
          return createSession();
        }
        callFailed(method + QStringLiteral(": ") + error.message());
      });
}

void RemoteDesktop::onResponse(uint code, const QVariantMap& results) {
  const Step step = step_;
  // Cleared before the next step is chosen, because the next call() sets its own value.
  step_ = Step::none;
  // Only a failed Start may be tried again; a non-zero code at any other step ends as refused.
  if (code != 0 && step == Step::startSession && retryAfterFailedStart(code)) return;
  if (code == kCancelled) {
    HostLog::write(QStringLiteral("input control: the desktop's \"Remote desktop\" dialog was refused — input is off"));
    return finish(State::refused);
  }
  if (code != 0) {
    HostLog::write(
        QStringLiteral("input control: the desktop portal ended the request (code %1) — input is off").arg(code));
    return finish(State::refused);
  }
  switch (step) {
    case Step::createSession: {
      session_ = results.value(QStringLiteral("session_handle")).toString();
      if (session_.isEmpty()) return callFailed(QStringLiteral("CreateSession gave no session"));
      // Listens on this session's own path, and before the next request, so a close during the
      // dialog is noticed too. closeSession() undoes it with the same arguments.
      bus().connect(kService, session_, kSession, QStringLiteral("Closed"), this, SLOT(onSessionClosed(QDBusMessage)));
      return selectDevices();
    }
    case Step::selectDevices: return selectSources();
    case Step::selectSources: return callStart();
    case Step::startSession: return started(results);
    // These steps do not go through request_: they have their own reply handlers, and with none
    // nothing is awaited.
    case Step::none:
    case Step::registerApp:
    case Step::queryVersion:
    case Step::checkInterface: return;
  }
}

// Returns true if a new attempt is under way. With a stored token, code 2 drops it and asks
// afresh; code 2 again with the screen selected asks for input alone; a third code 2 returns false
// and onResponse() ends as refused. Code 1 is the user's answer, so it never leads to a retry,
// though it still drops a token that was passed.
bool RemoteDesktop::retryAfterFailedStart(uint code) {
  if (tokenUsed_) {
    // Single-use either way: a token the portal did not take is gone.
    RestoreTokenStore().remove();
    tokenUsed_ = false;
    if (code != kCancelled && !retriedWithoutToken_) {
      HostLog::write(QStringLiteral("input control: the desktop did not take the remembered consent — asking again"));
      retriedWithoutToken_ = true;
      closeSession();
      createSession();
      return true;
    }
  }
  if (code == kOther && screenSelected_ && !inputOnly_) {
    HostLog::write(QStringLiteral(
        "screen capture: the desktop could not start a session with its screen — asking for input alone"));
    // start() does not reset this, so later sessions ask for input alone as well.
    inputOnly_ = true;
    retriedWithoutToken_ = true;  // a kept token names the selection that failed
    closeSession();
    createSession();
    return true;
  }
  return false;
}

// Takes in a successful Start: stores the new token, checks the devices, publishes the streams and
// clears leftovers of an earlier session. The state stays asking until the EIS question is
// answered.
void RemoteDesktop::started(const QVariantMap& results) {
  if (version_ >= 2) {
    // The token this Start gives replaces the one it used up.
    const RestoreTokenStore store;
    const QString token = results.value(QStringLiteral("restore_token")).toString();
    // The old token is used up and no new one came, so the stored one is of no more use.
    if (token.isEmpty()) {
      store.remove();
    } else if (!store.save(token, !screenSelected_)) {
      HostLog::write(QStringLiteral("input control: the remembered consent could not be written to ") + store.path() +
                     QStringLiteral(" — the next host start asks again"));
    } else if (!tokenUsed_) {
      HostLog::write(QStringLiteral("input control: the desktop remembers this consent"));
    }
  }
  tokenUsed_ = false;
  const uint devices = results.value(QStringLiteral("devices")).toUInt();
  // Both bits are required: keyboard alone gives 1 & 3 = 1 and is refused, while 7 with a further
  // device gives 3 and passes.
  if ((devices & (kKeyboard | kPointer)) != (kKeyboard | kPointer)) {
    HostLog::write(QStringLiteral("input control: the desktop allowed no keyboard and pointer — input is off"));
    return finish(State::refused);
  }
  HostLog::write(QStringLiteral("input control: the desktop allowed keyboard and pointer"));
  std::vector<CastStream> streams = parseStreams(results.value(QStringLiteral("streams")));
  for (const CastStream& c : streams)
    HostLog::write(QStringLiteral("screen capture: the desktop shares its screen (stream %1, %2x%3 at %4,%5)")
                       .arg(c.nodeId)
                       .arg(c.width)
                       .arg(c.height)
                       .arg(c.x)
                       .arg(c.y));
  if (streams.empty()) HostLog::write(QStringLiteral("screen capture: the desktop shares no screen"));
  // Set before the state changes, so a subscriber told of started already finds the shared screen.
  setStreams(std::move(streams));
  // Marks replies to calls of earlier sessions as stale; otherwise one could clear inFlight_ while
  // a call of this session is still out.
  ++generation_;
  inFlight_ = false;
  queued_.clear();
  warming_.clear();
  closeEisFd();
  const uint32_t generation = generation_;
  connectToEis([this, generation] {
    if (generation != generation_ || state_ != State::asking) return;  // closed meanwhile
    setState(State::started);
    pump();
  });
}

void RemoteDesktop::callStart() {
  call(Step::startSession, kRemoteDesktop, QStringLiteral("Start"),
       {QVariant::fromValue(QDBusObjectPath(session_)), QString()}, {});
}

// Asks for an EIS descriptor and runs then() whether or not one comes, since input can fall back
// to the Notify calls. The session counts as started only after this, so subscribers can fetch the
// descriptor straight away.
void RemoteDesktop::connectToEis(std::function<void()> then) {
#if QUILLORA_HAVE_LIBEI
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop, QStringLiteral("ConnectToEIS"));
  m.setArguments({QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap()});
  auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(m), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, then](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    QString why;
    if (reply.isError()) {
      why = reply.error().message();
    } else if (!reply.value().isValid()) {
      why = QStringLiteral("no descriptor");
    } else {
      closeEisFd();
      // The reply object closes its own descriptor when it goes, so a duplicate is kept.
      // Close-on-exec keeps it out of programs the host starts.
      eisFd_ = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
      if (eisFd_ < 0) why = QStringLiteral("the descriptor could not be kept");
    }
    if (why.isEmpty())
      HostLog::write(QStringLiteral("input: the desktop portal offers EIS — keys and pointer go through libei"));
    else
      HostLog::write(QStringLiteral("input: the desktop portal gives no EIS connection (") + why +
                     QStringLiteral(") — keys and pointer go through its Notify calls"));
    then();
  });
#else
  HostLog::write(
      QStringLiteral("input: this build has no libei — keys and pointer go through the desktop portal's "
                     "Notify calls"));
  then();
#endif
}

// Hands the descriptor over: the caller must close it, and a second call gets -1.
int RemoteDesktop::takeEisFd() {
  const int fd = eisFd_;
  eisFd_ = -1;
  if (fd >= 0) eisTaken_ = true;
  return fd;
}

// Closes a descriptor nobody took; one handed out by takeEisFd() is no longer in eisFd_ and is
// left alone.
void RemoteDesktop::closeEisFd() {
  if (eisFd_ >= 0) ::close(eisFd_);
  eisFd_ = -1;
  eisTaken_ = false;
}

void RemoteDesktop::setStreams(std::vector<CastStream> s) { cast_->set(session_, std::move(s)); }

void RemoteDesktop::onPortalGone() {
  registered_ = false;  // a new portal knows nothing of this connection, and may be another version
  version_ = -1;
  if (state_ == State::unavailable) return setState(State::idle);  // ... or one with the interface
  if (state_ != State::started && state_ != State::asking) return;
  HostLog::write(QStringLiteral("input control: the desktop portal went away"));
  onClosed();
}

void RemoteDesktop::onSessionClosed(const QDBusMessage& signal) {
  // A desktop that fails a Start closes that session too; its Closed can come after the retry began.
  if (signal.path() != session_) return;
  onClosed();
}

// Closed after starting gives closed, before it gives refused. The difference matters to
// inputWantedByPhone(), which asks again after closed but not after refused.
void RemoteDesktop::onClosed() {
  if (state_ != State::started && state_ != State::asking) return;
  const bool wasStarted = state_ == State::started;
  HostLog::write(
      wasStarted ? QStringLiteral("input control: the desktop ended the remote-desktop session — input is off")
                 : QStringLiteral("input control: the desktop closed the session before it started — input is off"));
  // The pending request and step go before finish(): it runs subscribers, and if one calls
  // start(), a reset afterwards would wipe the new attempt's step.
  request_.drop();
  step_ = Step::none;
  finish(wasStarted ? State::closed : State::refused);
}

void RemoteDesktop::callFailed(const QString& what) {
  HostLog::write(QStringLiteral("input control: the desktop portal failed (") + what +
                 QStringLiteral(") — input is off"));
  request_.drop();
  step_ = Step::none;
  finish(State::failed);
}

// Lets the session go and drops unsent input, the untaken descriptor and the streams. It leaves
// state_ alone, so the retries can use it while the state stays asking and subscribers notice no
// break.
void RemoteDesktop::closeSession() {
  QDBusConnection b = bus();
  if (!session_.isEmpty()) {
    b.disconnect(kService, session_, kSession, QStringLiteral("Closed"), this, SLOT(onSessionClosed(QDBusMessage)));
    // A session that was set up but not started (or already closed) is let go on our side too.
    QDBusMessage m = QDBusMessage::createMethodCall(kService, session_, kSession, QStringLiteral("Close"));
    b.send(m);
    // With the path cleared, a late Closed from the old session no longer matches in
    // onSessionClosed().
    session_.clear();
  }
  warmUp_.stop();
  warming_.clear();
  queued_.clear();
  inFlight_ = false;
  closeEisFd();
  setStreams({});
}

void RemoteDesktop::finish(State s) {
  closeSession();
  tokenUsed_ = false;
  setState(s);
}

void RemoteDesktop::setState(State s) {
  // Setting the same state again tells nobody.
  if (state_ == s) return;
  state_ = s;
  // A subscriber may subscribe in turn; walk a copy.
  const auto subscribers = subscribers_;
  for (const auto& f : subscribers) f();
}

// Builds a call as session, options, then the method's own arguments. The method's first argument
// is therefore at index 2, which the merging in notify() relies on.
QDBusMessage RemoteDesktop::message(const QString& method, QList<QVariant> args) const {
  QVariantMap options;
  // A smooth scroll that is over at once: no kinetic scrolling after it.
  if (method == QLatin1String("NotifyPointerAxis")) options.insert(QStringLiteral("finish"), true);
  args.prepend(options);
  args.prepend(QVariant::fromValue(QDBusObjectPath(session_)));
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop, method);
  m.setArguments(args);
  return m;
}

// Queues one input call, or drops it unless the session is started. Only the last waiting call may
// be merged with, since reaching past a click or key would change the order. A merge needs no
// pump(): a call still waiting means a reply or the timer is due, and either one pumps.
void RemoteDesktop::notify(const QString& method, QList<QVariant> args) {
  if (state_ != State::started) return;
  static const QString motion = QStringLiteral("NotifyPointerMotion");
  if (method == motion && !queued_.empty() && queued_.back().member() == motion) {
    // Still waiting: one move by the sum says the same and keeps the queue short.
    QList<QVariant> merged = queued_.back().arguments();
    // A waiting move of (3, 0) and a new one of (2, -1) become one move of (5, -1).
    merged[2] = merged[2].toDouble() + args[0].toDouble();
    merged[3] = merged[3].toDouble() + args[1].toDouble();
    queued_.back().setArguments(merged);
    return;
  }
  static const QString absolute = QStringLiteral("NotifyPointerMotionAbsolute");
  if (method == absolute && !queued_.empty() && queued_.back().member() == absolute &&
      queued_.back().arguments()[2] == args[0]) {
    // A later place on the same stream replaces one not yet sent.
    queued_.back().setArguments(message(method, std::move(args)).arguments());
    return;
  }
  queued_.push_back(message(method, std::move(args)));
  pump();
}

// Sends the next call only once the last was answered: the portal handles calls in parallel, so a
// key's release could otherwise overtake its press. An error reply also frees the next call.
void RemoteDesktop::pump() {
  if (inFlight_ || state_ != State::started) return;
  // Calls in warming_ go first and even while the timer runs; those in queued_ wait until warming_
  // is empty and the timer has ended.
  std::deque<QDBusMessage>& from = !warming_.empty() ? warming_ : queued_;
  if (from.empty() || (&from == &queued_ && warmUp_.isActive())) return;
  QDBusMessage m = std::move(from.front());
  from.pop_front();
  inFlight_ = true;
  auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(m), this);
  const uint32_t generation = generation_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    // A reply from an earlier session frees nothing of the current one.
    if (generation != generation_) return;
    inFlight_ = false;
    pump();
  });
}

// Holds later input back for at least ms milliseconds. With A and B queued, holdInput(50) and then
// C: A and B go out at once one after the other, C after the 50 ms and after B's reply. A further
// call restarts the timer.
void RemoteDesktop::holdInput(int ms) {
  if (state_ != State::started) return;
  // What is queued goes during the pause, in its order.
  while (!queued_.empty()) {
    warming_.push_back(std::move(queued_.front()));
    queued_.pop_front();
  }
  warmUp_.start(ms);
  pump();
}

void RemoteDesktop::pointerNudge() {
  if (state_ != State::started) return;
  // Not merged with each other nor with a move that waits: each must reach the seat.
  queued_.push_back(message(QStringLiteral("NotifyPointerMotion"), {1.0, 0.0}));
  queued_.push_back(message(QStringLiteral("NotifyPointerMotion"), {-1.0, 0.0}));
  pump();
}

void RemoteDesktop::keysym(uint32_t keysym, bool down) {
  // The explicit casts fix the D-Bus types, a signed keysym and an unsigned state (1 pressed, 0
  // released); a call with other types does not match the method's signature.
  notify(QStringLiteral("NotifyKeyboardKeysym"), {int32_t(keysym), uint(down ? 1 : 0)});
}

void RemoteDesktop::pointerMotion(double dx, double dy) { notify(QStringLiteral("NotifyPointerMotion"), {dx, dy}); }

void RemoteDesktop::pointerButton(int32_t evdevButton, bool down) {
  notify(QStringLiteral("NotifyPointerButton"), {evdevButton, uint(down ? 1 : 0)});
}

void RemoteDesktop::pointerAxis(double dx, double dy) { notify(QStringLiteral("NotifyPointerAxis"), {dx, dy}); }

void RemoteDesktop::pointerMotionAbsolute(uint32_t stream, double x, double y) {
  // The stream's node id comes first, so notify() can compare it and replace a waiting position
  // only on the same stream.
  notify(QStringLiteral("NotifyPointerMotionAbsolute"), {uint(stream), x, y});
}

void RemoteDesktop::pointerAxisDiscrete(uint32_t axis, int32_t steps) {
  // Axis 0 is vertical and 1 horizontal, as NotifyDevice::scroll() passes them; steps are whole
  // wheel clicks and are not merged.
  notify(QStringLiteral("NotifyPointerAxisDiscrete"), {uint(axis), steps});
}

}  // namespace platform::portal
