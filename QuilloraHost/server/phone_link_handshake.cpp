// The plaintext handshake of the live connection (pairing, session confirmation, a hello's channel fields),
// probation of a second connection while a session is open, and the hand-off to it.
#include "base/json.h"
#include "protocol/host_log.h"
#include "protocol/identity.h"
#include "protocol/pairing_code.h"
#include "server/host_state.h"
#include "server/phone_link.h"

namespace {

QString stringOr(const QJsonObject& o, const char* key, const QString& fallback) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : fallback;
}

struct ChannelHello {
  QString tag, nonce, epk;
};
std::optional<ChannelHello> channelFields(const QJsonObject& o) {
  if (!o.contains(QLatin1String("ql"))) return std::nullopt;
  const QJsonValue tag = o.value(QLatin1String("tag")), n = o.value(QLatin1String("n")), epk = o.value(QLatin1String("epk"));
  if (!tag.isString() || !n.isString() || !epk.isString()) return std::nullopt;
  return ChannelHello{tag.toString(), n.toString(), epk.toString()};
}

std::optional<QString> typeOf(const std::optional<QJsonObject>& o) {
  if (!o) return std::nullopt;
  const QJsonValue t = o->value(QLatin1String("t"));
  if (!t.isString()) return std::nullopt;
  return t.toString();
}

}  // namespace

// ---- the plaintext handshake

bool PhoneLink::handleHandshake(const QByteArray& line) {
  const auto obj = base::parseObject(line);
  const auto t = typeOf(obj);
  if (!t) return false;
  const quint64 live = liveConnection();

  if (*t == QLatin1String("pair.begin")) {
    const QString dev = stringOr(*obj, "dev", QString());
    const QString spk = stringOr(*obj, "spk", QString());
    const QString epk = stringOr(*obj, "epk", QString());
    const QString name = stringOr(*obj, "name", QStringLiteral("a phone"));
    const QString plat = stringOr(*obj, "plat", QStringLiteral("?"));
    std::optional<QString> code = PairingCode::box().live();
    if (code) {
      PairingCode::writeTestCode(*code);
    } else {
      code = PairingCode::mintForHandshake();
      // Both run before this line's reply is written: whoever shows the code shows the minted one.
      base::mainQueue().post([w = anchor_.handle()] {
        PairingCode::shared().adoptMinted();
        if (PhoneLink* s = w.get()) s->state_.announcePairingBegan();
      });
    }
    send(ql1_->beginPairing(dev, spk, epk, name, plat, code, config_.computerName), live, false);
    return true;
  }

  if (*t == QLatin1String("pair.cancel")) {
    if (ql1_->phase() != QL1Session::Phase::pairing) return true;
    ql1_->cancelPairing();
    base::mainQueue().post([] {
      PairingCode::shared().burn(QStringLiteral("cancelled on the phone"));
      PairingCode::shared().setStatus(QStringLiteral("Pairing was cancelled on phone"));
    });
    return true;
  }

  if (*t == QLatin1String("pair.conf")) {
    auto result = ql1_->confirmPairing(stringOr(*obj, "mac", QString()));
    if (result.paired) {
      const QString name = result.paired->name;
      base::mainQueue().post([name] {
        PairingCode::shared().noteSuccess(name);
        PairedDevices::shared().setList(Identity::shared().devices());
      });
    } else {
      base::mainQueue().post([] { PairingCode::shared().noteFailure(); });
    }
    send(result.reply, live, false);
    return true;
  }

  if (*t == QLatin1String("ql.conf")) {
    const QJsonObject reply = ql1_->confirmSession(stringOr(*obj, "mac", QString()));
    send(reply, live, true);
    if (ql1_->phase() != QL1Session::Phase::open || !ql1_->device()) return true;
    sessionOpened(ql1_->device()->name, false);
    return true;
  }

  if (*t == QLatin1String("hello")) {
    if (auto f = channelFields(*obj)) helloQL1_ = HelloFields{f->tag, f->nonce, f->epk};
    return false;  // the dispatcher answers it
  }
  return false;
}

PhoneChannel::HelloAnswer PhoneLink::answerHello(int64_t version) {
  helloVersion_ = version;
  const quint64 live = liveConnection();
  if (ql1_->phase() == QL1Session::Phase::open) {
    // A hello inside the sealed session only refreshes the phone's name and version: the session stays
    // open and keeps sealing. Its channel fields (if any) were never set aside: those only come in the clear.
    send(hiCommon(), live, false);
    return HelloAnswer::answered;
  }
  if (helloQL1_) {
    const HelloFields f = *helloQL1_;
    helloQL1_.reset();
    auto start = ql1_->beginSession(f.tag, f.nonce, f.epk);
    if (start.failure) {
      send(*start.failure, live, false);
      return HelloAnswer::answered;
    }
    QJsonObject hi = hiCommon();
    for (auto it = start.fields.begin(); it != start.fields.end(); ++it) hi.insert(it.key(), it.value());
    send(hi, live, false);
    return HelloAnswer::answered;
  }
  ql1_->setLegacy();
  return HelloAnswer::legacy;
}

void PhoneLink::sessionOpened(const QString& name, bool tookOver) {
  base::mainQueue().post([name] { PairingCode::shared().setConnected(name); });
  HostLog::write(QStringLiteral("QL1: session open with ") + name +
                 (tookOver ? QStringLiteral(" (took over from the previous phone)") : QString()));
  if (events_.sessionOpened) events_.sessionOpened(name, tookOver);
}

// ---- probation

void PhoneLink::writePlain(Connection& c, const QJsonObject& obj) {
  QByteArray line = base::toCompactJson(obj);
  line.append('\n');
  c.send(line);
}

void PhoneLink::beginProbation(ConnectionPtr conn) {
  // Bounded: a crowd of strangers cannot pile up. The oldest gives way to the newest.
  while (pending_.size() >= size_t(kMaxProbation)) {
    auto oldest = pending_.begin();
    HostLog::write(QStringLiteral("QL1: too many connections on probation — dropping the oldest"));
    oldest->second->conn->cancel();
    pending_.erase(oldest);
  }
  const quint64 id = conn->id();
  auto p = std::make_unique<Pending>(conn);
  HostLog::write(QStringLiteral("QL1: a second connection arrived while a session is open — vetting it before any hand-off"));
  conn->onClosed = [w = anchor_.handle(), id] {
    if (PhoneLink* s = w.get()) s->pending_.erase(id);
  };
  conn->onRead = [w = anchor_.handle(), id](Connection::Read r, const QByteArray& bytes) {
    if (PhoneLink* s = w.get()) s->onPendingRead(id, r, bytes);
  };
  p->deadline = base::mainQueue().postAfter(base::seconds(kProbationSeconds), [w = anchor_.handle(), id] {
    PhoneLink* s = w.get();
    if (!s) return;
    auto it = s->pending_.find(id);
    if (it == s->pending_.end()) return;
    HostLog::write(QStringLiteral("QL1: a probationary connection never authenticated — dropping it, the open session stays"));
    it->second->conn->cancel();
  });
  pending_.emplace(id, std::move(p));
  conn->start();
}

void PhoneLink::onPendingRead(quint64 id, Connection::Read r, const QByteArray& bytes) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& p = *it->second;
  if (r != Connection::Read::data) {
    p.conn->cancel();
    return;
  }
  p.framer.append(bytes);
  drainPending(p);
  it = pending_.find(id);
  if (it == pending_.end()) return;  // handed off or dropped
  if (!it->second->framer.withinLimit(false)) it->second->conn->cancel();
}

void PhoneLink::drainPending(Pending& p) {
  const quint64 id = p.conn->id();
  bool promote = false;
  p.framer.drain([&](QByteArrayView line) {
    if (p.conn->isClosed()) return false;
    const auto obj = base::parseObject(line);
    const auto t = typeOf(obj);
    if (!t) return true;
    if (*t == QLatin1String("ping")) {
      writePlain(*p.conn, QJsonObject{{"t", "pong"}});
    } else if (*t == QLatin1String("hello")) {
      const auto f = channelFields(*obj);
      if (!f) return true;
      p.helloVersion = base::exactInteger(obj->value(QLatin1String("v"))).value_or(0);
      auto start = p.ql1.beginSession(f->tag, f->nonce, f->epk);
      // An unknown phone learns nothing here, not even "ql.no".
      if (start.failure) return true;
      QJsonObject hi = hiCommon();
      for (auto it = start.fields.begin(); it != start.fields.end(); ++it) hi.insert(it.key(), it.value());
      writePlain(*p.conn, hi);
    } else if (*t == QLatin1String("ql.conf")) {
      writePlain(*p.conn, p.ql1.confirmSession(stringOr(*obj, "mac", QString())));
      // What followed the "ql.conf" stays in the framer and goes with the connection.
      promote = p.ql1.phase() == QL1Session::Phase::open;
      return !promote;
    }
    // Anything else (pairing, input, unknown) is dropped without a word.
    return true;
  });
  if (promote) promotePending(id);
}

void PhoneLink::promotePending(quint64 id) {
  auto node = pending_.extract(id);
  if (node.empty()) return;
  std::unique_ptr<Pending> p = std::move(node.mapped());
  p->deadline.cancel();

  // The old phone's keys and buttons must not stay held by a phone that is gone.
  if (events_.liveChanged) events_.liveChanged(LiveChange::handedOff);
  if (connection_) connection_->cancel();  // silently: the old phone gets no message

  connection_ = p->conn;
  ql1_ = std::make_unique<QL1Session>(std::move(p->ql1));
  framer_ = std::move(p->framer);
  helloVersion_ = p->helloVersion;
  helloQL1_.reset();
  installLiveHandlers(connection_, true);

  if (ql1_->device()) sessionOpened(ql1_->device()->name, true);
  // The connection keeps reading; its lines now reach the live loop. Lines already here are sealed.
  drainLines();
}
