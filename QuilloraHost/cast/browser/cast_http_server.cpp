#include "cast/browser/cast_http_server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>

#include "cast/browser/browser_receiver.h"
#include "base/queue_check.h"
#include "cast/browser/cast_http_conn.h"
#include "protocol/host_log.h"
#include "protocol/ql1.h"

CastHTTPServer::CastHTTPServer(QString ip, QString token, QString code, bool audioEnabled, QByteArray html,
                               std::unique_ptr<base::SerialQueue> queue)
    : ip_(std::move(ip)),
      token_(std::move(token)),
      code_(std::move(code)),
      audioEnabled_(audioEnabled),
      html_(std::move(html)),
      queue_(std::move(queue)),
      streams_(std::make_unique<BrowserStreams>(static_cast<BrowserStreamLink&>(*this))) {}

CastHTTPServer::~CastHTTPServer() {
  queue_->sync([this] {
    closeAll();
    alive_.reset();
    timers_.clear();
  });
}

void CastHTTPServer::post(std::function<void()> task) {
  queue_->async([alive = aliveWeak_, task = std::move(task)] {
    if (!alive.expired()) task();
  });
}

void CastHTTPServer::after(double seconds, std::function<void()> task) {
  after(base::seconds(seconds), std::move(task));
}

void CastHTTPServer::after(base::Duration delay, std::function<void()> task) {
  std::erase_if(timers_, [](const base::Timer& t) { return !t.active(); });
  timers_.push_back(queue_->after(delay, [alive = aliveWeak_, task = std::move(task)] {
    if (!alive.expired()) task();
  }));
}

// ---- credentials and the small parsers

CastHTTPServer::Credentials CastHTTPServer::newCredentials() {
  Credentials c;
  if (auto bytes = QL1::randomBytes(32)) {
    c.token = QString::fromLatin1(bytes->toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  }
  QByteArray pool;
  qsizetype at = 0;
  auto next = [&]() -> std::optional<uint8_t> {
    if (at == pool.size()) {
      auto more = QL1::randomBytes(16);
      if (!more) return std::nullopt;
      pool = *more;
      at = 0;
    }
    return uint8_t(pool[at++]);
  };
  c.code = codeFromBytes(next).value_or(QString());
  return c;
}

std::optional<QString> CastHTTPServer::codeFromBytes(const std::function<std::optional<uint8_t>()>& nextByte) {
  QString code;
  while (code.size() < 4) {
    auto b = nextByte();
    if (!b) return std::nullopt;
    if (*b >= 250) continue;  // 250 is the largest multiple of 10 a byte can hold
    code += QChar(u'0' + *b % 10);
  }
  return code;
}

std::optional<QString> CastHTTPServer::queryValue(const QString& query, const QString& name) {
  for (const QString& piece : query.split(u'&', Qt::SkipEmptyParts)) {
    const qsizetype eq = piece.indexOf(u'=');
    const QString key = eq < 0 ? piece : piece.left(eq);
    if (key != name) continue;
    const QString raw = eq < 0 ? QString() : piece.mid(eq + 1);
    const QByteArray bytes = raw.toUtf8();
    const QByteArray decoded = QByteArray::fromPercentEncoding(bytes);
    // A value that is not UTF-8 once decoded is taken as it came.
    QString text = QString::fromUtf8(decoded);
    if (text.toUtf8() != decoded) return raw;
    return text;
  }
  return std::nullopt;
}

qsizetype CastHTTPServer::indexOfHeaderEnd(const QByteArray& buf) {
  const qsizetype i = buf.indexOf("\r\n\r\n");
  return i < 0 ? -1 : i + 4;
}

CastHTTPServer::Head CastHTTPServer::parseHead(const QByteArray& head) {
  Head h;
  const QStringList lines = QString::fromUtf8(head).split(QStringLiteral("\r\n"));
  bool first = true;
  for (const QString& line : lines) {
    if (first) {
      h.requestLine = line;
      first = false;
      continue;
    }
    const qsizetype colon = line.indexOf(u':');
    if (colon < 0) continue;
    auto trim = [](QString s) {
      qsizetype a = 0, b = s.size();
      while (a < b && (s[a] == u' ' || s[a] == u'\t')) ++a;
      while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t')) --b;
      return s.mid(a, b - a);
    };
    h.headers.insert(trim(line.left(colon)).toLower(), trim(line.mid(colon + 1)));
  }
  return h;
}

// ---- listening

void CastHTTPServer::start(std::function<void(std::optional<quint16>)> completion) {
  post([this, completion = std::move(completion)]() mutable {
    startCompletion_ = std::move(completion);
    startListener(kPreferredPort, 0);
  });
}

void CastHTTPServer::startListener(quint16 port, int attempt) {
  QHostAddress address;
  if (!address.setAddress(ip_) || address.protocol() != QAbstractSocket::IPv4Protocol) {
    finishStart(std::nullopt);
    return;
  }
  auto* listener = new QTcpServer;
  // Local-address reuse is on by default for a Qt listener, so a port left in TIME_WAIT binds again.
  if (!listener->listen(address, port)) {
    delete listener;
    retryBind(port, attempt);
    return;
  }
  QObject::connect(listener, &QTcpServer::newConnection, listener, [this] { accept(); });
  delete listener_;
  listener_ = listener;
  finishStart(listener->serverPort());
}

void CastHTTPServer::retryBind(quint16 port, int attempt) {
  if (attempt >= kBindRetries || port == 0) {
    if (port == 0) {
      finishStart(std::nullopt);
    } else {
      startListener(0, 0);
    }
    return;
  }
  after(kBindRetryDelay, [this, port, attempt] { startListener(port, attempt + 1); });
}

void CastHTTPServer::finishStart(std::optional<quint16> port) {
  if (didComplete_) return;
  didComplete_ = true;
  if (port) HostLog::write(QStringLiteral("cast browser server on port ") + QString::number(*port));
  auto completion = std::exchange(startCompletion_, nullptr);
  if (completion) completion(port);
}

// ---- connections

void CastHTTPServer::accept() {
  while (listener_ && listener_->hasPendingConnections()) {
    QTcpSocket* sock = listener_->nextPendingConnection();
    if (!sock) return;
    sock->setParent(nullptr);
    const quint32 peer = sock->peerAddress().toIPv4Address();
    const auto held = peerConns_.find(peer);
    if ((held != peerConns_.end() && held->second >= kMaxPerPeer) ||
        (int(conns_.size()) >= kMaxConnections && !makeRoom())) {
      sock->abort();
      delete sock;
      continue;
    }
    ++peerConns_[peer];
    const quint64 id = nextConn_++;
    auto c = std::make_unique<Conn>();
    c->id = id;
    c->sock = sock;
    c->peer = peer;
    conns_.emplace(id, std::move(c));
    QObject::connect(sock, &QTcpSocket::readyRead, sock, [this, id] {
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      const Conn::Mode mode = it->second->mode;
      if (mode == Conn::Mode::head) {
        readRequest(*it->second);
      } else if (mode == Conn::Mode::wsHandshake || mode == Conn::Mode::audio) {
        streams_->readSound(*it->second);
      } else {
        it->second->sock->readAll();  // never interpreted: bytes after the head, a stream's chatter
      }
    });
    QObject::connect(sock, &QTcpSocket::disconnected, sock, [this, id] { connectionGone(id); });
    QObject::connect(sock, &QTcpSocket::errorOccurred, sock, [this, id] { connectionGone(id); });
    QObject::connect(sock, &QTcpSocket::bytesWritten, sock, [this, id] {
      auto it = conns_.find(id);
      if (it != conns_.end() && it->second->sock->bytesToWrite() == 0) drained(id);
    });
    // A client that holds a connection without ever finishing its request is let go.
    after(kIdleSeconds, [this, id] {
      auto it = conns_.find(id);
      if (it != conns_.end() && it->second->mode == Conn::Mode::head) cancel(id);
    });
    if (sock->bytesAvailable() > 0) readRequest(*conns_[id]);
  }
}

void CastHTTPServer::readRequest(Conn& c) {
  if (!c.headStarted && c.sock->bytesAvailable() > 0) {
    // A browser sends its head at once; one that trickles in holds a place for nothing.
    c.headStarted = true;
    after(kHeadSeconds, [this, id = c.id] {
      auto it = conns_.find(id);
      if (it != conns_.end() && it->second->mode == Conn::Mode::head) cancel(id);
    });
  }
  while (c.sock->bytesAvailable() > 0) {
    const qsizetype had = c.buf.size();
    const qsizetype from = std::max<qsizetype>(0, had - 3);
    const QByteArray chunk = c.sock->peek(kReadChunk);
    c.buf += chunk;
    const qsizetype i = c.buf.indexOf("\r\n\r\n", from);
    if (i >= 0) {
      const qsizetype headEnd = i + 4;
      // A client may end its sending side right after its request. The socket takes the end of input for
      // the end of the connection and drops what is still to be written, so it must not read that far
      // before the answer is out: the head's last byte stays in its buffer, capped at that size, which
      // stops it reading.
      c.sock->skip(headEnd - had - 1);
      c.sock->setReadBufferSize(1);
      const Head head = parseHead(c.buf.left(headEnd));
      c.buf.clear();  // the rest is still in the socket
      c.mode = Conn::Mode::closing;
      const quint64 id = c.id;
      route(c, head);
      auto it = conns_.find(id);
      if (it != conns_.end() && it->second->mode != Conn::Mode::closing) {
        // Streams and sound sockets go on reading, from just after the head.
        it->second->sock->skip(1);
        if (it->second->mode == Conn::Mode::stream) it->second->sock->setReadBufferSize(0);
      }
      return;
    }
    c.sock->skip(chunk.size());
    if (c.buf.size() > kMaxHead) {
      cancel(c.id);
      return;
    }
  }
}

bool CastHTTPServer::makeRoom() {
  // Connections are kept in the order they came. One still without a whole head has shown least; then one
  // whose request did not carry the token (its answer may be stuck behind a client that does not read). A
  // viewer's stream, sound socket and pings are never pushed out for a newcomer.
  const Conn* victim = nullptr;
  for (const auto& [id, c] : conns_) {
    if (c->shownToken) continue;
    if (c->mode == Conn::Mode::head) {
      victim = c.get();
      break;
    }
    if (!victim) victim = c.get();
  }
  if (!victim) return false;
  cancel(victim->id);
  return true;
}

void CastHTTPServer::cancel(quint64 id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::unique_ptr<Conn> c = std::move(it->second);
  conns_.erase(it);
  if (auto p = peerConns_.find(c->peer); p != peerConns_.end() && --p->second <= 0) peerConns_.erase(p);
  QObject::disconnect(c->sock, nullptr, nullptr, nullptr);
  c->sock->abort();
  c->sock->deleteLater();
  streams_->forget(id);
}

void CastHTTPServer::connectionGone(quint64 id) { cancel(id); }

void CastHTTPServer::discardInput(Conn& c) {
  // Closing a socket with unread input resets the connection, and the client may then lose the answer that
  // was just sent. What a request carried past its head (a body, a second request) is read and dropped,
  // up to a bound, so that a client still pushing bytes cannot keep the connection.
  c.sock->readAll();
  const int fd = int(c.sock->socketDescriptor());
  if (fd < 0) return;
  char sink[kReadChunk];
  for (int total = 0; total <= kMaxHead;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) return;
    total += int(n);
  }
}

void CastHTTPServer::drained(quint64 id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  switch (c.mode) {
    case Conn::Mode::closing:
      discardInput(c);
      cancel(id);
      return;
    case Conn::Mode::stream:
    case Conn::Mode::wsHandshake:
    case Conn::Mode::audio: streams_->drained(c); return;
    case Conn::Mode::head: return;
  }
}

void CastHTTPServer::writeThenClose(Conn& c, const QByteArray& bytes) {
  c.mode = Conn::Mode::closing;
  c.sock->write(bytes);
}

void CastHTTPServer::finish(quint64 id, const QByteArray& last) {
  auto it = conns_.find(id);
  if (it != conns_.end()) writeThenClose(*it->second, last);
}

bool CastHTTPServer::write(quint64 id, const QByteArray& bytes) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return false;
  it->second->sock->write(bytes);
  return true;
}

double CastHTTPServer::now() const { return base::toSeconds(queue_->now()); }

void CastHTTPServer::viewersChanged(int viewers) {
  if (onViewersChanged) onViewersChanged(viewers);
}

void CastHTTPServer::audioWanted(bool wanted) {
  if (onAudioWanted) onAudioWanted(wanted);
}

void CastHTTPServer::respond(Conn& c, const QByteArray& status, const QByteArray& type, const QByteArray& body,
                             bool noCache, bool sendBody, const QByteArray& extraHeaders) {
  QByteArray out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
  if (noCache) out += "Cache-Control: no-cache\r\n";
  out += extraHeaders;
  out += "Connection: close\r\n\r\n";
  if (sendBody) out += body;
  writeThenClose(c, out);
}

void CastHTTPServer::writeRedirect(Conn& c, const QByteArray& target) {
  writeThenClose(c, "HTTP/1.1 302 Found\r\nLocation: " + target +
                        "\r\nContent-Length: 0\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

void CastHTTPServer::answerCode(Conn& c, const std::optional<QString>& given, bool withBody) {
  auto page = [&](const QByteArray& status, bool wrong, bool ended = false, const QByteArray& extra = {}) {
    respond(c, status, "text/html; charset=utf-8", BrowserReceiver::codeEntryPage(wrong, ended).toUtf8(), true,
            withBody, extra);
  };
  if (invalidated_) {
    page("410 Gone", false, true);
    return;
  }
  const base::Instant now = queue_->now();
  const BrowserCodeGuard::Answer gate = guard_.ask(c.peer, now);
  if (!given || given->isEmpty()) {
    // An empty code is no guess.
    page("200 OK", given.has_value() || gate.verdict == BrowserCodeGuard::Verdict::refused);
    return;
  }
  switch (gate.verdict) {
    case BrowserCodeGuard::Verdict::refused: page("403 Forbidden", true); return;
    case BrowserCodeGuard::Verdict::wait: {
      // Not compared, and answered now: a code held until the wait ends would hold a connection, and a
      // guesser has many. The form comes back without the error line, since nothing was found wrong, and
      // the browser asks again with the same code once the wait is over, so a person who corrected a typo at
      // once, or who came during someone else's guessing, gets in without typing it again.
      const QByteArray secs =
          QByteArray::number(std::max<qint64>(1, qint64(std::ceil(base::toSeconds(gate.retryAfter)))));
      page(
          "429 Too Many Requests", false, false,
          "Retry-After: " + secs + "\r\nRefresh: " + secs + "; url=/?code=" + QUrl::toPercentEncoding(*given) + "\r\n");
      return;
    }
    case BrowserCodeGuard::Verdict::compare: break;
  }
  if (QL1::constantTimeEqual(given->toUtf8(), code_.toUtf8())) {
    writeRedirect(c, "/c/" + token_.toUtf8());
    return;
  }
  if (guard_.wrong(c.peer, now)) {
    HostLog::write(QStringLiteral("cast browser code page closed to ") + QHostAddress(c.peer).toString() +
                   QStringLiteral(" after ") + QString::number(kMaxWrongCodes) + QStringLiteral(" wrong codes"));
  }
  page("200 OK", true);
}

void CastHTTPServer::route(Conn& c, const Head& head) {
  const QStringList pieces = head.requestLine.split(u' ', Qt::SkipEmptyParts);
  if (pieces.size() < 2) {
    respond(c, "400 Bad Request", "text/plain", "bad", false, true);
    return;
  }
  const QString& method = pieces[0];
  if (method != QLatin1String("GET") && method != QLatin1String("HEAD")) {
    respond(c, "405 Method Not Allowed", "text/plain", "no", false, true);
    return;
  }
  const bool withBody = method == QLatin1String("GET");
  QStringList parts;
  {
    const QString& target = pieces[1];
    const qsizetype q = target.indexOf(u'?');
    const QString left = q < 0 ? target : target.left(q), right = q < 0 ? QString() : target.mid(q + 1);
    if (!left.isEmpty()) parts << left;
    if (!right.isEmpty()) parts << right;
  }
  const QString path = parts.value(0), query = parts.value(1);
  auto html = [&](const QByteArray& status, const QByteArray& body) {
    respond(c, status, "text/html; charset=utf-8", body, true, withBody);
  };
  auto notFound = [&] { respond(c, "404 Not Found", "text/plain", "not found", false, withBody); };
  auto endedPage = [&] { html("410 Gone", BrowserReceiver::codeEntryPage(false, true).toUtf8()); };

  if (path == QLatin1String("/")) {
    answerCode(c, queryValue(query, QStringLiteral("code")), withBody);
    return;
  }
  if (!path.startsWith(QLatin1String("/c/"))) {
    notFound();
    return;
  }
  const QString after = path.mid(3);
  const qsizetype slash = after.indexOf(u'/');
  const QString t = slash < 0 ? after : after.left(slash);
  const QString rest = slash < 0 ? QString() : after.mid(slash);
  if (invalidated_ || !QL1::constantTimeEqual(t.toUtf8(), token_.toUtf8())) {
    endedPage();
    return;
  }
  c.shownToken = true;
  if (rest.isEmpty() || rest == QLatin1String("/")) {
    html("200 OK", html_);
  } else if (rest == QLatin1String("/ping")) {
    respond(c, "200 OK", "text/plain; charset=utf-8", "ok", true, withBody);
  } else if (rest == QLatin1String("/stream")) {
    if (!withBody) {
      writeThenClose(c,
                     "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=qlor\r\n"
                     "Content-Length: 0\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    } else {
      streams_->addViewer(c);
    }
  } else if (rest == QLatin1String("/audio") && audioEnabled_ &&
             head.headers.value(QStringLiteral("upgrade")).toLower().contains(QLatin1String("websocket")) &&
             head.headers.contains(QStringLiteral("sec-websocket-key"))) {
    streams_->acceptSoundSocket(c, head.headers.value(QStringLiteral("sec-websocket-key")));
  } else {
    notFound();
  }
}

void CastHTTPServer::closeAll() {
  delete listener_;
  listener_ = nullptr;
  streams_->clear();
  for (auto& [id, c] : conns_) {
    QObject::disconnect(c->sock, nullptr, nullptr, nullptr);
    c->sock->abort();
    delete c->sock;
  }
  conns_.clear();
  peerConns_.clear();
}

// ---- the streams, and the end of a cast

void CastHTTPServer::broadcast(const QByteArray& jpeg) {
  post([this, jpeg] {
    if (!invalidated_) streams_->frame(jpeg);
  });
}

void CastHTTPServer::broadcastAudio(const QByteArray& pcm) {
  post([this, pcm] {
    if (!invalidated_) streams_->sound(pcm);
  });
}

int CastHTTPServer::fps() const { return streams_->fps(); }

void CastHTTPServer::stop() {
  post([this] { stopOnQueue(); });
}

void CastHTTPServer::stopOnQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  if (invalidated_) return;
  invalidated_ = true;
  streams_->endAll();
  streams_->forgetFrames();
  after(kGraceSeconds, [this] {
    delete listener_;
    listener_ = nullptr;
  });
}

void CastHTTPServer::forceClose() {
  post([this] { forceCloseOnQueue(); });
}

void CastHTTPServer::forceCloseOnQueue() {
  QUILLORA_ON_QUEUE(*queue_);
  invalidated_ = true;
  streams_->closeAll();
  delete listener_;
  listener_ = nullptr;
}
