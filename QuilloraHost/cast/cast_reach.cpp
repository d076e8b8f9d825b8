/*
 * Dials a receiver once over TCP and reports the outcome through the main queue. Connection, error
 * and time limit all lead to one finish, and the first to arrive decides.
 */
#include "cast/cast_reach.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <memory>

#include "base/scheduler.h"

namespace CastReach {

void probe(const QString& addr, int port, std::function<void(bool)> completion) {
  if (port < 1 || port > 65535) {
    base::mainQueue().post([completion = std::move(completion)] { completion(false); });
    return;
  }
  struct Dial {
    QTcpSocket socket;
    base::Timer limit;
    std::function<void(bool)> completion;
    bool done = false;
  };
  auto d = std::make_shared<Dial>();
  d->completion = std::move(completion);
  // The dial owns itself until it finishes; finishing drops the last reference on the main queue.
  auto finish = [d](bool ok) {
    if (d->done) return;
    d->done = true;
    d->limit.cancel();
    // Comes before abort, so that aborting cannot signal back into finish, and drops the
    // connections whose lambdas keep the dial alive.
    QObject::disconnect(&d->socket, nullptr, nullptr, nullptr);
    d->socket.abort();
    auto cb = std::move(d->completion);
    // Holding d in the post lets the socket's own signal return before the socket is destroyed.
    base::mainQueue().post([cb = std::move(cb), ok, d] { cb(ok); });
  };
  QObject::connect(&d->socket, &QTcpSocket::connected, [finish] { finish(true); });
  QObject::connect(&d->socket, &QTcpSocket::errorOccurred, [finish](QAbstractSocket::SocketError) { finish(false); });
  d->limit = base::mainQueue().postAfter(base::seconds(1.5), [finish] { finish(false); });
  d->socket.connectToHost(addr, quint16(port));
}

}  // namespace CastReach
