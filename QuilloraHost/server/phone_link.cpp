// The listener, the live connection's line loop, and sending.
#include "server/phone_link.h"

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "base/queue_check.h"
#include "platform/advertiser.h"
#include "protocol/host_log.h"
#include "protocol/identity.h"
#include "protocol/log_summary.h"
#include "protocol/pairing_code.h"
#include "server/host_state.h"
#include "server/plain_fields.h"

namespace {

// Whether a hello's tag names a phone paired with this host (the tag alone: nothing is proved yet).
bool namesPairedPhone(const plain::ChannelHello& f) {
  const auto tag = base::base64DecodeStrict(f.tag.toLatin1());
  const auto nonce = base::base64DecodeStrict(f.nonce.toLatin1());
  Identity& identity = Identity::shared();
  return tag && nonce && identity.valid() && identity.device(*tag, *nonce).has_value();
}

}  // namespace

PhoneLink::PhoneLink(Config config, HostState& state, Events events)
    : config_(std::move(config)), state_(state), events_(std::move(events)), ql1_(std::make_unique<QL1Session>()) {
  startListener(config_.port);
}

PhoneLink::~PhoneLink() {
  // Callbacks still queued find the link gone.
  anchor_.reset();
  if (connection_) connection_->onRead = nullptr, connection_->onClosed = nullptr;
  for (const auto& w : waiting_) w->conn->onRead = nullptr, w->conn->onClosed = nullptr;
  if (listener_) {
    listener_->onState = nullptr;
    listener_->onConnection = nullptr;
    listener_->deleteLater();
  }
}

QJsonObject PhoneLink::hiCommon() const {
  QUILLORA_ON_MAIN();
  const bool direct = config_.directCast && config_.directCast();
  return QJsonObject{{"t", "hi"},    {"v", 2},     {"name", config_.computerName}, {"os", "mac"}, {"cast", 1},
                     {"browser", 1}, {"audio", 1}, {"direct", direct ? 1 : 0}};
}

// ---- listener

void PhoneLink::startListener(std::optional<quint16> port) {
  auto* l = new Listener(port);
  l->onState = [w = anchor_.handle(), l](Listener::State st) {
    if (PhoneLink* s = w.get()) s->onListenerState(l, st);
  };
  l->onConnection = [w = anchor_.handle()](ConnectionPtr c) {
    if (PhoneLink* s = w.get()) s->accept(std::move(c));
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

void PhoneLink::stopListening() {
  portRetry_.cancel();
  if (listener_) listener_->cancel();
}

void PhoneLink::onListenerState(Listener* l, Listener::State st) {
  // A listener the link has already given up (after a retry or the fall-back) no longer speaks for it.
  if (l != listener_) return;
  state_.setListening(st == Listener::State::ready);
  if (st == Listener::State::failed) {
    if (!l->requestedPort()) return;
    l->cancel();
    if (portAttempts_ > 5) {
      HostLog::write(QStringLiteral("port %1 is in use by another program — falling back to an OS-assigned port. "
                                    "Connect-by-IP and Tailscale will need the port shown in Activity.")
                         .arg(config_.port.value_or(0)));
      startListener(std::nullopt);
    } else {
      ++portAttempts_;
      portRetry_ = base::mainQueue().after(base::seconds(0.5), [w = anchor_.handle()] {
        if (PhoneLink* s = w.get()) s->startListener(s->config_.port);
      });
    }
    return;
  }
  if (st == Listener::State::ready) {
    portAttempts_ = 0;
    const quint16 port = l->boundPort();
    if (port != 0) {
      state_.setListenPort(port);
      HostLog::write(QStringLiteral("listening on port ") + QString::number(port));
      if (config_.advertiser) {
        config_.advertiser->advertise(config_.serviceName, QStringLiteral("_vexul._tcp"), port, {{"os", "mac"}});
      }
    }
  }
}

// ---- the live connection

void PhoneLink::accept(ConnectionPtr conn) {
  LogSummary::strangersSystemLog().write(QStringLiteral("accept new connection"));
  LogSummary::strangers().write(QStringLiteral("accept connection"));
  if (connection_ && ql1_->phase() == QL1Session::Phase::open) {
    probation_.admit(std::move(conn));
    return;
  }
  if (!connection_) {
    takeLive(std::move(conn), LineFramer());
    return;
  }
  // Merely connecting takes nobody's place: a phone speaks at once, a stranger may never. (A live connection
  // that is closing hands the place on once its loss has been handled.)
  wait(std::move(conn));
}

void PhoneLink::takeLive(ConnectionPtr conn, LineFramer said) {
  // The new connection replaces the live one (none, or one whose session never opened).
  if (events_.liveChanged) events_.liveChanged(LiveChange::accepted);
  if (connection_) connection_->cancel();
  connection_ = std::move(conn);
  framer_ = std::move(said);
  helloVersion_ = 0;
  ql1_ = std::make_unique<QL1Session>();
  helloQL1_.reset();
  pairingPeer_.reset();
  pairingYields_.cancel();
  base::mainQueue().async([] { PairingCode::shared().setConnected(QString()); });
  installLiveHandlers(connection_);
  connection_->start();
  schedulePumpOutput();  // senders that waited for the old connection are let go
  armLiveDeadline(kProbationSeconds);
  if (framer_.pending() > 0) onLiveRead(connection_.get(), Connection::Read::data, QByteArray());
}

void PhoneLink::armLiveDeadline(double seconds) {
  liveDeadline_ =
      base::mainQueue().after(base::seconds(seconds), [w = anchor_.handle(), id = connection_->id(), seconds] {
        PhoneLink* s = w.get();
        if (!s || !s->connection_ || s->connection_->id() != id || s->ql1_->phase() == QL1Session::Phase::open) return;
        LogSummary::strangers().write(
            QStringLiteral("QL1: a connection did not open its session within %1 s — closing it").arg(seconds));
        s->connection_->cancel();
      });
}

void PhoneLink::onPairingBegun(const QString& dev, const QString& spk) {
  // Counted from the first: a connection that begins again and again holds the place no longer.
  if (pairingPeer_) return;
  pairingPeer_ = PairingPeer{dev, spk};
  armLiveDeadline(kPairingSeconds);
  pairingYields_ = base::mainQueue().after(base::seconds(kProbationSeconds), [w = anchor_.handle()] {
    if (PhoneLink* s = w.get()) s->seatWaiting();
  });
}

void PhoneLink::wait(ConnectionPtr conn) {
  const quint64 id = conn->id();
  auto w = std::make_unique<Waiting>();
  w->conn = conn;
  w->arrived = base::mainQueue().now();
  conn->onRead = [a = anchor_.handle(), id](Connection::Read r, const QByteArray& bytes) {
    if (PhoneLink* s = a.get()) s->onWaitingRead(id, r, bytes);
  };
  conn->onClosed = [a = anchor_.handle(), id] {
    if (PhoneLink* s = a.get()) s->dropWaiting(id);
  };
  conn->onOutputWritten = nullptr;
  w->deadline = base::mainQueue().after(base::seconds(kProbationSeconds), [a = anchor_.handle(), id] {
    PhoneLink* s = a.get();
    if (!s) return;
    for (const auto& w : s->waiting_) {
      if (w->conn->id() != id) continue;
      LogSummary::strangers().write(QStringLiteral("QL1: a waiting connection never got its turn — dropping it"));
      w->conn->cancel();
      s->dropWaiting(id);
      return;
    }
  });
  waiting_.push_back(std::move(w));
  conn->start();
  trimWaiting();
}

void PhoneLink::trimWaiting() {
  // Bounded: a crowd of strangers cannot pile up.
  while (waiting_.size() > size_t(kMaxWaiting)) {
    // What has already arrived counts: a phone speaks at once, but its words may still be in the system
    // when the next connections come.
    std::vector<quint64> quiet;
    for (const auto& w : waiting_)
      if (w->shown() == 0) quiet.push_back(w->conn->id());
    for (quint64 id : quiet) {
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const auto& w) { return w->conn->id() == id; });
      if (it != waiting_.end()) (*it)->conn->readWaiting();
    }
    if (waiting_.size() <= size_t(kMaxWaiting)) return;
    // The one that has shown least goes: of those that said nothing or nothing that begins a handshake, the
    // oldest (it had the longest to speak); of those that began one, the newest (a place held gives way to
    // nobody else).
    auto victim = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      const int s = (*it)->shown(), least = (*victim)->shown();
      if (s < least || (s == least && s >= 2)) victim = it;
    }
    LogSummary::strangers().write(
        QStringLiteral("QL1: too many connections waiting for the live one — dropping the oldest"));
    (*victim)->conn->cancel();
    waiting_.erase(victim);
  }
}

void PhoneLink::dropWaiting(quint64 id) {
  std::erase_if(waiting_, [id](const auto& w) { return w->conn->id() == id; });
}

void PhoneLink::onWaitingRead(quint64 id, Connection::Read r, const QByteArray& bytes) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const auto& w) { return w->conn->id() == id; });
  if (it == waiting_.end()) return;
  Waiting& w = **it;
  if (r != Connection::Read::data) {
    w.conn->cancel();
    waiting_.erase(it);
    return;
  }
  // Nothing is answered while it waits; what it says is kept (a handshake's first line is small).
  w.said.append(bytes);
  if (!w.said.withinLimit(false)) {
    w.conn->cancel();
    waiting_.erase(it);
    return;
  }
  if (w.heard) return;
  const auto first = w.said.firstLine();
  if (!first) return;
  w.heard = true;
  // Only the start of a pairing or of a session makes a phone of it; any other first word leaves it waiting
  // like a silent one.
  const auto obj = base::parseObject(*first);
  const auto t = plain::typeOf(obj);
  if (t && *t == QLatin1String("pair.begin")) {
    w.spoke = true;
    w.pairing = PairingPeer{plain::stringOr(*obj, "dev", QString()), plain::stringOr(*obj, "spk", QString())};
  } else if (t && *t == QLatin1String("hello")) {
    if (const auto f = plain::channelFields(*obj)) {
      w.spoke = true;
      w.pairedHello = namesPairedPhone(*f);
    }
  }
  if (w.spoke) seatWaiting();
}

void PhoneLink::postSeating() {
  if (seatingPosted_) return;
  seatingPosted_ = true;
  base::mainQueue().async([w = anchor_.handle()] {
    if (PhoneLink* s = w.get()) s->seatingPosted_ = false, s->seatWaiting();
  });
}

void PhoneLink::seatWaiting() {
  std::erase_if(waiting_, [](const auto& w) { return w->conn->isClosed(); });
  if (waiting_.empty()) return;
  if (connection_ && !connection_->isClosed() && ql1_->phase() == QL1Session::Phase::open) {
    // A session opened while they waited: they are vetted as if they had come now, in the time they have left.
    auto all = std::move(waiting_);
    waiting_.clear();
    const base::Instant now = base::mainQueue().now();
    for (auto& w : all) {
      w->deadline.cancel();
      const base::Duration left = base::seconds(kProbationSeconds) - (now - w->arrived);
      probation_.admit(std::move(w->conn), std::move(w->said), left);
    }
    return;
  }
  const bool free = !connection_;
  if (!free && connection_->isClosed()) return;
  // An answer to the live connection (a "pair.ok", say) goes out before anyone takes its place; the write
  // brings us back.
  if (!free && (answersPosted_ > 0 || connection_->queuedOutput() > 0)) return;
  auto next =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return free ? w->spoke : mayTakeLive(*w); });
  if (next == waiting_.end()) {
    if (!free) return;
    next = waiting_.begin();
  }
  std::unique_ptr<Waiting> w = std::move(*next);
  waiting_.erase(next);
  w->deadline.cancel();
  takeLive(std::move(w->conn), std::move(w->said));
}

bool PhoneLink::mayTakeLive(const Waiting& w) const {
  if (ql1_->phase() == QL1Session::Phase::awaitingConf) return false;
  if (ql1_->phase() == QL1Session::Phase::pairing && pairingPeer_) {
    if (pairingYields_.active()) return false;
    // A person pairing a phone must not lose the place to whoever begins a pairing next; the phone that
    // lost its connection and begins again, or a paired phone coming back, may have it.
    if (w.pairedHello) return true;
    return w.pairing && w.pairing->dev == pairingPeer_->dev && w.pairing->spk == pairingPeer_->spk;
  }
  return w.spoke;
}

void PhoneLink::installLiveHandlers(const ConnectionPtr& conn) {
  Connection* c = conn.get();
  conn->onRead = [w = anchor_.handle(), c](Connection::Read r, const QByteArray& bytes) {
    if (PhoneLink* s = w.get()) s->onLiveRead(c, r, bytes);
  };
  conn->onClosed = [w = anchor_.handle(), c] {
    if (PhoneLink* s = w.get()) s->onLiveClosed(c);
  };
  conn->onOutputWritten = [w = anchor_.handle(), c] {
    PhoneLink* s = w.get();
    if (!s || c != s->connection_.get()) return;
    s->schedulePumpOutput();
    if (!s->waiting_.empty()) s->postSeating();
  };
}

void PhoneLink::onLiveRead(Connection* c, Connection::Read r, const QByteArray& bytes) {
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

void PhoneLink::drainLines() {
  Connection* c = connection_.get();
  framer_.drain([&](QByteArrayView line) {
    if (!c || c != connection_.get() || c->isClosed()) return false;
    // The phase is looked at per line: the line after a "ql.conf" that opened the session is sealed.
    if (ql1_->phase() == QL1Session::Phase::open) {
      auto opened = ql1_->openRecord(line);
      if (!opened) {
        HostLog::write(QStringLiteral("QL1: sealed line failed to open — closing"));
        c->cancel();
        return false;
      }
      if (auto ev = InputEvent::parse(*opened); ev && events_.message) events_.message(*ev);
    } else {
      const QByteArray plain = line.toByteArray();
      if (!handleHandshake(plain)) {
        if (auto ev = InputEvent::parse(plain); ev && events_.message) events_.message(*ev);
      }
      // The line may have ended a handshake (or opened the session): those who wait are looked at again,
      // once its answer is out.
      if (!waiting_.empty()) postSeating();
    }
    return true;
  });
}

void PhoneLink::onLiveClosed(Connection* c) {
  // A connection that was replaced or handed over no longer speaks for the phone.
  if (c != connection_.get()) return;
  // A pairing whose connection ends leaves the code shown: the next "pair.begin" (the same phone trying
  // again, most likely) uses it, and a stranger who comes and goes cannot have a new code shown each time.
  connection_.reset();
  if (events_.liveChanged) events_.liveChanged(LiveChange::lost);
  schedulePumpOutput();  // lets go of the senders that waited for this connection
  seatWaiting();
}

void PhoneLink::cancel(ConnectionId connection) {
  QUILLORA_ON_MAIN();
  if (connection_ && connection_->id() == connection) connection_->cancel();
}

QString PhoneLink::deviceId() const {
  QUILLORA_ON_MAIN();
  if (!connection_ || ql1_->phase() != QL1Session::Phase::open || !ql1_->device()) return QString();
  return ql1_->device()->dev;
}

// ---- sending

void PhoneLink::sendBytes(ConnectionId to, const QByteArray& bytes, std::function<void()> done) {
  QUILLORA_ON_MAIN();
  if (connection_ && connection_->id() == to) connection_->send(bytes);
  // A connection reports no completion per write: the bytes count as sent once the output has drained.
  if (!connection_ || connection_->id() != to || connection_->queuedOutput() == 0) {
    base::mainQueue().async(std::move(done));
    return;
  }
  drain_ = base::mainQueue().after(base::seconds(0.004), [this, to, done = std::move(done)]() mutable {
    sendBytes(to, QByteArray(), std::move(done));
  });
}

void PhoneLink::whenOutputBelow(ConnectionId to, qint64 bytes, std::function<void()> ready) {
  QUILLORA_ON_MAIN();
  outputWaiters_.push_back({to, bytes, std::move(ready)});
  schedulePumpOutput();
}

void PhoneLink::schedulePumpOutput() {
  if (outputPumpPosted_ || outputWaiters_.empty()) return;
  outputPumpPosted_ = true;
  // Posted behind the sends already made, so that their bytes are in the connection when it looks.
  base::mainQueue().async([w = anchor_.handle()] {
    if (PhoneLink* s = w.get()) s->pumpOutput();
  });
}

void PhoneLink::pumpOutput() {
  outputPumpPosted_ = false;
  const Connection* c = connection_.get();
  while (!outputWaiters_.empty() && (!c || c->isClosed() || outputWaiters_.front().to != c->id()))
    outputWaiters_.pop_front();
  // No room yet: the connection's next write brings us back.
  if (outputWaiters_.empty() || c->queuedOutput() >= outputWaiters_.front().below) return;
  const std::function<void()> ready = std::move(outputWaiters_.front().ready);
  outputWaiters_.pop_front();
  ready();
  schedulePumpOutput();
}

void PhoneLink::send(const QJsonObject& message, ConnectionId to, bool plaintext) {
  // A reply goes to the connection that was live when it was made, never to one that took the place since.
  const bool counted = base::onMainThread();
  if (counted) ++answersPosted_;
  if (!to && connection_ && counted) to = connection_->id();
  base::mainQueue().async([w = anchor_.handle(), message, to, plaintext, counted] {
    PhoneLink* s = w.get();
    if (!s) return;
    const AnswerOut out(*s, counted);
    if (!s->connection_) return;
    if (to && to != s->connection_->id()) return;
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

std::optional<QByteArray> PhoneLink::wireBytes(const QByteArray& line) {
  QUILLORA_ON_MAIN();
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

void PhoneLink::sendLine(const QByteArray& line, ConnectionId to) {
  const bool counted = base::onMainThread();
  if (counted) ++answersPosted_;
  if (!to && connection_ && counted) to = connection_->id();
  base::mainQueue().async([w = anchor_.handle(), line, to, counted] {
    PhoneLink* s = w.get();
    if (!s) return;
    const AnswerOut out(*s, counted);
    if (!s->connection_) return;
    if (to && to != s->connection_->id()) return;
    auto bytes = s->wireBytes(line);
    if (!bytes) {
      HostLog::write(QStringLiteral("QL1: could not seal an outbound line — closing"));
      s->connection_->cancel();
      return;
    }
    s->connection_->send(*bytes);
  });
}
