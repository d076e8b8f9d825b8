// The dispatcher: every decoded phone message passes the session gate, the version gate and (for input)
// the Accessibility gate here, is noted in lastEvent and the log (never typed text or pointer data), and
// goes to its owner. One handler per message family; controllers plug into the marked call sites.
#include <QSet>
#include <QTextBoundaryFinder>
#include <thread>

#include "cast/cast_http_server.h"
#include "cast/cast_reach.h"
#include "desktop/overlay_view.h"
#include "platform/app_launcher.h"
#include "platform/clipboard.h"
#include "platform/permissions.h"
#include "protocol/host_log.h"
#include "protocol/identity.h"
#include "server/server.h"

using C = InputEvent::Case;

namespace {

// The group word of a message that needs a version 2 hello, or nullptr.
const char* versionGroup(C c) {
  switch (c) {
    case C::clipSet:
    case C::clipGet:
      return "clipboard";
    case C::openApp:
      return "open";
    case C::proxArm:
    case C::proxDisarm:
      return "proximity";
    case C::ovlMode:
    case C::ovlMove:
    case C::ovlInk:
    case C::ovlCursor:
    case C::ovlClear:
      return "overlay";
    case C::tvSub:
    case C::tvUnsub:
    case C::tvFollow:
    case C::tvZoom:
    case C::tvPoint:
      return "tv";
    case C::edgeArm:
    case C::edgeDisarm:
    case C::edgeRelease:
    case C::edgeEnter:
      return "edge";
    case C::castScanSub:
    case C::castScanUnsub:
    case C::castReach:
    case C::castStart:
    case C::castStop:
    case C::castPin:
    case C::castQuality:
    case C::castVolume:
    case C::castDisplay:
    case C::castSig:
      return "cast";
    case C::vitalsSub:
    case C::vitalsUnsub:
      return "vitals";
    case C::audioSub:
    case C::audioUnsub:
      return "audio";
    default:
      return nullptr;
  }
}

bool isInput(C c) {
  switch (c) {
    case C::keyChar:
    case C::keyNamed:
    case C::text:
    case C::modifier:
    case C::mouseMove:
    case C::mouseButton:
    case C::mouseClick:
    case C::scroll:
    case C::zoom:
    case C::consumer:
      return true;
    default:
      return false;
  }
}

// The shortest decimal that reads back as the same number, with at least one digit after the point.
QString shortestDecimal(double v) {
  QString s = QString::number(v, 'g', 17);
  for (int p = 1; p <= 17; ++p) {
    const QString t = QString::number(v, 'g', p);
    if (t.toDouble() == v) {
      s = t;
      break;
    }
  }
  if (!s.contains('.') && !s.contains('e') && !s.contains("inf") && !s.contains("nan")) s += QStringLiteral(".0");
  return s;
}

qsizetype graphemeCount(const QString& s) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype n = 0;
  while (f.toNextBoundary() > 0) ++n;
  return n;
}

}  // namespace

void Server::apply(const InputEvent& ev) {
  if (onApply) onApply(ev);
  const C kind = ev.kind();

  // 1. Session gate.
  if (ql1_->phase() != QL1Session::Phase::open) {
    if (kind == C::hello) {
      onHello(ev.as<InputEvent::Hello>());
    } else if (kind == C::ping) {
      send(QJsonObject{{"t", "pong"}});
    } else {
      HostLog::write(QStringLiteral("QL1: dropped a message from an unauthenticated connection"));
    }
    return;
  }

  // 2. Open session: no gate for these.
  switch (kind) {
    case C::ping:
      send(QJsonObject{{"t", "pong"}});
      return;
    case C::clipFilePush:
    case C::clipFileChunk:
    case C::clipFileDone:
    case C::clipFilePull:
      onClipFile(ev);
      return;
    case C::hello:
      onHello(ev.as<InputEvent::Hello>());
      return;
    default:
      break;
  }

  // 4. Version gate.
  if (const char* group = versionGroup(kind); group && clientHelloVersion_ < 2) {
    const QString word = QLatin1String(group);
    setLastEvent(word + QStringLiteral(" ignored (no v2 hello)"));
    HostLog::write(word + QStringLiteral(" ignored: no v2 hello on this connection"));
    return;
  }

  if (isInput(kind)) {
    applyInput(ev);
    return;
  }

  switch (kind) {
    case C::permFix:
      fixPermission(ev.as<InputEvent::PermFix>().id);
      return;
    case C::clipSet:
      onClipSet(ev.as<InputEvent::ClipSet>());
      return;
    case C::clipGet:
      onClipGet(ev.as<InputEvent::ClipGet>());
      return;
    case C::openApp:
      onOpenApp(ev.as<InputEvent::OpenApp>());
      return;
    case C::proxArm:
      onProxArm(ev.as<InputEvent::ProxArm>());
      return;
    case C::proxDisarm:
      onProxDisarm();
      return;
    case C::ovlMode:
    case C::ovlMove:
    case C::ovlCursor:
    case C::ovlInk:
    case C::ovlClear:
    case C::ovlTimer:
      onOverlay(ev);
      return;
    case C::tvSub:
    case C::tvUnsub:
    case C::tvFollow:
    case C::tvZoom:
    case C::tvPan:
    case C::tvPoint:
      onTv(ev);
      return;
    case C::edgeArm:
    case C::edgeDisarm:
    case C::edgeRelease:
    case C::edgeEnter:
      onEdge(ev);
      return;
    case C::vitalsSub:
    case C::vitalsUnsub:
      onVitals(ev);
      return;
    case C::audioSub:
    case C::audioUnsub:
      onAudio(ev);
      return;
    case C::castSig:
      onCastSig(ev.as<InputEvent::CastSig>());
      return;
    case C::castScanSub:
    case C::castScanUnsub:
    case C::castReach:
    case C::castStart:
    case C::castStop:
    case C::castPin:
    case C::castQuality:
    case C::castVolume:
    case C::castDisplay:
      onCast(ev);
      return;
    default:
      return;
  }
}

void Server::onHello(const InputEvent::Hello& m) {
  clientHelloVersion_ = m.version;
  setClientName(m.name);
  setLastEvent(QStringLiteral("connected: ") + m.name);
  HostLog::write(QStringLiteral("connected: ") + m.name);
  const quint64 live = liveConnectionId();

  if (ql1_->phase() == QL1Session::Phase::open) {
    // A hello inside the sealed session only refreshes the phone's name and version: the session stays
    // open and keeps sealing. Its channel fields (if any) were never set aside: those only come in the clear.
    send(hiCommon(), live, false);
    return;
  }

  if (helloQL1_) {
    const HelloFields f = *helloQL1_;
    helloQL1_.reset();
    auto start = ql1_->beginSession(f.tag, f.nonce, f.epk);
    if (start.failure) {
      send(*start.failure, live, false);
      return;
    }
    QJsonObject hi = hiCommon();
    for (auto it = start.fields.begin(); it != start.fields.end(); ++it) hi.insert(it.key(), it.value());
    send(hi, live, false);
    return;
  }

  // A phone that predates the channel: answered, but refused input until it pairs over a new connection.
  ql1_->setLegacy();
  setLegacyPhoneName(m.name);
  HostLog::write(QStringLiteral("QL1: ") + m.name + QStringLiteral(" connected without QL1 — refusing input until it pairs"));
  refreshAccessibility();
  refreshScreenRecording();
  auto& perms = platform::permissions();
  auto tf = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
  HostLog::write(QStringLiteral("perms probe: ax=") + tf(accessibilityTrusted_) + QStringLiteral(" sr=") +
                 tf(screenRecordingTrusted_) + QStringLiteral(" axRaw=") + tf(perms.isTrusted()) +
                 QStringLiteral(" cgPreflight=") + tf(perms.canPostEvents()));
  QJsonObject hi = hiCommon();
  hi.insert("ql", 1);
  hi.insert("hid", Identity::shared().hostID());
  hi.insert("ax", accessibilityTrusted_ ? 1 : 0);
  hi.insert("sr", screenRecordingTrusted_ ? 1 : 0);
  send(hi);
}

QString Server::describe(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::keyChar:
    case C::keyNamed:
    case C::text:
    case C::modifier:
      return QStringLiteral("typing");
    case C::consumer:
      return QStringLiteral("media ") + ev.as<InputEvent::Consumer>().usage;
    default:
      return QStringLiteral("pointer");
  }
}

void Server::applyInput(const InputEvent& ev) {
  const QString text = describe(ev);
  if (lastEvent_ != text) setLastEvent(text);
  if (ev.kind() == C::consumer) {
    HostLog::write(text);
  } else if (!loggedInputThisConnection_) {
    loggedInputThisConnection_ = true;
    HostLog::write(QStringLiteral("input arriving (typing and pointer events are not logged)"));
  }
  if (!accessibilityTrusted_) {
    if (!loggedInputDropThisConnection_) {
      loggedInputDropThisConnection_ = true;
      HostLog::write(QStringLiteral("input dropped: Accessibility is not granted to this build"));
    }
    return;
  }
  // A pointer move while the screen view follows by hand first returns the lens to the cursor.
  if (ev.kind() == C::mouseMove) tv_->beforePointerMove();
  injector_.handle(ev);
}

void Server::onClipSet(const InputEvent::ClipSet& m) {
  setLastEvent(QStringLiteral("clipboard received"));
  HostLog::write(QStringLiteral("clipboard set"));
  if (m.string.toUtf8().size() > kMaxClipboardBytes) return;
  platform::clipboard().setText(m.string);
}

void Server::onClipGet(const InputEvent::ClipGet& m) {
  setLastEvent(QStringLiteral("clipboard requested"));
  HostLog::write(QStringLiteral("clipboard get"));
  QJsonObject reply{{"t", "clip"}};
  if (m.id) reply.insert("id", qint64(*m.id));
  const QString text = platform::clipboard().text().value_or(QString());
  if (text.isEmpty()) {
    reply.insert("err", "empty");
  } else if (text.toUtf8().size() > kMaxClipboardBytes) {
    reply.insert("err", "toolarge");
  } else {
    reply.insert("s", text);
  }
  send(reply);
}

void Server::onOpenApp(const InputEvent::OpenApp& m) {
  const QString name = m.name.trimmed();
  if (name.isEmpty() || graphemeCount(name) > 64) return;
  setLastEvent(QStringLiteral("open ") + name);
  HostLog::write(QStringLiteral("open app"));  // the name is the phone's business
  openApplication(name);
}

void Server::openApplication(const QString& name) {
  const quint64 from = liveConnectionId();
  // The entry lookup reads folders of desktop files: kept off the main queue.
  std::thread([w = weak(), name, from] {
    const platform::LaunchResult r = platform::launchApplication(name);
    if (r == platform::LaunchResult::started) return;  // success is not reported
    base::mainQueue().post([w, name, from] {
      if (Server* s = w.get()) s->send(QJsonObject{{"t", "openresult"}, {"ok", false}, {"app", name}}, from);
    });
  }).detach();
}

void Server::onProxArm(const InputEvent::ProxArm& m) {
  setLastEvent(QStringLiteral("proximity armed"));
  HostLog::write(QStringLiteral("proximity armed"));
  if (!proximityArmed_) {
    proximityArmed_ = true;
    emit proximityArmedChanged();
  }
  proximityArmer_ = liveConnectionId();
  proximity_.start(m.token, ProximityConfig{static_cast<int>(m.near), static_cast<double>(m.grace), 8, 0.4, 5.0});
}

void Server::onProxDisarm() {
  setLastEvent(QStringLiteral("proximity off"));
  HostLog::write(QStringLiteral("proximity disarmed"));
  if (proximityArmed_) {
    proximityArmed_ = false;
    emit proximityArmedChanged();
  }
  proximityArmer_ = 0;
  setProximityPhase(std::nullopt);
  lastLoggedProximityPhase_.reset();
  proximity_.stop();
}

void Server::setProximityPhase(const std::optional<ProximityPhase>& v) {
  if (proximityPhase_ == v) return;
  proximityPhase_ = v;
  emit proximityPhaseChanged();
}

void Server::onProximityState(ProximityPhase phase, std::optional<int> rssi) {
  if (!proximityArmed_) return;
  setProximityPhase(phase);
  const QString name = proximityPhaseName(phase);
  if (lastLoggedProximityPhase_ != phase) {
    lastLoggedProximityPhase_ = phase;
    HostLog::write(QStringLiteral("proximity ") + name);
    setLastEvent(QStringLiteral("proximity ") + name);
  }
  if (!proximityArmer_) return;
  QJsonObject msg{{"t", "prox"}, {"state", name}};
  if (rssi) msg.insert(QStringLiteral("rssi"), *rssi);
  send(msg, proximityArmer_);
}

void Server::onOverlay(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::ovlMode: {
      const auto& m = ev.as<InputEvent::OvlMode>();
      setLastEvent(QStringLiteral("overlay ") + m.mode);
      HostLog::write(QStringLiteral("overlay ") + m.mode);
      overlay_.setMode(m.mode, m.rf, m.dim, m.col);
      break;
    }
    case C::ovlMove: {
      const auto& m = ev.as<InputEvent::OvlMove>();
      overlay_.setTarget(QPointF(m.x, m.y), false);
      break;
    }
    case C::ovlCursor: {
      const auto& m = ev.as<InputEvent::OvlCursor>();
      overlay_.setTarget(QPointF(m.x, m.y), true);
      break;
    }
    case C::ovlInk: {
      const auto& m = ev.as<InputEvent::OvlInk>();
      overlay_.ink(m.phase, m.x, m.y);
      break;
    }
    case C::ovlClear:
      setLastEvent(QStringLiteral("overlay clear"));
      HostLog::write(QStringLiteral("overlay clear"));
      if (auto* view = overlay_.view()) view->clearInk();
      break;
    case C::ovlTimer: {
      const auto& m = ev.as<InputEvent::OvlTimer>();
      setLastEvent(m.on ? QStringLiteral("audience timer") : QStringLiteral("audience timer off"));
      HostLog::write(m.on ? QStringLiteral("overlay timer on") : QStringLiteral("overlay timer off"));
      overlay_.setTimer(m.on, m.secs, m.warn);
      break;
    }
    default:
      break;
  }
}

void Server::onTv(const InputEvent& ev) {
  if (ev.kind() == C::tvSub) {
    const auto& m = ev.as<InputEvent::TvSub>();
    setLastEvent(QStringLiteral("tv on"));
    HostLog::write(QStringLiteral("tv subscribed %1x%2 z=%3 follow=%4")
                       .arg(m.w)
                       .arg(m.h)
                       .arg(shortestDecimal(m.zoom), m.follow));
    tv_->startTV(m.w, m.h, m.zoom, m.follow);
  } else if (ev.kind() == C::tvUnsub) {
    setLastEvent(QStringLiteral("tv off"));
    HostLog::write(QStringLiteral("tv unsubscribed"));
    tv_->stopTV();
  } else if (ev.kind() == C::tvFollow) {
    tv_->setFollow(ev.as<InputEvent::TvFollow>().mode);
  } else if (ev.kind() == C::tvZoom) {
    tv_->setZoom(ev.as<InputEvent::TvZoom>().zoom);
  } else if (ev.kind() == C::tvPan) {
    const auto& m = ev.as<InputEvent::TvPan>();
    tv_->setPan(m.dx, m.dy);
  } else if (ev.kind() == C::tvPoint) {
    const auto& m = ev.as<InputEvent::TvPoint>();
    tv_->pointAt(m.x, m.y, m.seq);
  }
}

void Server::onEdge(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::edgeArm:
      edge().arm(ev.as<InputEvent::EdgeArm>().sides);
      return;
    case C::edgeDisarm:
      edge().disarm();
      return;
    case C::edgeRelease: {
      const auto& m = ev.as<InputEvent::EdgeRelease>();
      edge().park(m.to, m.y);
      return;
    }
    case C::edgeEnter: {
      const auto& m = ev.as<InputEvent::EdgeEnter>();
      edge().enter(m.from, m.y);
      return;
    }
    default:
      return;
  }
}

void Server::onVitals(const InputEvent& ev) {
  setLastEvent(QStringLiteral("vitals"));
  if (ev.kind() == C::vitalsSub) {
    HostLog::write(QStringLiteral("vitals subscribed"));
    vitalsStream_.start(liveConnectionId());
  } else {
    HostLog::write(QStringLiteral("vitals unsubscribed"));
    vitalsStream_.stop();
  }
}

void Server::onAudio(const InputEvent& ev) {
  if (ev.kind() == C::audioSub) {
    setLastEvent(QStringLiteral("audio on"));
    HostLog::write(QStringLiteral("audio subscribed"));
    audioStream_.start(liveConnectionId());
    audioSubscriber_ = audioStream_.subscriber();
  } else {
    setLastEvent(QStringLiteral("audio off"));
    HostLog::write(QStringLiteral("audio unsubscribed"));
    audioStream_.stop();
    audioSubscriber_ = 0;
  }
}

void Server::onCast(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::castScanSub:
      setLastEvent(QStringLiteral("cast scan on"));
      HostLog::write(QStringLiteral("cast scan subscribed"));
      castScanSubscriber_ = liveConnectionId();
      castDiscovery_.start();
      if (castScanSubscriber_) {
        send(QJsonObject{{"t", "cast.targets"}, {"items", castDiscovery_.snapshot()}}, castScanSubscriber_);
      }
      return;
    case C::castScanUnsub:
      setLastEvent(QStringLiteral("cast scan off"));
      HostLog::write(QStringLiteral("cast scan unsubscribed"));
      castDiscovery_.stop();
      castScanSubscriber_ = 0;
      return;
    case C::castReach: {
      const auto& m = ev.as<InputEvent::CastReach>();
      setLastEvent(QStringLiteral("cast reach"));
      HostLog::write(QStringLiteral("cast reach"));
      const quint64 from = liveConnectionId();
      CastReach::probe(m.addr, int(m.port), [w = weak(), rid = m.rid, from](bool ok) {
        if (Server* s = w.get()) s->send(QJsonObject{{"t", "cast.reach.res"}, {"rid", rid}, {"ok", ok}}, from);
      });
      return;
    }
    case C::castStart: {
      const auto& m = ev.as<InputEvent::CastStart>();
      setLastEvent(QStringLiteral("cast start"));
      HostLog::write(QStringLiteral("cast start requested"));
      startCast(m.rid, m.targetId, m.targetType, m.addr, m.port, m.audio, m.quality, m.force);
      return;
    }
    case C::castStop: {
      const auto& m = ev.as<InputEvent::CastStop>();
      if (!castSession_.sid() || *castSession_.sid() != m.sid) return;
      setLastEvent(QStringLiteral("cast stop"));
      HostLog::write(QStringLiteral("cast stop requested"));
      castSession_.stop();
      return;
    }
    case C::castPin: {
      const auto& m = ev.as<InputEvent::CastPin>();
      setLastEvent(QStringLiteral("cast pin"));
      castSession_.pin(m.code, m.sid);
      return;
    }
    case C::castVolume:
      if (castWebRTC_) castWebRTC_->setVolume(ev.as<InputEvent::CastVolume>().level);
      return;
    default:  // cast.quality, cast.display: nothing
      return;
  }
}

void Server::onCastSig(const InputEvent::CastSig& m) {
  if (!castSession_.sid() || *castSession_.sid() != m.sid) return;
  if (!castToken_ || !CastHTTPServer::constantTimeEqual(*castToken_, m.token)) return;
  if (m.kind != QLatin1String("answer") && m.kind != QLatin1String("ice")) return;
  if (!castWebRTC_) return;
  castWebRTC_->sendControl(QJsonObject{{"t", m.kind}, {"data", m.data}});
}

void Server::onClipFile(const InputEvent& ev) {
  // Replies are bound to the asking connection: a pull is still being sent when its phone may be gone.
  const ClipFile::Reply reply = [w = weak(), from = liveConnectionId()](const QJsonObject& msg) {
    if (Server* s = w.get()) s->send(msg, from);
  };
  switch (ev.kind()) {
    case InputEvent::Case::clipFilePush: {
      const auto& m = ev.as<InputEvent::ClipFilePush>();
      clipFile_.begin(m.id, m.name, m.size, reply);
      break;
    }
    case InputEvent::Case::clipFileChunk: {
      const auto& m = ev.as<InputEvent::ClipFileChunk>();
      clipFile_.chunk(m.id, m.data, reply);
      break;
    }
    case InputEvent::Case::clipFileDone:
      clipFile_.done(ev.as<InputEvent::ClipFileDone>().id, reply);
      break;
    case InputEvent::Case::clipFilePull:
      clipFile_.pull(ev.as<InputEvent::ClipFilePull>().id, reply);
      break;
    default:
      break;
  }
}

// ---- casting entry

void Server::startCast(const QString& rid, const QString& targetId, const QString& targetType,
                       const std::optional<QString>& addr, const std::optional<int64_t>& port, bool audio,
                       const QString& quality, bool force) {
  const quint64 from = liveConnectionId();
  auto err = [&](const char* code, const char* msg) {
    send(QJsonObject{{"t", "cast.err"}, {"rid", rid}, {"code", code}, {"msg", QString::fromUtf8(msg)}}, from);
  };
  if (!castSession_.isIdle()) {
    if (!force) {
      err("busy", "This computer's screen is already being cast.");
      return;
    }
    castSession_.stop();
  }
  // Discovery lists no receivers in this build, and no cast kind runs yet: the phone hears why at once.
  if (targetType == QLatin1String("cast")) {
    if (!addr || addr->isEmpty()) {
      err("unreachable", "Your computer can't see that TV right now — both need to be on the same Wi-Fi.");
      return;
    }
  } else if (targetType == QLatin1String("airplay")) {
    err("unreachable", "Your computer can't see that TV right now — both need to be on the same Wi-Fi.");
    return;
  }
  err("unsupported", "This computer can't cast to that display.");
}

void Server::armCastOwnerGrace() {
  castOwnerGraceTimer_ = base::mainQueue().postAfter(base::seconds(90.0), [w = weak()] {
    Server* s = w.get();
    if (!s || s->castSession_.isIdle() || s->connection_) return;
    HostLog::write(QStringLiteral("cast owner gone → auto-stop (freeing the sink)"));
    s->castSession_.stop();
  });
}
