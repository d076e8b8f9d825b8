/*
 * Turns the phone's cast messages into calls on discovery, the cast session and the browser and
 * direct casts, and sends what they report back to one connection. Two connection ids steer those
 * replies: scanSubscriber_ for target lists and sessionOwner_ for the frames of a running cast;
 * while an id is zero, its messages are dropped. The callbacks set here hold a weak handle, so the
 * ones that need the handler do nothing once it is gone. A lost connection does not end a cast at
 * once: a grace timer does, unless a phone's session opens first and takes the cast over.
 */
#include "server/handlers/cast_handler.h"

#include "base/queue_check.h"
#include "sidecar_wire.h"

#include "cast/discovery/cast_reach.h"
#include "cast/session/cast_messages.h"
#include "desktop/injector.h"
#include "desktop/typing_plan.h"
#include "platform/desktop.h"
#include "platform/service_browser.h"
#include "protocol/host_log.h"
#include "protocol/ql1.h"
#include "server/host_state.h"
#include "server/lan_interface.h"
#include "server/permissions.h"
#include "server/phone_channel.h"

using C = InputEvent::Case;

namespace {
// A port the phone sent, when it can be one.
std::optional<int> portOf(const std::optional<int64_t>& port) {
  // The range is checked on the 64-bit value, before it is narrowed: 8009 passes, 0 and 70000 give
  // nullopt, and 4294967297 is refused instead of wrapping to port 1.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return int(*port);
}
}  // namespace

CastHandler::CastHandler(PhoneChannel& phone, HostState& state, Injector& injector, platform::Desktop& desktop,
                         const QString& computerName, Deps deps)
    : phone_(phone),
      state_(state),
      desktop_(desktop),
      computerName_(computerName),
      discovery_(desktop.browseServices(), computerName),
      session_(desktop) {
  discovery_.onChange = [w = anchor_.handle()](const QJsonArray& items) {
    CastHandler* s = w.get();
    if (!s || !s->scanSubscriber_) return;
    s->phone_.send(CastMessages::targets(items), s->scanSubscriber_);
  };
  // The owner is read when a frame arrives, not when the cast starts, so after a takeover the
  // frames go to the new phone.
  session_.onFrame = [w = anchor_.handle()](const QJsonObject& msg) {
    CastHandler* s = w.get();
    if (!s || !s->sessionOwner_) return;
    s->phone_.send(msg, s->sessionOwner_);
  };
  session_.onTargetName = [w = anchor_.handle()](const std::optional<QString>& name) {
    if (CastHandler* s = w.get()) s->state_.setCastTargetName(name);
  };
  // The injector is captured by reference, so it must outlive the session that calls this.
  session_.typeText = [&injector](const QString& text) {
    // The receiver's PIN prompt: typed as planned, with no permission check and no modifier in force.
    injector.postPlan(TextPlan::plan(text));
  };
  // CastOwner is a private base, so the cast to it has to be written here, inside the class;
  // make_unique could not convert the handler itself. Both kinds also keep to the one session_,
  // which is why a single cast runs at a time.
  browser_ = std::make_unique<BrowserCast>(session_, static_cast<CastOwner&>(*this), desktop);
  direct_ = std::make_unique<DirectCast>(session_, static_cast<CastOwner&>(*this), desktop, std::move(deps.direct));
}

CastHandler::ConnectionId CastHandler::liveConnection() const {
  QUILLORA_ON_MAIN();
  return phone_.liveConnection();
}

void CastHandler::send(const QJsonObject& message, ConnectionId to) {
  QUILLORA_ON_MAIN();
  phone_.send(message, to);
}

void CastHandler::setLastEvent(const QString& text) {
  QUILLORA_ON_MAIN();
  state_.setLastEvent(text);
}

bool CastHandler::refreshScreenRecording() {
  QUILLORA_ON_MAIN();
  HostPermissions::refreshScreenRecording(phone_, state_, desktop_.grants());
  return state_.screenRecordingTrusted();
}

// The address of the primary route wins unless it is excluded; otherwise the enumeration of the
// LAN interfaces decides.
std::optional<QString> CastHandler::lanAddress() const {
  QUILLORA_ON_MAIN();
  if (auto ip = LANInterface::primaryRouteIP(); ip && !LANInterface::isExcludedAddress(*ip)) return ip;
  return LANInterface::enumerateLAN();
}

CastHandler::~CastHandler() {
  // Discovery and the session stop while the anchor still resolves, so a last frame can reach the
  // owner. The two cast kinds were given the session by reference and go before it does.
  discovery_.stop();
  scanSubscriber_ = 0;
  session_.stop();
  browser_.reset();
  direct_.reset();
  anchor_.reset();
}

// Only the scan ends with its connection. A running cast is left alone, for sessionOpened to hand
// over or the grace timer to stop.
void CastHandler::reset() {
  discovery_.stop();
  scanSubscriber_ = 0;
}

void CastHandler::sessionOpened() {
  if (session_.isIdle()) return;
  // Without a snapshot there is nothing to take over: the owner and a pending grace timer stay as
  // they are.
  if (auto snapshot = session_.stateSnapshot()) {
    sessionOwner_ = phone_.liveConnection();
    ownerGrace_.cancel();
    phone_.send(*snapshot, sessionOwner_, false);
  }
}

void CastHandler::connectionLost() {
  if (!session_.isIdle()) armOwnerGrace();
}

// When the 90 seconds are up, an idle session needs nothing, an open phone session keeps the cast,
// a connection whose session is not open gets another 90 seconds, and no connection at all stops
// the cast.
void CastHandler::armOwnerGrace() {
  ownerGrace_ = base::mainQueue().after(base::seconds(kOwnerGraceSeconds), [w = anchor_.handle()] {
    CastHandler* s = w.get();
    if (!s || s->session_.isIdle()) return;
    if (s->phone_.liveConnection()) {
      // A phone is connected, or a connection stands that may yet become one: it is given the grace again,
      // since a connection whose session never opened keeps nothing alive for good.
      if (!s->phone_.sessionOpen()) {
        // Arming again assigns ownerGrace_, whose callback is still running here, so it is left to
        // a later turn of the main queue, which checks the state afresh.
        base::mainQueue().async([w] {
          if (CastHandler* s = w.get(); s && !s->session_.isIdle() && !s->phone_.sessionOpen()) s->armOwnerGrace();
        });
      }
      return;
    }
    HostLog::write(QStringLiteral("cast owner gone → auto-stop (freeing the sink)"));
    s->session_.stop();
  });
}

void CastHandler::handle(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::castScanSub:
      HostLog::write(QStringLiteral("cast scan subscribed"));
      // The subscriber is set before discovery starts, so a change reported during the start is
      // not dropped. The snapshot then gives the phone the targets already known without waiting
      // for a change.
      scanSubscriber_ = phone_.liveConnection();
      discovery_.start();
      if (scanSubscriber_) {
        phone_.send(CastMessages::targets(discovery_.snapshot()), scanSubscriber_);
      }
      return;
    case C::castScanUnsub:
      HostLog::write(QStringLiteral("cast scan unsubscribed"));
      discovery_.stop();
      scanSubscriber_ = 0;
      return;
    case C::castReach: {
      const auto& m = ev.as<InputEvent::CastReach>();
      HostLog::write(QStringLiteral("cast reach"));
      // The probe answers later, when another phone may be live; the result goes to the connection
      // that asked.
      const quint64 from = phone_.liveConnection();
      CastReach::probe(m.addr, int(m.port), [w = anchor_.handle(), rid = m.rid, from](bool ok) {
        if (CastHandler* s = w.get()) s->phone_.send(CastMessages::reachResult(rid, ok), from);
      });
      return;
    }
    case C::castStart: {
      const auto& m = ev.as<InputEvent::CastStart>();
      HostLog::write(QStringLiteral("cast start requested"));
      startCast(m.rid, m.targetId, m.targetType, m.addr, m.port, m.audio, m.quality, m.force);
      return;
    }
    case C::castStop: {
      const auto& m = ev.as<InputEvent::CastStop>();
      // A stop that names another sid is ignored, so a late stop for an earlier cast cannot end
      // the one running now.
      if (!session_.sid() || *session_.sid() != m.sid) return;
      state_.setLastEvent(QStringLiteral("cast stop"));
      HostLog::write(QStringLiteral("cast stop requested"));
      session_.stop();
      return;
    }
    case C::castPin: {
      const auto& m = ev.as<InputEvent::CastPin>();
      session_.pin(m.code, m.sid);
      return;
    }
    case C::castVolume:
      if (const auto& bridge = direct_->bridge()) bridge->setVolume(ev.as<InputEvent::CastVolume>().level);
      return;
    case C::castSig: onSig(ev.as<InputEvent::CastSig>()); return;
    default:  // cast.quality, cast.display: nothing
      return;
  }
}

bool CastHandler::acceptsSig(const InputEvent::CastSig& m, const std::optional<QString>& sid,
                             const std::optional<QString>& token) {
  if (!sid || *sid != m.sid) return false;
  // The comparison takes constant time, so its duration does not tell how much of a token was
  // right.
  if (!token || token->isEmpty() || !QL1::constantTimeEqual(token->toUtf8(), m.token.toUtf8())) return false;
  // The phone's kinds are the sidecar's control kinds: they are passed on as they are.
  return m.kind == QLatin1String(sidecar_wire::control::kAnswer) ||
         m.kind == QLatin1String(sidecar_wire::control::kIce);
}

void CastHandler::onSig(const InputEvent::CastSig& m) {
  if (!acceptsSig(m, session_.sid(), direct_->castToken())) return;
  if (const auto& bridge = direct_->bridge())
    bridge->sendControl(QJsonObject{{sidecar_wire::kKind, m.kind}, {sidecar_wire::key::kData, m.data}});
}

void CastHandler::startCast(const QString& rid, const QString& targetId, const QString& targetType,
                            const std::optional<QString>& addr, const std::optional<int64_t>& port, bool audio,
                            const QString& quality, bool force) {
  const quint64 from = phone_.liveConnection();
  auto err = [&](const char* code, const char* msg) {
    phone_.send(CastMessages::startError(rid, QString::fromLatin1(code), QString::fromUtf8(msg)), from);
  };
  static constexpr char kUnreachable[] =
      "Your computer can't see that TV right now — both need to be on the same Wi-Fi.";
  // One cast at a time: without force the phone is told which cast is running and nothing changes;
  // with force that cast is stopped before the new target is even looked up, so it is gone even if
  // the new start fails.
  if (!session_.isIdle()) {
    if (!force) {
      const std::optional<QString> running =
          session_.target() ? std::optional<QString>(session_.target()->name) : std::nullopt;
      phone_.send(CastMessages::busy(rid, session_.sid(), running), from);
      return;
    }
    session_.stop();
  }
  if (targetType == QLatin1String("browser")) {
    browser_->startBrowserCast(rid, audio, quality);
    return;
  }
  if (targetType == QLatin1String("cast")) {
    const auto found = discovery_.target(targetId);
    // A target that discovery does not know can still be cast to when the phone supplies its
    // address; it is then named "TV".
    if (!found && (!addr || addr->isEmpty())) {
      err("unreachable", kUnreachable);
      return;
    }
    CastSession::Target target{targetId, QStringLiteral("TV"), targetType, addr, portOf(port)};
    if (found) {
      target.id = found->id, target.name = found->name, target.type = found->type;
      // Address and port are replaced separately: with 8009 from the phone, a discovered 8010
      // wins, while a discovered target without a port keeps 8009.
      if (found->addr) target.addr = found->addr;
      if (found->port) target.port = found->port;
    }
    direct_->startDirectCast(rid, target, audio, quality, false);
    return;
  }
  if (targetType == QLatin1String("airplay")) {
    const auto found = discovery_.target(targetId);
    if (!found) {
      err("unreachable", kUnreachable);
      return;
    }
    CastSession::Target target{found->id, found->name, found->type, addr, portOf(port)};
    // Here address and port are replaced as a pair, so a discovered address is never joined to the
    // phone's port, even when discovery has no port.
    if (found->addr) target.addr = found->addr, target.port = found->port;
    // The owner is set before the start, so that the first frames already go to the phone that
    // asked.
    sessionOwner_ = from;
    session_.start(rid, target, audio, quality);
    return;
  }
  err("unsupported", "This computer can't cast to that display.");
}
