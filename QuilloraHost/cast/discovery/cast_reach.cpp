#include "cast/discovery/cast_reach.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QTcpSocket>
#include <memory>

#include "base/scheduler.h"
#include "base/serial_queue.h"

namespace CastReach {
namespace {

constexpr auto kLimit = base::seconds(1.5);

// Name lookups block for as long as the resolver likes; they wait here, one at a time, not on the main queue.
base::SerialQueue& lookupQueue() {
  static base::SerialQueue q("quillora.castreach");
  return q;
}

// Lives on the main queue only; kept alive by its time limit and its socket's connections until it finishes.
struct Dial {
  QTcpSocket socket;
  base::Timer limit;
  std::function<void(bool)> completion;
  QList<QHostAddress> addresses;
  qsizetype next = 0;
  quint16 port = 0;
  bool done = false;
};

void finish(const std::shared_ptr<Dial>& d, bool ok) {
  if (d->done) return;
  d->done = true;
  d->limit.cancel();
  QObject::disconnect(&d->socket, nullptr, nullptr, nullptr);
  d->socket.abort();
  // The completion never runs inside a socket signal or the caller's frame; the dial goes with it.
  base::mainQueue().post([cb = std::move(d->completion), ok, d] {
    if (cb) cb(ok);
  });
}

// A refusal or an unreachable address moves on to the next address; with none left the answer waits for
// the limit. Anything else is a failure outright.
void dialNext(const std::shared_ptr<Dial>& d) {
  if (d->done || d->next >= d->addresses.size()) return;
  d->socket.abort();
  d->socket.connectToHost(d->addresses[d->next++], d->port);
}

bool heldUntilLimit(QAbstractSocket::SocketError e) {
  switch (e) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::SocketTimeoutError:
      return true;
    default:
      return false;
  }
}

void begin(const std::shared_ptr<Dial>& d, QList<QHostAddress> addresses) {
  if (d->done) return;
  d->addresses = std::move(addresses);
  std::weak_ptr<Dial> w = d;
  QObject::connect(&d->socket, &QTcpSocket::connected, [w] {
    if (auto d = w.lock()) finish(d, true);
  });
  QObject::connect(&d->socket, &QTcpSocket::errorOccurred, [w](QAbstractSocket::SocketError e) {
    auto d = w.lock();
    if (!d) return;
    if (!heldUntilLimit(e)) return finish(d, false);
    // Leaves the signal before the socket is reused.
    base::mainQueue().post([w] {
      if (auto d = w.lock()) dialNext(d);
    });
  });
  dialNext(d);
}

}  // namespace

void probe(const QString& addr, int port, std::function<void(bool)> completion) {
  if (port < 1 || port > 65535) {
    base::mainQueue().post([completion = std::move(completion)] {
      if (completion) completion(false);
    });
    return;
  }
  auto d = std::make_shared<Dial>();
  d->completion = std::move(completion);
  d->port = quint16(port);
  d->limit = base::mainQueue().postAfter(kLimit, [d] { finish(d, false); });

  if (QHostAddress literal; literal.setAddress(addr)) {
    begin(d, {literal});
    return;
  }
  // The worker holds the dial only weakly: it is never touched, nor destroyed, off the main queue.
  lookupQueue().async([w = std::weak_ptr<Dial>(d), addr] {
    QList<QHostAddress> found = QHostInfo::fromName(addr).addresses();
    base::mainQueue().post([w, found = std::move(found)]() mutable {
      if (auto d = w.lock()) begin(d, std::move(found));
    });
  });
}

}  // namespace CastReach
