#pragma once
// The browser receiver: a small, strict HTTP/1.1 server on the LAN address only, one per browser cast. It
// serves the code page at "/", the viewer page, the liveness ping, the screen as one MJPEG stream per
// viewer and the sound as a WebSocket of raw PCM. Every answer closes its connection; nothing is kept
// alive.
//
// The LAN is shared, and the 43-character path token and the 4-digit code are the only guards, so no one
// peer address may spend what the others need:
// - Connections: at most 8 at once per peer address and 64 in all. One viewer holds its stream and its
//   sound socket and polls the ping every 2 s beside loading the page (and a browser may ask for an icon
//   or reopen a broken stream before the old one has gone): about 5, so 8 leaves room for a second tab.
//   A connection beyond its address's share is closed as it is accepted. When all 64 are taken, the
//   oldest connection that has not shown the cast's token (one still without a whole head first) is
//   closed to make room, so connections from many addresses that send nothing cannot shut a viewer out.
// - Heads: one that has not ended 2 s after its first byte is dropped (a browser sends its head at once),
//   and a connection still without a whole head 10 s after it was accepted, one that never sent a byte
//   included, is dropped too. Neither answers.
// - Codes (browser_code_guard.h): a doubling wait per address after each wrong code and refusal after its
//   10th, and a doubling wait for the whole cast after its 20th, up to 60 s. A code that comes during a
//   wait is answered at once with 429, Retry-After and a Refresh that asks again with the same code when the
//   wait is over, without being compared; the code page stays open to every address that is not refused.
//
// All state lives on the server's queue, a serial queue with its own Qt event loop (the main queue in
// tests), which its sockets belong to; public calls post to it. Owner callbacks and the start completion
// are called on that queue; the owner hops to its own.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/serial_queue.h"
#include "cast/browser/browser_code_guard.h"
#include "cast/browser/browser_streams.h"

class QTcpServer;
class QTcpSocket;

class CastHTTPServer : private BrowserStreamLink {
 public:
  static constexpr quint16 kPreferredPort = 50809;
  static constexpr int kBindRetries = 6;
  static constexpr double kBindRetryDelay = 0.15;
  static constexpr qsizetype kReadChunk = 8192;
  static constexpr qsizetype kMaxHead = 16384;
  static constexpr double kHeadSeconds = 2.0;
  static constexpr double kIdleSeconds = 10.0;
  static constexpr int kMaxConnections = 64;
  static constexpr int kMaxPerPeer = 8;
  static constexpr int kMaxWrongCodes = BrowserCodeGuard::kMaxWrongPerPeer;
  static constexpr double kFirstCodeDelay = BrowserCodeGuard::kFirstPeerDelay;
  static constexpr double kGraceSeconds = 12.0;

  struct Credentials {
    QString token, code;
  };

  CastHTTPServer(QString ip, QString token, QString code, bool audioEnabled, QByteArray html,
                 std::unique_ptr<base::SerialQueue> queue);
  ~CastHTTPServer() override;
  CastHTTPServer(const CastHTTPServer&) = delete;
  CastHTTPServer& operator=(const CastHTTPServer&) = delete;

  // Set before start; called on the server's queue.
  std::function<void(int)> onViewersChanged;
  std::function<void(bool)> onAudioWanted;

  // The completion runs at most once, on the server's queue: the bound port, or none when nothing could be bound.
  void start(std::function<void(std::optional<quint16>)> completion);
  // Ends the cast: viewers and sound sockets are closed now, every page answers "ended" for the grace,
  // then the listener closes.
  void stop();
  // Ends the cast and closes the listener now.
  void forceClose();
  // Any thread.
  void broadcast(const QByteArray& jpeg);
  void broadcastAudio(const QByteArray& pcm);
  int fps() const;

  static Credentials newCredentials();
  // Draws the code's digits from random bytes; a byte of 250 or more is drawn again, so every digit is
  // equally likely. `nextByte` returns none when the source fails.
  static std::optional<QString> codeFromBytes(const std::function<std::optional<uint8_t>()>& nextByte);
  static std::optional<QString> queryValue(const QString& query, const QString& name);

  struct Head {
    QString requestLine;
    QHash<QString, QString> headers;  // names lower-cased, the last of a name wins
  };
  // The end of the head (the index just past CR LF CR LF), or -1.
  static qsizetype indexOfHeaderEnd(const QByteArray& buf);
  static Head parseHead(const QByteArray& head);

 private:
  using Conn = CastHTTPConn;

  // What the streams may do with the server's connections.
  bool write(quint64 id, const QByteArray& bytes) override;
  void writeThenClose(Conn& c, const QByteArray& bytes) override;
  void finish(quint64 id, const QByteArray& last) override;
  void cancel(quint64 id) override;
  void runLater(double seconds, std::function<void()> task) override { after(seconds, std::move(task)); }
  double now() const override;
  bool ended() const override { return invalidated_; }
  void viewersChanged(int viewers) override;
  void audioWanted(bool wanted) override;

  void startListener(quint16 port, int attempt);
  void retryBind(quint16 port, int attempt);
  void finishStart(std::optional<quint16> port);
  void accept();
  // Closes a connection that has shown least, so that a newcomer may have its place; false when every
  // connection has shown the token.
  bool makeRoom();
  void readRequest(Conn& c);
  void route(Conn& c, const Head& head);
  void respond(Conn& c, const QByteArray& status, const QByteArray& type, const QByteArray& body, bool noCache,
               bool sendBody, const QByteArray& extraHeaders = {});
  void writeRedirect(Conn& c, const QByteArray& target);
  void connectionGone(quint64 id);
  void discardInput(Conn& c);
  void drained(quint64 id);
  void answerCode(Conn& c, const std::optional<QString>& given, bool withBody);
  // Tasks that find the server gone do nothing.
  void post(std::function<void()> task);
  void after(double seconds, std::function<void()> task);
  void after(base::Duration delay, std::function<void()> task);

  void stopOnQueue();
  void forceCloseOnQueue();
  void closeAll();

  const QString ip_, token_, code_;
  const bool audioEnabled_;
  const QByteArray html_;
  std::unique_ptr<base::SerialQueue> queue_;
  // Checked by every delayed task: the server may be gone when it runs.
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
  const std::weak_ptr<char> aliveWeak_ = alive_;

  // On the queue.
  std::vector<base::Timer> timers_;  // what after() waits for
  QTcpServer* listener_ = nullptr;
  std::map<quint64, std::unique_ptr<Conn>> conns_;
  quint64 nextConn_ = 1;
  // On the queue, but for its frame rate.
  std::unique_ptr<BrowserStreams> streams_;
  bool invalidated_ = false;
  std::function<void(std::optional<quint16>)> startCompletion_;
  bool didComplete_ = false;
  // Connections held per peer address.
  std::map<quint32, int> peerConns_;
  BrowserCodeGuard guard_;
};
