// The live connection: accepting, the phone line in both directions, sending, and what a loss tears down.
#include "base/json.h"
#include "protocol/host_log.h"
#include "protocol/pairing_code.h"
#include "server/server.h"

void Server::accept(ConnectionPtr conn) {
  SystemLog::write(QStringLiteral("accept new connection"));
  HostLog::write(QStringLiteral("accept connection"));
  if (connection_ && ql1_->phase() == QL1Session::Phase::open) {
    beginProbation(std::move(conn));
    return;
  }
  // The new connection replaces the live one (none, or one whose session never opened).
  resetConnectionState();
  if (connection_) connection_->cancel();
  connection_ = std::move(conn);
  framer_.clear();
  clientHelloVersion_ = 0;
  loggedInputThisConnection_ = false;
  loggedInputDropThisConnection_ = false;
  ql1_ = std::make_unique<QL1Session>();
  helloQL1_.reset();
  setLegacyPhoneName(std::nullopt);
  base::mainQueue().post([] { PairingCode::shared().setConnected(QString()); });
  installLiveHandlers(connection_, false);
  connection_->start();
}

void Server::installLiveHandlers(const ConnectionPtr& conn, bool adopted) {
  Connection* c = conn.get();
  conn->onRead = [w = weak(), c](Connection::Read r, const QByteArray& bytes) {
    if (Server* s = w.get()) s->onLiveRead(c, r, bytes);
  };
  conn->onClosed = [w = weak(), c, adopted] {
    if (Server* s = w.get()) s->onLiveClosed(c, adopted);
  };
}

void Server::onLiveRead(Connection* c, Connection::Read r, const QByteArray& bytes) {
  if (c != connection_.get() || c->isClosed()) return;
  if (r != Connection::Read::data) {
    c->cancel();
    return;
  }
  framer_.append(bytes);
  drainLines();
  if (c != connection_.get() || c->isClosed()) return;
  if (!framer_.withinLimit(ql1_->phase() == QL1Session::Phase::open)) c->cancel();
}

void Server::drainLines() {
  Connection* c = connection_.get();
  framer_.drain([&](QByteArrayView line) {
    if (!c || c != connection_.get() || c->isClosed()) return false;
    // The phase is looked at per line: the line after a "ql.conf" that opened the session is sealed.
    if (ql1_->phase() == QL1Session::Phase::open) {
      auto opened = ql1_->openRecord(line);
      if (!opened) {
        channelFailure();
        return false;
      }
      if (auto ev = InputEvent::parse(*opened)) apply(*ev);
    } else {
      const QByteArray plain = line.toByteArray();
      if (handleHandshake(plain)) return true;
      if (auto ev = InputEvent::parse(plain)) apply(*ev);
    }
    return true;
  });
}

void Server::channelFailure() {
  HostLog::write(QStringLiteral("QL1: sealed line failed to open — closing"));
  if (connection_) connection_->cancel();
}

void Server::onLiveClosed(Connection* c, bool adopted) {
  // A connection that was replaced or handed over no longer speaks for the phone.
  if (c != connection_.get()) return;
  if (!adopted && ql1_->phase() == QL1Session::Phase::pairing && PairingCode::box().live()) {
    PairingCode::shared().burn(QStringLiteral("phone disconnected mid-pairing"));
    PairingCode::shared().setStatus(QStringLiteral("The phone disconnected before pairing finished"));
  }
  connection_.reset();
  setClientName(std::nullopt);
  releaseHeldInput();
  resetConnectionState();
  if (!castSession_.isIdle()) armCastOwnerGrace();
}

void Server::releaseHeldInput() {
  // Held modifiers get their key-ups, held buttons their releases.
  injector_.releaseAll();
}

void Server::resetConnectionState() {
  vitalsStream_.stop();
  audioStream_.stop();
  overlay_.reset();
  if (edge_) edge_->disarm();
  tv_->stopTV();
  audioSubscriber_ = 0;
  castDiscovery_.stop();
  castScanSubscriber_ = 0;
  clipFile_.cancelPulls();
}

// ---- sending

void Server::sendTVBytes(quint64 to, const QByteArray& bytes, std::function<void()> done) {
  if (connection_ && connection_->id() == to) connection_->send(bytes);
  // A connection reports no completion per write: a frame counts as sent once the output has drained.
  if (!connection_ || connection_->id() != to || connection_->queuedOutput() == 0) {
    base::mainQueue().post(std::move(done));
    return;
  }
  tvDrain_ = base::mainQueue().postAfter(base::seconds(0.004), [this, to, done = std::move(done)]() mutable {
    sendTVBytes(to, QByteArray(), std::move(done));
  });
}

void Server::send(const QJsonObject& message, quint64 from, bool plaintext) {
  base::mainQueue().post([w = weak(), message, from, plaintext] {
    Server* s = w.get();
    if (!s || !s->connection_) return;
    if (from && from != s->connection_->id()) return;
    QByteArray line = base::toCompactJson(message);
    if (line.isEmpty()) return;
    if (!plaintext && s->ql1_->phase() == QL1Session::Phase::open) {
      auto sealed = s->ql1_->seal(line);
      if (!sealed) {
        HostLog::write(QStringLiteral("QL1: could not seal an outbound frame — closing"));
        s->connection_->cancel();
        return;
      }
      line = std::move(*sealed);
    } else if (!plaintext && s->ql1_->counterOut() > 0) {
      // Something was sealed on this connection: it never speaks in the clear again.
      HostLog::write(QStringLiteral("QL1: refusing to send in the clear after the session was sealed — closing"));
      s->connection_->cancel();
      return;
    }
    line.append('\n');
    s->connection_->send(line);
  });
}

std::optional<QByteArray> Server::wireBytes(const QByteArray& line) {
  if (ql1_->phase() != QL1Session::Phase::open) {
    if (ql1_->counterOut() > 0) return std::nullopt;  // sealed once: never in the clear again
    return line;
  }
  QByteArrayView body(line);
  if (body.endsWith('\n')) body.chop(1);
  auto sealed = ql1_->seal(body);
  if (!sealed) return std::nullopt;
  QByteArray out = std::move(*sealed);
  out.append('\n');
  return out;
}

void Server::sendLine(const QByteArray& line, quint64 from) {
  base::mainQueue().post([w = weak(), line, from] {
    Server* s = w.get();
    if (!s || !s->connection_) return;
    if (from && from != s->connection_->id()) return;
    auto bytes = s->wireBytes(line);
    if (!bytes) {
      HostLog::write(QStringLiteral("QL1: could not seal an outbound line — closing"));
      s->connection_->cancel();
      return;
    }
    s->connection_->send(*bytes);
  });
}
