/*
 * Runs one cast as a state machine on the main queue and turns its changes into messages for the
 * phone. A start path goes ahead only when idle: it sets up the kind's own data through newCast,
 * then the first stage and the ticker. After that the AirPlay hooks, viewer counts, lock reports,
 * PIN messages and the tick move the state, usually by setState followed by emitStatus. setState
 * only records and logs, so a change without emitStatus reaches the phone with a later status. A
 * running cast ends through finish, which reports the end, clears the session and then calls
 * onStopped.
 */
#include "cast/session/cast_session.h"

#include <QRandomGenerator>
#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/queue_check.h"
#include "cast/session/cast_messages.h"
#include "platform/desktop.h"
#include "protocol/host_log.h"

namespace {

// These limits count one-second ticks, and tick adds one before it compares. With 30, ticks 1 to
// 29 still send a status and the 30th moves on to the guided stage; in the same way the 120th
// guided tick and the 900th locked tick stop the cast.
constexpr int kTriggerLimit = 30;
constexpr int kGuidedLimit = 120;
constexpr int kLockedLimit = 900;

// These texts go to the phone as the "stage" or "reason" and are also compared to decide
// transitions, so changing one changes the protocol as well as the log.
const QString kResolving = QStringLiteral("resolving");
const QString kLaunching = QStringLiteral("launching");
const QString kConnecting = QStringLiteral("connecting");
const QString kPinRequired = QStringLiteral("pin_required");
const QString kGuided = QStringLiteral("guided");
const QString kWaitingViewer = QStringLiteral("waiting_viewer");
const QString kLocked = QStringLiteral("locked");

QString stateName(CastSession::StateKind k) {
  switch (k) {
    case CastSession::StateKind::starting: return QStringLiteral("starting");
    case CastSession::StateKind::paused: return QStringLiteral("paused");
    case CastSession::StateKind::casting: return QStringLiteral("casting");
    case CastSession::StateKind::idle: break;
  }
  return QStringLiteral("idle");
}

// Padding with zeros keeps the length fixed: a random value of 0x1a2b gives "s00001a2b".
QString newSid() { return QStringLiteral("s%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0')); }

}  // namespace

CastSession::CastSession(platform::Desktop& desktop) : desktop_(desktop), airplay_(desktop) {
  const auto w = anchor_.handle();
  // A prompt counts only while the cast is launching or connecting. A repeated report in
  // pin_required sends nothing more, and one in the guided stage does not take the user out of it.
  airplay_.onPinRequired = [w] {
    CastSession* s = w.get();
    if (!s || s->state_.kind != StateKind::starting) return;
    if (s->state_.text != kLaunching && s->state_.text != kConnecting) return;
    s->setState(State::starting(kPinRequired));
    s->emitStatus();
  };
  airplay_.onTriggerFailed = [w] {
    if (CastSession* s = w.get()) s->enterGuided();
  };
  // The exact stage is required, so a late report cannot pull the cast back from pin_required or
  // guided to connecting.
  airplay_.onPicked = [w] {
    CastSession* s = w.get();
    if (!s || s->state_ != State::starting(kLaunching)) return;
    s->setState(State::starting(kConnecting));
    s->emitStatus();
  };
  airplay_.onMirrorChange = [w](bool on) {
    if (CastSession* s = w.get()) s->mirrorChanged(on);
  };
}

// The anchor goes first, so that a callback arriving during the rest of the teardown finds no
// session. Replacing perKind_ then drops the PIN timers and the lock watch. No stopped message is
// sent and onStopped is not run on this path.
CastSession::~CastSession() {
  anchor_.reset();
  perKind_ = AirPlayState{};
  ticker_.cancel();
  releaseAssertion();
}

platform::KeepAwake& CastSession::keepAwake() {
  // Made on first use, so a host that never casts never asks the buses for anything.
  if (!keepAwake_) keepAwake_ = desktop_.keepAwake();
  return *keepAwake_;
}

// ---- state and messages

void CastSession::setState(const State& s) {
  // The log key is the state name plus the stage or reason, such as "starting launching". Setting
  // the same state again updates nothing in the log, which keeps repeats out of it.
  state_ = s;
  QString key = stateName(s.kind);
  if (s.kind == StateKind::starting || s.kind == StateKind::paused) key += QLatin1Char(' ') + s.text;
  if (lastLoggedKey_ == key) return;
  lastLoggedKey_ = key;
  HostLog::write(QStringLiteral("cast ") + key);
}

void CastSession::send(const QJsonObject& msg) {
  if (onFrame) onFrame(msg);
}

void CastSession::setBrowserViewers(int n) {
  QUILLORA_ON_MAIN();
  if (BrowserState* b = browserState()) b->viewers = n;
}

int CastSession::browserViewers() const {
  QUILLORA_ON_MAIN();
  const BrowserState* b = browserState();
  return b ? b->viewers : 0;
}

std::optional<QString> CastSession::castToken() const {
  QUILLORA_ON_MAIN();
  if (const auto* d = std::get_if<DirectState>(&perKind_)) return d->token;
  return std::nullopt;
}

QString CastSession::targetLabel() const {
  if (kind() == Kind::browser) return QStringLiteral("a browser");
  return target_ ? target_->name : QString();
}

QJsonArray CastSession::displayList() const {
  QJsonArray out;
  for (const auto& d : desktop_.displays().displays()) {
    if (d.id == 0) continue;  // a screen without a number cannot be named to the phone
    out.append(QJsonObject{{"id", QString::number(d.id)}, {"name", d.name}, {"primary", d.isMain}});
  }
  return out;
}

std::optional<QString> CastSession::mainDisplayNumber() const {
  const auto main = platform::mainDisplay(desktop_.displays().displays());
  if (!main) return std::nullopt;
  return QString::number(main->id);
}

// Builds the status from the current state, so callers set the state first. Without a running cast
// it does nothing, which lets callers skip that check.
void CastSession::emitStatus() {
  QUILLORA_ON_MAIN();
  if (isIdle() || !sid_ || !target_) return;
  QJsonObject m{{"t", "cast.status"}, {"sid", *sid_}, {"state", stateName(state_.kind)}, {"target", targetLabel()}};
  if (state_.kind == StateKind::starting) m.insert("stage", state_.text);
  if (state_.kind == StateKind::paused) m.insert("reason", state_.text);
  if (kind() == Kind::airplay) {
    if (auto d = mainDisplayNumber()) m.insert("display", *d);
  }
  if (const BrowserState* b = browserState()) {
    m.insert("viewers", b->viewers);
    // The frame rate is reported only while casting, and as 0 when no browserFPS callback is set.
    if (state_.kind == StateKind::casting) m.insert("fps", browserFPS ? browserFPS() : 0);
    m.insert("err", QJsonValue::Null);
  }
  // The request id goes out with the first status after a start, which ties that status to the
  // phone's request, and is then forgotten. Later statuses carry none.
  if (rid_) {
    m.insert("rid", *rid_);
    rid_.reset();
  }
  send(m);
}

// Needs newCast to have run, because it reads sid_ unchecked and picks the message's shape from
// perKind_. The request id is a parameter because rid_ may be spent already: start sends a status
// before this.
void CastSession::sendReady(const QString& rid) {
  QJsonObject m{{"t", "cast.ready"}, {"sid", *sid_}, {"rid", rid}};
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, AirPlayState>) {
          m.insert("path", "native");
          m.insert("displays", displayList());
          m.insert("stream", QJsonObject{{"kind", "native"}});
        } else if constexpr (std::is_same_v<K, BrowserState>) {
          m.insert("path", "browser");
          m.insert("token", k.token);
          m.insert("stream", QJsonObject{{"kind", "browser"}, {"url", k.url}, {"code", k.code}});
        } else {
          m.insert("path", "direct");
          m.insert("displays", displayList());
          m.insert("token", k.token);
          m.insert("stream", QJsonObject{{"kind", "webrtc"}, {"sigChannel", "cast.sig"}});
        }
      },
      perKind_);
  send(m);
}

// Lets a phone pick up a cast already under way; it changes nothing, so it can be asked for at any
// time on the main queue.
std::optional<QJsonObject> CastSession::stateSnapshot() const {
  QUILLORA_ON_MAIN();
  if (!sid_ || !target_ || isIdle()) return std::nullopt;
  // Indexed by Kind, so the order must follow the enum: airplay 0 gives "native", browser 1
  // "browser" and cast 2 "direct".
  static const char* kPaths[] = {"native", "browser", "direct"};
  // A cast that has not gone live has no start time yet, so the current time stands in and two
  // snapshots of it can differ.
  const qint64 started = (startedAt_ ? *startedAt_ : QDateTime::currentDateTimeUtc()).toSecsSinceEpoch();
  QJsonObject m{{"t", "cast.state"},
                {"sid", *sid_},
                {"state", stateName(state_.kind)},
                {"path", kPaths[static_cast<int>(kind())]},
                {"target", QJsonObject{{"id", target_->id}, {"name", target_->name}, {"type", target_->type}}},
                {"startedAt", started},
                {"audio", audio_},
                {"quality", quality_}};
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, AirPlayState>) {
          if (auto d = mainDisplayNumber()) m.insert("display", *d);
          m.insert("displays", displayList());
        } else if constexpr (std::is_same_v<K, BrowserState>) {
          m.insert("viewers", k.viewers);
          m.insert("stream", QJsonObject{{"kind", "browser"}, {"url", k.url}, {"code", k.code}});
          m.insert("token", k.token);
        } else {
          m.insert("stream", QJsonObject{{"kind", "webrtc"}, {"sigChannel", "cast.sig"}});
          m.insert("token", k.token);
        }
      },
      perKind_);
  if (kind() != Kind::airplay && state_.kind == StateKind::starting) m.insert("stage", state_.text);
  return m;
}

// ---- starts

void CastSession::newCast(PerKind perKind, const QString& rid) {
  // Replacing the per-kind data drops the former cast's timers and starts the tick counters at
  // zero. It must come before airplayState() or sendReady, which rely on the new kind and sid.
  perKind_ = std::move(perKind);
  sid_ = newSid();
  rid_ = rid;
  weInitiatedStop_ = false;
  startedAt_.reset();
}

// Sends the resolving status and then the ready message before the automation begins. The
// launching stage is only recorded here; the phone learns of it from a later status. startTrigger
// comes last because onPicked is accepted only in the launching stage, so that stage must be set
// before a report can arrive.
void CastSession::start(const QString& rid, const Target& target, bool audio, const QString& quality) {
  QUILLORA_ON_MAIN();
  if (!isIdle()) return;
  newCast(AirPlayState{}, rid);
  target_ = target;
  audio_ = audio;
  quality_ = quality;
  // Only an AirPlay cast pauses while the screen is locked, so only it watches the lock.
  airplayState().lockWatch = desktop_.watchScreenLock([w = anchor_.handle()](bool locked) {
    if (CastSession* s = w.get()) s->screenLockChanged(locked);
  });
  if (onTargetName) onTargetName(target.name);
  setState(State::starting(kResolving));
  startTicker();
  emitStatus();
  sendReady(rid);
  setState(State::starting(kLaunching));
  airplay_.startTrigger(target.name);
}

// The display is held awake from the start, not just once live, as the cast may wait a long time
// for its first viewer. The target is made up, since no receiver was chosen, but it must be set:
// emitStatus and stateSnapshot stay silent without one.
void CastSession::startBrowser(const QString& rid, const QString& url, const QString& code, const QString& token,
                               bool audio, const QString& quality) {
  QUILLORA_ON_MAIN();
  if (!isIdle()) return;
  wakeDisplay();
  newCast(BrowserState{url, code, token, 0}, rid);
  target_ = Target{QStringLiteral("browser"), QStringLiteral("a browser"), QStringLiteral("browser"), {}, {}};
  audio_ = audio;
  quality_ = quality;
  if (onTargetName) onTargetName(QStringLiteral("a browser"));
  setState(State::starting(kWaitingViewer));
  startTicker();
  sendReady(rid);
  emitStatus();
}

// Begins directly in connecting, and leaves that stage when directConnected reports the media
// path. The ready message with the token precedes the first status.
void CastSession::startDirect(const QString& rid, const Target& target, const QString& token, bool audio,
                              const QString& quality) {
  QUILLORA_ON_MAIN();
  if (!isIdle()) return;
  wakeDisplay();
  newCast(DirectState{token}, rid);
  target_ = target;
  audio_ = audio;
  quality_ = quality;
  if (onTargetName) onTargetName(target.name);
  setState(State::starting(kConnecting));
  startTicker();
  sendReady(rid);
  emitStatus();
}

// ---- going live

void CastSession::goLive() {
  // The screen saver is held off only from here on, while the idle hold may already date from the
  // start. Sending the status is left to the caller.
  wakeDisplay();
  keepAwake().holdScreenSaver();
  setState(State::casting());
}

void CastSession::directConnected() {
  QUILLORA_ON_MAIN();
  // A second report finds the state casting and is dropped, so the start time and the status are
  // not repeated.
  if (kind() != Kind::cast || state_.kind != StateKind::starting) return;
  if (!startedAt_) startedAt_ = QDateTime::currentDateTimeUtc();
  goLive();
  emitStatus();
}

// Handles mirroring going up or down. Up ends the starting phase from whatever stage it is in,
// including guided, where the user turned it on by hand. Down ends the cast.
void CastSession::mirrorChanged(bool on) {
  auto* ap = std::get_if<AirPlayState>(&perKind_);
  if (on && ap && state_ == State::paused(kLocked) && ap->stateBeforeLock &&
      ap->stateBeforeLock->kind == StateKind::starting) {
    // Mirroring came up behind the lock (the user started it before locking): the unlock returns to a live
    // cast, not to a start that would wait for a mirror already there and then send the user to guide it.
    airplay_.cancelStep();
    // The state stays paused here, so the steps of goLive are done by hand without setState; only
    // the state to return to is changed.
    airplay_.stopPinWatcher();
    startedAt_ = QDateTime::currentDateTimeUtc();
    wakeDisplay();
    keepAwake().holdScreenSaver();
    ap->stateBeforeLock = State::casting();
    return;
  }
  if (on) {
    if (state_.kind != StateKind::starting) return;
    airplay_.cancelStep();
    airplay_.stopPinWatcher();
    startedAt_ = QDateTime::currentDateTimeUtc();
    goLive();
    emitStatus();
    return;
  }
  // A drop while still starting is ignored, because the mirror was not up for this cast yet. A
  // drop that stop itself caused must not be reported as a second ending.
  if ((state_.kind == StateKind::paused || state_.kind == StateKind::casting) && !weInitiatedStop_)
    finish(QStringLiteral("user"));
}

// Moves a browser cast between waiting and live by its viewer count. With counts 1, 0, 1 the state
// goes casting, waiting_viewer, casting. It sends no status in either direction.
void CastSession::updateBrowserPresence() {
  QUILLORA_ON_MAIN();
  const BrowserState* b = browserState();
  if (!b) return;
  if (b->viewers > 0) {
    if (state_.kind != StateKind::starting) return;
    // Kept from the first viewer on, so a viewer who leaves and returns does not restart the
    // cast's clock.
    if (!startedAt_) startedAt_ = QDateTime::currentDateTimeUtc();
    goLive();  // the caller sends the status
    return;
  }
  // The display stays awake while the cast waits for its next viewer.
  if (state_.kind == StateKind::casting || (state_.kind == StateKind::starting && state_.text != kWaitingViewer))
    setState(State::starting(kWaitingViewer));
}

void CastSession::wakeDisplay() { keepAwake().holdIdle(); }

void CastSession::releaseAssertion() {
  // Looks at the pointer rather than calling keepAwake(), which would create the object just to
  // release nothing.
  if (!keepAwake_) return;
  keepAwake_->releaseIdle();
  keepAwake_->releaseScreenSaver();
}

// ---- the ticker

void CastSession::startTicker() {
  ticker_ = base::mainQueue().repeating(base::seconds(1.0), [w = anchor_.handle()] {
    if (CastSession* s = w.get()) s->tick();
  });
}

// Sends the regular status and applies the time limit of the current phase. Each phase has its own
// counter, and a counter moves only while its phase is current.
void CastSession::tick() {
  switch (state_.kind) {
    case StateKind::idle: return;
    case StateKind::casting: emitStatus(); return;
    case StateKind::paused:
      if (state_.text != kLocked) {
        emitStatus();
        return;
      }
      if (++airplayState().lockedElapsed < kLockedLimit)  // only an AirPlay cast pauses for the lock
        emitStatus();
      else stop();
      return;
    case StateKind::starting: break;
  }
  // Browser and direct casts have no limit here, so they keep waiting until something else ends
  // them.
  if (kind() != Kind::airplay) {
    emitStatus();
  } else if (state_.text == kGuided) {
    // Running out of guided time ends the cast as an ordinary stop, with the reason "user".
    if (++airplayState().guidedElapsed < kGuidedLimit) emitStatus();
    else stop();
  } else if (state_.text == kPinRequired) {
    // Typing a PIN takes as long as the user needs, so nothing is counted. triggerElapsed resumes
    // afterwards: 12 ticks before the prompt leave 18 more before the guided stage.
    emitStatus();
  } else if (++airplayState().triggerElapsed < kTriggerLimit) {
    emitStatus();
  } else {
    enterGuided();
  }
}

void CastSession::enterGuided() {
  // The guided check keeps a failed trigger and an expired limit from both sending the error. A
  // failure reported while the screen is locked is dropped too; after the unlock the trigger
  // counter runs on and leads here.
  if (!sid_ || state_.kind != StateKind::starting || state_.text == kGuided) return;
  airplay_.cancelStep();
  if (auto* ap = std::get_if<AirPlayState>(&perKind_)) ap->guidedElapsed = 0;
  // The error is advice, not an end: the cast goes on in the guided stage, waiting for the user to
  // start mirroring.
  send(CastMessages::sessionError(
      *sid_, QStringLiteral("nomirror"),
      QStringLiteral("Couldn't start Screen Mirroring automatically — one quick step on your computer.")));
  setState(State::starting(kGuided));
  emitStatus();
}

// ---- the screen lock

void CastSession::screenLockChanged(bool locked) {
  QUILLORA_ON_MAIN();
  if (locked) {
    if (kind() != Kind::airplay || (state_.kind != StateKind::starting && state_.kind != StateKind::casting)) return;
    // The whole state is kept, stage included, so that a lock during connecting returns to
    // connecting.
    airplayState().stateBeforeLock = state_;
    airplayState().lockedElapsed = 0;
    setState(State::paused(kLocked));
    emitStatus();
    return;
  }
  auto* ap = std::get_if<AirPlayState>(&perKind_);
  if (!ap || state_ != State::paused(kLocked)) return;
  // The saved state may have become casting meanwhile, when mirrorChanged saw the mirror come up
  // behind the lock. Taking it out leaves nothing stale for the next lock.
  setState(std::exchange(ap->stateBeforeLock, std::nullopt).value_or(State::casting()));
  emitStatus();
}

// ---- the PIN

// A receiver's PIN is a few digits. Anything else is not typed: the keys go to whatever has the focus, and
// a line break inside the text would submit it there.
bool CastSession::isPinShaped(const QString& code) {
  if (code.isEmpty() || code.size() > kMaxPinDigits) return false;
  // The range is spelled out because QChar::isDigit also accepts digits of other scripts. "1234"
  // passes, while "12 34" and the nine-digit "123456789" do not.
  return std::all_of(code.begin(), code.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

void CastSession::pin(const QString& code, const QString& sid) {
  QUILLORA_ON_MAIN();
  // The sid must match, so a code meant for an earlier cast is not typed into the prompt of this
  // one.
  if (!sid_ || *sid_ != sid || state_ != State::starting(kPinRequired)) return;
  if (!isPinShaped(code)) {
    HostLog::write(QStringLiteral("cast pin refused: not a PIN"));
    return;
  }
  HostLog::write(QStringLiteral("cast pin typed"));
  if (const auto& field = airplay_.pinField()) field->setFocused();
  // A short pause lets the focus land in the prompt before the keys arrive; a prompt that closed meanwhile
  // gets nothing, so the code never lands in another application's control.
  airplayState().pinTypeTimer = base::mainQueue().after(base::seconds(0.2), [w = anchor_.handle(), code] {
    CastSession* s = w.get();
    if (!s || !s->typeText) return;
    // The field found earlier may be stale by now, so it is looked up again just before typing.
    s->airplay_.refreshPinField();
    if (!s->airplay_.pinField()) {
      HostLog::write(QStringLiteral("cast pin dropped: the prompt closed"));
      return;
    }
    // The line break submits the code, which is why isPinShaped keeps any other one out.
    s->typeText(code + QLatin1Char('\n'));
  });
  // Leaving pin_required before the keys go out means a repeated pin message is refused until the
  // stage comes back.
  setState(State::starting(kConnecting));
  emitStatus();
  // A prompt that is still there after the code was typed did not take it: ask the phone again.
  airplayState().pinRetryTimer = base::mainQueue().after(base::seconds(3.0), [w = anchor_.handle()] {
    CastSession* s = w.get();
    // If the cast has gone live, ended, been locked or become guided in the meantime, the stage no
    // longer matches and the phone is not asked again.
    if (!s || s->state_ != State::starting(kConnecting) || !s->airplay_.pinField()) return;
    s->setState(State::starting(kPinRequired));
    s->emitStatus();
  });
}

// ---- stopping

void CastSession::stop(StopReason reason) {
  QUILLORA_ON_MAIN();
  if (isIdle()) return;
  weInitiatedStop_ = true;
  const QString why = reason == StopReason::failed ? QStringLiteral("failed") : QStringLiteral("user");
  if (kind() != Kind::airplay) {
    finish(why);
    return;
  }
  // The name and the mirror's state are read before finish, which clears the target and stops the
  // watchers. The mirror is taken down only if it was up.
  const std::optional<QString> name = target_ ? std::optional<QString>(target_->name) : std::nullopt;
  const bool mirroring = airplay_.mirrorActiveNow();
  finish(why);
  if (mirroring && name) airplay_.teardownMirror(*name);
}

// The one ending for a running cast. The idle check makes a second call harmless, so the steps
// below run once per cast.
void CastSession::finish(const QString& reason) {
  if (isIdle() || !sid_) return;
  if (kind() == Kind::airplay) airplay_.stopWatchers();
  if (auto* ap = std::get_if<AirPlayState>(&perKind_)) ap->lockWatch.reset();
  releaseAssertion();
  // Must come before the resets, as it needs the sid and the target's name.
  send(CastMessages::stopped(*sid_, reason, targetLabel()));
  HostLog::write(QStringLiteral("cast stopped ") + (reason.isEmpty() ? QStringLiteral("-") : reason));
  ticker_.cancel();
  // A PIN still waiting to be typed would land in whatever has the focus once the prompt is gone.
  if (auto* ap = std::get_if<AirPlayState>(&perKind_)) {
    ap->pinTypeTimer.cancel();
    ap->pinRetryTimer.cancel();
  }
  // Assigned directly, not through setState, so no idle line follows the stopped line in the log.
  state_ = State{};
  sid_.reset();
  target_.reset();
  rid_.reset();
  startedAt_.reset();
  // Without this, a next cast that began in the stage logged last would leave its first state out
  // of the log.
  lastLoggedKey_.reset();
  perKind_ = AirPlayState{};
  if (onTargetName) onTargetName(std::nullopt);
  // Called last, when the session is idle and can accept a new start. The callback is taken out
  // first, so it runs once and can set a new onStopped itself.
  if (auto done = std::exchange(onStopped, nullptr)) done();
}
