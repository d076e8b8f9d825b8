#pragma once
// One phone TCP connection: reads of at most 64 KiB, non-blocking writes with a bounded output queue, and
// exactly one closed report after it ends, delivered on the main queue. Main queue only.
#include <QByteArray>
#include <QObject>
#include <functional>
#include <memory>

class QTcpSocket;

class Connection : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kReadChunk = 65536;
  // A phone that stops reading while streams run must not make the host buffer without end.
  static constexpr qint64 kMaxQueuedOutput = 16 * 1024 * 1024;

  enum class Read { data, end, error };

  // Takes the socket (no parent) and owns it.
  explicit Connection(QTcpSocket* socket);
  ~Connection() override;

  // Process-unique identity, never reused.
  quint64 id() const { return id_; }
  QString peer() const { return peer_; }
  bool isClosed() const { return closed_; }

  // Starts delivering reads to onRead: each call has 1..64 KiB (data), or reports the end of the stream or
  // an error. Reads stop after end, error or cancel.
  void start();
  // Delivers to onRead, before returning, what the system already holds for this connection (reads otherwise
  // come on a later turn of the event loop): whether a connection has said anything yet is known now. Waits
  // for nothing.
  void readWaiting();
  // Closes at once (pending output is dropped); onClosed follows once, posted on the main queue.
  void cancel();
  // Queues bytes for the peer. Past kMaxQueuedOutput waiting, the connection is cancelled and false returned.
  bool send(const QByteArray& bytes);
  qint64 queuedOutput() const;

  std::function<void(Read, const QByteArray&)> onRead;
  std::function<void()> onClosed;
  // Some queued output reached the system: room may have opened for a sender that waits (main queue).
  std::function<void()> onOutputWritten;

 private:
  void readAvailable();
  QTcpSocket* socket_;
  quint64 id_;
  QString peer_;
  bool started_ = false;
  bool closed_ = false;
  bool readsEnded_ = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;
// Connections are deleted later on the event loop: they may be dropped from inside their own signals.
ConnectionPtr makeConnection(QTcpSocket* socket);
