// The plaintext handshake on the live connection, probation of a second connection while a session is
// open, and the hand-off when that connection proves it is a paired phone.
#include <cmath>

#include "base/json.h"
#include "protocol/host_log.h"
#include "protocol/identity.h"
#include "protocol/pairing_code.h"
#include "server/server.h"

namespace {

// A missing key and a value of another type both give the fallback; an empty string counts as
// present and is returned.
QString stringOr(const QJsonObject& o, const char* key, const QString& fallback) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : fallback;
}

// An integer by exact conversion: a whole JSON number (or a boolean), else the fallback.
int64_t integerOr(const QJsonObject& o, const char* key, int64_t fallback) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isBool()) return v.toBool() ? 1 : 0;
  if (!v.isDouble()) return fallback;
  const double d = v.toDouble();
  // The range is tested before the cast because converting a double that does not fit int64_t is
  // undefined. 3.0 passes as 3, while 2.5 fails the floor test and gives the fallback.
  if (!std::isfinite(d) || std::floor(d) != d || d < -9.2e18 || d > 9.2e18) return fallback;
  return static_cast<int64_t>(d);
}

struct ChannelHello {
  QString tag, nonce, epk;
};
// Only the presence of "ql" is tested, not its value. The other three must all be strings, or the
// hello counts as having no channel fields.
std::optional<ChannelHello> channelFields(const QJsonObject& o) {
  if (!o.contains(QLatin1String("ql"))) return std::nullopt;
  const QJsonValue tag = o.value(QLatin1String("tag")), n = o.value(QLatin1String("n")), epk = o.value(QLatin1String("epk"));
  if (!tag.isString() || !n.isString() || !epk.isString()) return std::nullopt;
  return ChannelHello{tag.toString(), n.toString(), epk.toString()};
}

// Unparsed input and a missing or non-string "t" both give nullopt, so callers need a single
// check.
std::optional<QString> typeOf(const std::optional<QJsonObject>& o) {
  if (!o) return std::nullopt;
  const QJsonValue t = o->value(QLatin1String("t"));
  if (!t.isString()) return std::nullopt;
  return t.toString();
}

}  // namespace

// The fields that do not depend on the session; drainPending adds those from beginSession before
// it sends the greeting.
QJsonObject Server::hiCommon() const {
  return QJsonObject{{"t", "hi"},   {"v", 2},       {"name", computerName()}, {"os", "mac"},
                     {"cast", 1},   {"browser", 1}, {"audio", 1},             {"direct", CastWebRTC::isAvailable() ? 1 : 0}};
}

// Returns true when the line was dealt with here. False leaves it to the caller, which covers
// lines without a type, unknown types and "hello".
bool Server::handleHandshake(const QByteArray& line) {
  const auto obj = base::parseObject(line);
  const auto t = typeOf(obj);
  if (!t) return false;
  const quint64 live = liveConnectionId();

  if (*t == QLatin1String("pair.begin")) {
    const QString dev = stringOr(*obj, "dev", QString());
    const QString spk = stringOr(*obj, "spk", QString());
    const QString epk = stringOr(*obj, "epk", QString());
    const QString name = stringOr(*obj, "name", QStringLiteral("a phone"));
    const QString plat = stringOr(*obj, "plat", QStringLiteral("?"));
    // A code that is still live is used again, so a repeated "pair.begin" neither mints another
    // nor emits pairingBegan.
    std::optional<QString> code = PairingCode::box().live();
    if (code) {
      PairingCode::writeTestCode(*code);
    } else {
      code = PairingCode::mintForHandshake();
      // Both run before this line's reply is written: whoever shows the code shows the minted one.
      base::mainQueue().post([w = weak()] {
        PairingCode::shared().adoptMinted();
        if (Server* s = w.get()) emit s->pairingBegan();
      });
    }
    send(ql1_->beginPairing(dev, spk, epk, name, plat, code, computerName()), live, false);
    return true;
  }

  if (*t == QLatin1String("pair.cancel")) {
    // A cancel outside pairing is swallowed here, so it cannot burn a code.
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
      // The name is copied out because the posted task can run after result is gone.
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
    // The reply is sent whether or not the proof held, and before sessionOpened sends the "perms"
    // line. Only an open phase with a known device goes further.
    send(reply, live, true);
    if (ql1_->phase() != QL1Session::Phase::open || !ql1_->device()) return true;
    sessionOpened(ql1_->device()->name, false);
    return true;
  }

  if (*t == QLatin1String("hello")) {
    // Kept in helloQL1_ for the answer, since this function does not begin the session itself.
    if (auto f = channelFields(*obj)) helloQL1_ = HelloFields{f->tag, f->nonce, f->epk};
    return false;  // the dispatcher answers it
  }
  return false;
}

// Reached from "ql.conf" on the live connection and from promotePending after a hand-off; tookOver
// changes only the log line.
void Server::sessionOpened(const QString& name, bool tookOver) {
  setClientName(name);
  setLastEvent(QStringLiteral("connected: ") + name);
  base::mainQueue().post([name] { PairingCode::shared().setConnected(name); });
  HostLog::write(QStringLiteral("QL1: session open with ") + name +
                 (tookOver ? QStringLiteral(" (took over from the previous phone)") : QString()));
  refreshAccessibility();
  refreshScreenRecording();
  send(QJsonObject{{"t", "perms"}, {"items", permsItems()}}, 0, false);
  // A cast that is still running passes to the new connection: it becomes the owner, the grace
  // timer is cancelled, and the snapshot tells the phone where things stand. Without a snapshot
  // the owner stays as it was.
  if (!castSession_.isIdle()) {
    if (auto snapshot = castSession_.stateSnapshot()) {
      castSessionOwner_ = liveConnectionId();
      castOwnerGraceTimer_.cancel();
      send(*snapshot, castSessionOwner_, false);
    }
  }
}

// ---- probation

void Server::writePlain(Connection& c, const QJsonObject& obj) {
  QByteArray line = base::toCompactJson(obj);
  line.append('\n');
  c.send(line);
}

void Server::beginProbation(ConnectionPtr conn) {
  // Bounded: a crowd of strangers cannot pile up. The oldest gives way to the newest.
  while (pending_.size() >= size_t(kMaxProbation)) {
    auto oldest = pending_.begin();
    HostLog::write(QStringLiteral("QL1: too many connections on probation — dropping the oldest"));
    oldest->second->conn->cancel();
    pending_.erase(oldest);
  }
  // The callbacks below capture this id and a weak handle, not the Pending itself. Each looks the
  // entry up again, so one that was dropped or promoted meanwhile is simply not found.
  const quint64 id = conn->id();
  auto p = std::make_unique<Pending>(conn, nullptr);
  HostLog::write(QStringLiteral("QL1: a second connection arrived while a session is open — vetting it before any hand-off"));
  conn->onClosed = [w = weak(), id] {
    if (Server* s = w.get()) s->pending_.erase(id);
  };
  conn->onRead = [w = weak(), id](Connection::Read r, const QByteArray& bytes) {
    if (Server* s = w.get()) s->onPendingRead(id, r, bytes);
  };
  p->deadline = base::mainQueue().postAfter(base::seconds(kProbationSeconds), [w = weak(), id] {
    Server* s = w.get();
    if (!s) return;
    auto it = s->pending_.find(id);
    if (it == s->pending_.end()) return;
    HostLog::write(QStringLiteral("QL1: a probationary connection never authenticated — dropping it, the open session stays"));
    it->second->conn->cancel();
  });
  // The entry must be in pending_ before start(), or onPendingRead would find nothing for the
  // first bytes and discard them.
  pending_.emplace(id, std::move(p));
  conn->start();
}

void Server::onPendingRead(quint64 id, Connection::Read r, const QByteArray& bytes) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& p = *it->second;
  // Only data keeps the connection on probation; any other read result cancels it.
  if (r != Connection::Read::data) {
    p.conn->cancel();
    return;
  }
  p.framer.append(bytes);
  drainPending(p);
  // drainPending may have promoted the connection, which destroys the Pending, so p must not be
  // touched from here on. The entry is looked up afresh.
  it = pending_.find(id);
  if (it == pending_.end()) return;  // handed off or dropped
  // Checked after draining, so it applies to what the framer still holds.
  if (!it->second->framer.withinLimit(false)) it->second->conn->cancel();
}

// Answers the few line types allowed on probation. In the callback, true moves on to the next line
// and false stops the drain.
void Server::drainPending(Pending& p) {
  // Copied now, because promotePending needs it as the key once the drain is over.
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
      // Carried along so that promotePending can set clientHelloVersion_ without a second hello.
      p.helloVersion = integerOr(*obj, "v", 0);
      auto start = p.ql1.beginSession(f->tag, f->nonce, f->epk);
      // An unknown phone learns nothing here, not even "ql.no".
      if (start.failure) return true;
      QJsonObject hi = hiCommon();
      // insert() replaces an existing key, so a session field wins over a common one of the same
      // name.
      for (auto it = start.fields.begin(); it != start.fields.end(); ++it) hi.insert(it.key(), it.value());
      writePlain(*p.conn, hi);
    } else if (*t == QLatin1String("ql.conf")) {
      writePlain(*p.conn, p.ql1.confirmSession(stringOr(*obj, "mac", QString())));
      // What followed the "ql.conf" stays in the framer and goes with the connection.
      if (p.ql1.phase() == QL1Session::Phase::open) promote = true;
      // After a refused proof promote is still false, so the drain goes on with the next line.
      return !promote;
    }
    // Anything else (pairing, input, unknown) is dropped without a word.
    return true;
  });
  // Waits until drain() has returned, because promotion moves the framer away and frees the
  // Pending; doing it inside the callback would pull both from under the running loop.
  if (promote) promotePending(id);
}

void Server::promotePending(quint64 id) {
  // Taking the node out of the map first means the probation callbacks no longer find this id. An
  // id that is already gone ends the hand-off before the open session is touched.
  auto node = pending_.extract(id);
  if (node.empty()) return;
  std::unique_ptr<Pending> p = std::move(node.mapped());
  // Without this the timer would stay pending for a connection that has already proved itself.
  p->deadline.cancel();

  // The old phone's keys and buttons must not stay held by a phone that is gone.
  releaseHeldInput();
  resetConnectionState();
  if (connection_) connection_->cancel();  // silently: the old phone gets no message

  // Connection, session and framer move together: the session holds what the probation handshake
  // agreed, and the framer holds the bytes that followed "ql.conf". A fresh one of either would
  // lose the phone's next lines.
  connection_ = p->conn;
  ql1_ = std::make_unique<QL1Session>(std::move(p->ql1));
  framer_ = std::move(p->framer);
  clientHelloVersion_ = p->helloVersion;
  // Both log flags are per connection, so the new phone starts with them cleared.
  loggedInputThisConnection_ = false;
  loggedInputDropThisConnection_ = false;
  helloQL1_.reset();
  setLegacyPhoneName(std::nullopt);
  // Installed once the live members above are all in place, since the handlers work on them.
  installLiveHandlers(connection_, true);

  // Runs before the buffered lines are drained, so the client name and owner of a running cast are
  // set before the new phone's input is handled.
  if (ql1_->device()) sessionOpened(ql1_->device()->name, true);
  // The connection keeps reading; its lines now reach the live loop. Lines already here are sealed.
  drainLines();
}
