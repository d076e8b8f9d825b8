#pragma once
// A raw TCP client for the browser receiver tests and the fixture that runs a receiver on the main queue:
// socket events are pumped by the test, the receiver's timers by the manual clock. A real-time deadline only
// bounds how long a pump waits for bytes to arrive; no timer of the server is ever waited for in real time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cast/browser/cast_http_server.h"
#include "protocol/host_log.h"
#include "support/manual_clock.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

// A receiver server's queue on the main queue: the manual clock drives its timers while the test pumps
// socket events.
inline std::unique_ptr<base::SerialQueue> testServerQueue() {
  return std::make_unique<base::SerialQueue>("quillora.casthttp", base::SerialQueue::Runs::onMainQueue);
}

class RawClient {
 public:
  // rcvbuf > 0: a small receive window, so that a client that does not read soon stops the sender.
  // from: the client's own address (another loopback address plays another machine).
  RawClient(const QString& ip, quint16 port, int rcvbuf = 0, const QString& from = QString()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (!from.isEmpty()) {
      sockaddr_in self{};
      self.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.toLatin1().constData(), &self.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.toLatin1().constData(), &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends what this side sends (a FIN); the other direction stays open.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void send(const QByteArray& b) {
    qsizetype off = 0;
    while (off < b.size()) {
      const ssize_t n = ::send(fd_, b.constData() + off, size_t(b.size() - off), MSG_NOSIGNAL);
      if (n <= 0) return;
      off += n;
    }
  }
  // Reads what has arrived; false once the peer closed or reset the connection.
  bool poll() {
    if (closed_) return false;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        data += QByteArray(buf, int(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return !closed_;
    }
  }
  bool closed() const { return closed_; }
  QByteArray data;

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

class ReceiverFixture : public ::testing::Test {
 public:
  static inline const QString kToken = QStringLiteral("Tok3n_-abcdefghijklmnopqrstuvwxyz0123456789");
  static inline const QString kCode = QStringLiteral("0123");

 protected:
  void SetUp() override {
    app_.reset(makeCoreApplicationIfNone());
    HostLog::setPathForTesting(dir.file("host.log"));
    // A loopback address of this test alone, so that parallel runs never share a port.
    auto* r = QRandomGenerator::global();
    ip = QStringLiteral("127.%1.%2.%3").arg(r->bounded(20, 250)).arg(r->bounded(0, 256)).arg(r->bounded(2, 250));
  }
  void TearDown() override {
    server.reset();
    pump();
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }

  std::shared_ptr<CastHTTPServer> makeServer(bool audio = true,
                                             const QByteArray& page = QByteArray("<html>viewer page</html>")) {
    auto s = std::make_shared<CastHTTPServer>(ip, kToken, kCode, audio, page, testServerQueue());
    s->onViewersChanged = [this](int n) { viewerCounts.push_back(n); };
    s->onAudioWanted = [this](bool on) { audioWanted.push_back(on); };
    return s;
  }
  void startServer(bool audio = true, const QByteArray& page = QByteArray("<html>viewer page</html>")) {
    server = makeServer(audio, page);
    bool done = false;
    server->start([&](std::optional<quint16> p) {
      port = p;
      done = true;
    });
    pump();
    ASSERT_TRUE(done);
    ASSERT_TRUE(port);
  }

  void pump() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      clk.clock.runPending();
    }
  }
  // Pumps until cond holds or a few real seconds have passed (bytes in flight, never the server's timers).
  bool pumpUntil(const std::function<bool()>& cond, double seconds = 5.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (cond()) return true;
      ::usleep(1000);
    }
    return cond();
  }
  // One request, read until the server closes.
  QByteArray request(const QByteArray& bytes, const QString& from = QString()) {
    RawClient c(ip, *port, 0, from);
    EXPECT_TRUE(c.connected());
    c.send(bytes);
    EXPECT_TRUE(pumpUntil([&] { return !c.poll(); })) << bytes.constData();
    return c.data;
  }
  // Advances the manual clock in small steps, pumping sockets between them.
  void advance(double seconds) {
    const int steps = int(seconds / 0.05 + 0.5);
    for (int i = 0; i < steps; ++i) {
      clk.clock.advanceSeconds(0.05);
      pump();
    }
  }

  base::ScopedManualClock clk;
  TempDir dir;
  QString ip;
  std::shared_ptr<CastHTTPServer> server;
  std::optional<quint16> port;
  std::vector<int> viewerCounts;
  std::vector<bool> audioWanted;

 private:
  std::unique_ptr<QCoreApplication> app_;
};

// The multipart parts of a stream's bytes, after its head: the images in order.
inline std::vector<QByteArray> multipartImages(const QByteArray& data) {
  std::vector<QByteArray> out;
  qsizetype at = data.indexOf("\r\n\r\n");
  if (at < 0) return out;
  at += 4;
  for (;;) {
    if (!data.mid(at, 8).startsWith("--qlor\r\n")) return out;
    const qsizetype headEnd = data.indexOf("\r\n\r\n", at);
    if (headEnd < 0) return out;
    const QByteArray head = data.mid(at, headEnd - at);
    const qsizetype l = head.indexOf("Content-Length: ");
    const qsizetype len = head.mid(l + 16).trimmed().toLongLong();
    if (data.size() < headEnd + 4 + len + 2) return out;
    out.push_back(data.mid(headEnd + 4, len));
    at = headEnd + 4 + len + 2;
  }
}
