#pragma once
// What a cast kind asks of whoever runs it, the server's cast handler: the phone connections it answers,
// which of them owns the running cast, and the host's own state and name. Main queue only.
#include <QJsonObject>
#include <QString>
#include <optional>

class CastOwner {
 public:
  using ConnectionId = quint64;
  virtual ~CastOwner() = default;

  // The connection a request arrives on.
  virtual ConnectionId liveConnection() const = 0;
  virtual void send(const QJsonObject& message, ConnectionId to) = 0;
  // The connection that the running cast's messages go to.
  virtual ConnectionId castOwner() const = 0;
  virtual void setCastOwner(ConnectionId connection) = 0;
  virtual void setLastEvent(const QString& text) = 0;
  virtual QString computerName() const = 0;
  // Re-reads the screen-grab grant and returns it.
  virtual bool refreshScreenRecording() = 0;
  // The LAN IPv4 address browsers can reach, none when there is none.
  virtual std::optional<QString> lanAddress() const = 0;
};
