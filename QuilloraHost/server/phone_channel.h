#pragma once
// The narrow view of the phone link that the dispatcher and the message handlers get: they answer the phone
// and read the state of its connection through this, never through sockets or the secure session, so they
// can be tested against a fake link. Main queue only, except send and sendLine, which any thread may call.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class PhoneChannel {
 public:
  // Identifies one phone connection; 0 is none. Never reused.
  using ConnectionId = quint64;

  // How the link answered a "hello".
  enum class HelloAnswer {
    // "hi" went out: inside the open session, or as the start of a new one (or its refusal).
    answered,
    // The phone predates the secure channel: the session is marked legacy and the caller answers it.
    legacy,
  };

  virtual ~PhoneChannel() = default;

  // `to`: the connection the message is meant for (0: whichever is live); a message whose connection is no
  // longer the live one is dropped. Sealed when the session is open unless `plaintext`.
  virtual void send(const QJsonObject& message, ConnectionId to = 0, bool plaintext = false) = 0;
  // One prebuilt line ending in a line feed; sealed when the session is open.
  virtual void sendLine(const QByteArray& line, ConnectionId to = 0) = 0;
  // The bytes to write for a prebuilt line, none when it cannot be sealed.
  virtual std::optional<QByteArray> wireBytes(const QByteArray& line) = 0;
  // Writes bytes already on the wire form; `done` runs on the main queue once the output has drained (or the
  // connection is gone).
  virtual void sendBytes(ConnectionId to, const QByteArray& bytes, std::function<void()> done) = 0;
  // Closes that connection if it is still the live one.
  virtual void cancel(ConnectionId connection) = 0;

  // Runs `ready` on the main queue once connection `to` holds fewer than `bytes` of output not yet written,
  // counting everything sent before the call. Waiters take turns in the order they came: the next one is
  // looked at only after what the previous one sent has reached the connection. Never runs once `to` is no
  // longer the live connection.
  virtual void whenOutputBelow(ConnectionId to, qint64 bytes, std::function<void()> ready) = 0;

  virtual ConnectionId liveConnection() const = 0;
  // The paired phone whose session is open on the live connection (its device identifier); empty otherwise.
  virtual QString deviceId() const = 0;
  virtual bool sessionOpen() const = 0;
  // The version the live connection's hello declared (0 before any).
  virtual int64_t helloVersion() const = 0;
  // Takes the hello's version and answers it as the state of the channel demands.
  virtual HelloAnswer answerHello(int64_t version) = 0;
  // The fields every "hi" carries.
  virtual QJsonObject hiCommon() const = 0;
};
