#pragma once
// The TCP listener for phones. Binding is reported as a state on the main queue, as a listener that came
// up (ready, with its port) or failed; new connections go to onConnection. Never SO_REUSEPORT: a port held
// by another program must show up as a failure.
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "server/connection.h"

class QTcpServer;

class Listener : public QObject {
  Q_OBJECT
 public:
  enum class State { ready, failed, cancelled };
  // Connections the system may hold for us before we accept them (it caps this at its own limit).
  static constexpr int kAcceptQueue = 4096;
  // port none: a port the system chooses.
  explicit Listener(std::optional<quint16> port);
  ~Listener() override;

  const std::optional<quint16>& requestedPort() const { return port_; }
  quint16 boundPort() const;
  // Binds; false when the platform refuses to create the listener at all (the error in createError).
  // A port in use is not a refusal: it arrives as the failed state.
  bool start();
  QString createError() const { return createError_; }
  QString failure() const { return failure_; }
  void cancel();

  std::function<void(State)> onState;
  std::function<void(ConnectionPtr)> onConnection;

 private:
  void report(State s);
  std::optional<quint16> port_;
  QTcpServer* server_;
  QString createError_;
  QString failure_;
  bool cancelled_ = false;
};
