#include "server/listener.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include "base/scheduler.h"

Listener::Listener(std::optional<quint16> port) : port_(port), server_(new QTcpServer(this)) {
  // A flood of connections fills a short accept queue between two turns of the event loop, and the system
  // then drops whoever comes next, the phone included, for a second or more.
  server_->setListenBacklogSize(kAcceptQueue);
  connect(server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = server_->nextPendingConnection()) {
      s->setParent(nullptr);
      if (cancelled_) {
        s->abort();
        s->deleteLater();
        continue;
      }
      auto c = makeConnection(s);
      if (onConnection) onConnection(c);
    }
  });
}

Listener::~Listener() = default;

quint16 Listener::boundPort() const { return server_->serverPort(); }

bool Listener::start() {
  // QTcpServer sets SO_REUSEADDR (the local endpoint may be reused after a restart), never SO_REUSEPORT.
  if (server_->listen(QHostAddress::Any, port_.value_or(0))) {
    report(State::ready);
    return true;
  }
  failure_ = server_->errorString();
  if (server_->serverError() == QAbstractSocket::AddressInUseError ||
      server_->serverError() == QAbstractSocket::SocketAccessError) {
    report(State::failed);
    return true;
  }
  createError_ = failure_;
  return false;
}

void Listener::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  server_->close();
  report(State::cancelled);
}

void Listener::report(State s) {
  base::mainQueue().async([w = QPointer<Listener>(this), s] {
    if (w && w->onState) w->onState(s);
  });
}
