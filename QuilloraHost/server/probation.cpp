#include "server/probation.h"

#include <vector>

#include "base/json.h"
#include "base/queue_check.h"
#include "protocol/host_log.h"
#include "protocol/log_summary.h"
#include "server/plain_fields.h"

Probation::Probation(std::function<QJsonObject()> hiCommon, std::function<void(Vetted)> onVetted)
    : hiCommon_(std::move(hiCommon)), onVetted_(std::move(onVetted)) {}

Probation::~Probation() {
  // Callbacks still queued find probation gone.
  anchor_.reset();
  pending_.clear();
}

void Probation::writePlain(Connection& c, const QJsonObject& obj) {
  QByteArray line = base::toCompactJson(obj);
  line.append('\n');
  c.send(line);
}

void Probation::admit(ConnectionPtr conn) { admit(std::move(conn), LineFramer(), base::seconds(kDeadlineSeconds)); }

void Probation::admit(ConnectionPtr conn, LineFramer said, base::Duration left) {
  QUILLORA_ON_MAIN();
  const quint64 id = conn->id();
  auto p = std::make_unique<Pending>(conn);
  p->v.framer = std::move(said);
  LogSummary::strangers().write(
      QStringLiteral("QL1: a second connection arrived while a session is open — vetting it before any hand-off"));
  conn->onClosed = [w = anchor_.handle(), id] {
    if (Probation* s = w.get()) s->pending_.erase(id);
  };
  conn->onRead = [w = anchor_.handle(), id](Connection::Read r, const QByteArray& bytes) {
    if (Probation* s = w.get()) s->onRead(id, r, bytes);
  };
  p->deadline = base::mainQueue().after(left, [w = anchor_.handle(), id] {
    Probation* s = w.get();
    if (!s) return;
    auto it = s->pending_.find(id);
    if (it == s->pending_.end()) return;
    LogSummary::strangers().write(
        QStringLiteral("QL1: a probationary connection never authenticated — dropping it, the open session stays"));
    it->second->v.conn->cancel();
  });
  Pending& added = *pending_.emplace(id, std::move(p)).first->second;
  conn->start();
  if (added.v.framer.pending() > 0) onRead(id, Connection::Read::data, QByteArray());
  trim();
}

void Probation::trim() {
  // Bounded: a crowd of strangers cannot pile up.
  while (pending_.size() > size_t(kMaxWaiting)) {
    // What has already arrived counts: a phone says its hello at once, but at a flood's rate the next
    // connections come before the host has read it.
    std::vector<quint64> quiet;
    for (const auto& [id, p] : pending_)
      if (!p->heard) quiet.push_back(id);
    for (quint64 id : quiet) {
      auto it = pending_.find(id);
      if (it != pending_.end()) it->second->v.conn->readWaiting();
    }
    if (pending_.size() <= size_t(kMaxWaiting)) return;
    // Oldest first (ids grow with arrival) among those that have shown least.
    auto victim = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->second->shown() < victim->second->shown()) victim = it;
    LogSummary::strangers().write(QStringLiteral("QL1: too many connections on probation — dropping the oldest"));
    victim->second->v.conn->cancel();
    pending_.erase(victim);
  }
}

void Probation::onRead(quint64 id, Connection::Read r, const QByteArray& bytes) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& p = *it->second;
  if (r != Connection::Read::data) {
    p.v.conn->cancel();
    return;
  }
  if (!bytes.isEmpty() || p.v.framer.pending() > 0) p.heard = true;
  p.v.framer.append(bytes);
  drain(p);
  it = pending_.find(id);
  if (it == pending_.end()) return;  // handed off or dropped
  if (!it->second->v.framer.withinLimit(false)) it->second->v.conn->cancel();
}

void Probation::drain(Pending& p) {
  const quint64 id = p.v.conn->id();
  bool promoted = false;
  p.v.framer.drain([&](QByteArrayView line) {
    if (p.v.conn->isClosed()) return false;
    const auto obj = base::parseObject(line);
    const auto t = plain::typeOf(obj);
    if (!t) return true;
    if (*t == QLatin1String("ping")) {
      writePlain(*p.v.conn, QJsonObject{{"t", "pong"}});
    } else if (*t == QLatin1String("hello")) {
      const auto f = plain::channelFields(*obj);
      if (!f) return true;
      p.v.helloVersion = base::exactInteger(obj->value(QLatin1String("v"))).value_or(0);
      auto start = p.v.ql1.beginSession(f->tag, f->nonce, f->epk);
      // An unknown phone learns nothing here, not even "ql.no".
      if (start.failure) return true;
      p.paired = true;
      QJsonObject hi = hiCommon_();
      for (auto it = start.fields.begin(); it != start.fields.end(); ++it) hi.insert(it.key(), it.value());
      writePlain(*p.v.conn, hi);
    } else if (*t == QLatin1String("ql.conf")) {
      writePlain(*p.v.conn, p.v.ql1.confirmSession(plain::stringOr(*obj, "mac", QString())));
      // What followed the "ql.conf" stays in the framer and goes with the connection.
      promoted = p.v.ql1.phase() == QL1Session::Phase::open;
      return !promoted;
    }
    // Anything else (pairing, input, unknown) is dropped without a word.
    return true;
  });
  if (promoted) promote(id);
}

void Probation::promote(quint64 id) {
  auto node = pending_.extract(id);
  if (node.empty()) return;
  std::unique_ptr<Pending> p = std::move(node.mapped());
  p->deadline.cancel();
  onVetted_(std::move(p->v));
}
