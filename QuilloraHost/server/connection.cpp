/*
 * Wraps one socket and turns its signals into onRead, onOutputWritten and onClosed calls. Incoming
 * data, the end of the stream and a remote close all go through readAvailable, which empties the
 * buffer before it reports the end. An end or error only stops the reads; the owner still has to
 * call cancel, which leads to onClosed.
 */
#include "server/connection.h"

#include <QPointer>
#include <QTcpSocket>
#include <atomic>

#include "base/queue_check.h"
#include "base/scheduler.h"
#include "protocol/host_log.h"

namespace {
// Starts at 1 because callers such as AudioStream::start take 0 to mean no connection.
std::atomic<quint64> g_nextId{1};
}

Connection::Connection(QTcpSocket* socket) : socket_(socket), id_(g_nextId++) {
  socket_->setParent(this);
  peer_ = socket_->peerAddress().toString() + ':' + QString::number(socket_->peerPort());
  // Qt reads no more than this ahead of us, so a flooding peer costs at most one chunk of memory.
  socket_->setReadBufferSize(kReadChunk);
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

Connection::~Connection() = default;

void Connection::start() {
  QUILLORA_ON_MAIN();
  if (started_ || closed_) return;
  started_ = true;
  connect(socket_, &QTcpSocket::readyRead, this, &Connection::readAvailable);
  connect(socket_, &QTcpSocket::readChannelFinished, this, &Connection::readAvailable);
  connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
    if (e == QAbstractSocket::RemoteHostClosedError) {
      // The peer's last bytes may still be buffered, so they are delivered before the end is
      // reported.
      readAvailable();
      return;
    }
    // readWaiting's zero wait found nothing: no fault of the connection.
    if (e == QAbstractSocket::SocketTimeoutError) return;
    if (closed_ || readsEnded_) return;
    readsEnded_ = true;
    if (auto cb = onRead) cb(Read::error, {});
  });
  connect(socket_, &QTcpSocket::disconnected, this, &Connection::readAvailable);
  connect(socket_, &QTcpSocket::bytesWritten, this, [this](qint64) {
    if (auto cb = onOutputWritten) cb();
  });
  // Data may have arrived before start.
  base::mainQueue().async([w = QPointer<Connection>(this)] {
    if (w) w->readAvailable();
  });
}

// The loop tests the flags again on each pass, since a handler may cancel the connection while it
// deals with a chunk.
void Connection::readAvailable() {
  while (!closed_ && !readsEnded_ && socket_->bytesAvailable() > 0) {
    const QByteArray chunk = socket_->read(kReadChunk);
    if (chunk.isEmpty()) break;
    // A copy: the handler may replace itself (a connection handed from probation to the live loop).
    if (auto cb = onRead) cb(Read::data, chunk);
  }
  if (closed_ || readsEnded_) return;
  if (socket_->state() != QAbstractSocket::ConnectedState || !socket_->isValid()) {
    readsEnded_ = true;
    if (auto cb = onRead) cb(Read::end, {});
  }
}

void Connection::readWaiting() {
  QUILLORA_ON_MAIN();
  if (!started_ || closed_ || readsEnded_) return;
  socket_->waitForReadyRead(0);
  readAvailable();
}

void Connection::cancel() {
  QUILLORA_ON_MAIN();
  if (closed_) return;
  closed_ = true;
  // Done before abort, whose signals would otherwise call back into this object in the middle of
  // the cancel.
  disconnect(socket_, nullptr, this, nullptr);
  socket_->abort();
  // Posted so that the caller of cancel finishes first; if the connection is destroyed before
  // then, nothing is reported.
  base::mainQueue().async([w = QPointer<Connection>(this)] {
    if (!w) return;
    if (auto cb = w->onClosed) cb();
  });
}

bool Connection::send(const QByteArray& bytes) {
  QUILLORA_ON_MAIN();
  if (closed_) return false;
  socket_->write(bytes);
  // Checked after the write, so the message that crosses the limit is dropped with the rest of the
  // queue; exactly 16 MiB waiting is still allowed.
  if (socket_->bytesToWrite() > kMaxQueuedOutput) {
    HostLog::write(QStringLiteral("send: the phone stopped reading (16 MiB waiting) — closing the connection"));
    cancel();
    return false;
  }
  return true;
}

qint64 Connection::queuedOutput() const {
  QUILLORA_ON_MAIN();
  return closed_ ? 0 : socket_->bytesToWrite();
}

ConnectionPtr makeConnection(QTcpSocket* socket) {
  return ConnectionPtr(new Connection(socket), [](Connection* c) { c->deleteLater(); });
}
