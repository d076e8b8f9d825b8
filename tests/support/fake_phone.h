#pragma once
// The phone link as the dispatcher and the handlers see it, without sockets or a secure session: it keeps
// what is sent to the live connection. By default a phone of version 2 is connected (connection 7) with its
// session open; a test changes the fields to put the link in another state (live = 0: no phone).
#include <QJsonObject>
#include <vector>

#include "server/phone_channel.h"

class FakePhone : public PhoneChannel {
 public:
  void send(const QJsonObject& message, ConnectionId to, bool) override {
    if (to && to != live) return;  // as the link: a message for a connection that is gone is dropped
    if (live) sent.push_back(message);
  }
  void sendLine(const QByteArray&, ConnectionId) override {}
  std::optional<QByteArray> wireBytes(const QByteArray& line) override { return line; }
  void sendBytes(ConnectionId, const QByteArray&, std::function<void()> done) override { done(); }
  void cancel(ConnectionId) override {}
  // Output always has room here.
  void whenOutputBelow(ConnectionId to, qint64, std::function<void()> ready) override {
    if (to == live) ready();
  }
  ConnectionId liveConnection() const override { return live; }
  QString deviceId() const override { return sessionOpen() ? device : QString(); }
  bool sessionOpen() const override { return open && live != 0; }
  int64_t helloVersion() const override { return version; }
  HelloAnswer answerHello(int64_t v) override {
    version = v;
    return HelloAnswer::answered;
  }
  QJsonObject hiCommon() const override { return {{"t", "hi"}}; }

  ConnectionId live = 7;
  bool open = true;
  int64_t version = 2;
  QString device = QStringLiteral("phone-1");
  std::vector<QJsonObject> sent;
};
