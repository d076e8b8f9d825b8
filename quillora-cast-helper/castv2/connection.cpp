#include "castv2/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "castv2/framing.h"

namespace sidecar::castv2 {

namespace {

std::string numericPeer(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  char host[NI_MAXHOST] = {};
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return host;
}

std::string tlsError(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what) + ": " + (errno ? std::strerror(errno) : "connection closed");
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::string fingerprint(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return "none";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = X509_digest(cert, EVP_sha256(), md, &n) == 1;
  X509_free(cert);
  if (!ok) return "unavailable";
  std::string out;
  char hex[4];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    out += hex;
  }
  return out;
}

// Cast messages are small; a kernel buffer of this size holds hundreds of them. Left to autotuning the
// buffer grows to megabytes, and a device that stops reading would take that much longer to be noticed.
constexpr int kSendBufferBytes = 64 * 1024;

void setKeepAlive(int fd, int seconds) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

LogFn stderrLog() {
  return [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

Connection::Connection(LogFn log, const Clock& clock)
    : log_(std::move(log)), clock_(clock), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Connection::~Connection() {
  close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Connection::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool Connection::connected() const {
  std::lock_guard lk(mu_);
  return connected_;
}

// Waits for events on fd until the deadline on the clock; false on timeout or close().
bool Connection::waitIo(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closing_) return false;
    }
    const auto now = clock_.now();
    if (now >= deadline) return false;
    const auto slice = std::min(clock_.slice(deadline), deadline - now);
    const int ms = int(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, std::max(ms, 1));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && fds[0].revents) return true;
  }
}

std::string Connection::peerAddress() const {
  std::lock_guard lk(mu_);
  return peerAddress_;
}

std::string Connection::dial(const std::string& addr, int port, Clock::time_point deadline, int& fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(addr.c_str(), service.c_str(), &hints, &res); rc != 0)
    return std::string("dial tcp: ") + ::gai_strerror(rc);
  std::string err = "dial tcp: no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      err = std::string("dial tcp: socket: ") + std::strerror(errno);
      continue;
    }
    setKeepAlive(s, int(kKeepAlive.count()));
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      if (!waitIo(s, POLLOUT, deadline)) {
        ::close(s);
        err = "dial tcp: i/o timeout";
        break;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
      rc = soErr ? -1 : 0;
      errno = soErr;
    }
    if (rc == 0) {
      fd = s;
      ::freeaddrinfo(res);
      return {};
    }
    err = std::string("dial tcp: connect: ") + std::strerror(errno);
    ::close(s);
  }
  ::freeaddrinfo(res);
  return err;
}

std::string Connection::handshake(int fd, Clock::time_point deadline, SSL_CTX*& ctx, SSL*& ssl) {
  ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return tlsError("tls");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) return tlsError("tls");
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_connect_state(ssl);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    const int e = SSL_get_error(ssl, rc);
    short events;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      return tlsError("tls handshake");
    }
    if (!waitIo(fd, events, deadline)) return "tls handshake: i/o timeout";
  }
}

std::string Connection::start(const std::string& addr, int port) {
  const std::string failure = "unable to connect to chromecast at '" + addr + ":" + std::to_string(port) + "': ";
  {
    std::lock_guard lk(mu_);
    if (connected_) return {};
    if (closing_) return failure + "closed";
  }
  const auto deadline = clock_.now() + kDialTimeout;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string err = dial(addr, port, deadline, fd);
  if (err.empty()) err = handshake(fd, deadline, ctx, ssl);
  if (err.empty()) {
    log_("[cast] device certificate SHA-256 " + fingerprint(ssl));
    std::lock_guard lk(mu_);
    if (!closing_) {
      // Published under the lock, so a close() from another thread sees all of it or none.
      fd_ = fd;
      ctx_ = ctx;
      ssl_ = ssl;
      connected_ = true;
      peerAddress_ = numericPeer(fd);
      io_ = std::thread([this] { ioLoop(); });
      return {};
    }
    err = "closed";
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  if (fd >= 0) ::close(fd);
  return failure + err;
}

namespace {
// Invalid UTF-8 becomes U+FFFD rather than a failure, so a stray byte in a name cannot stop a message.
template <class Json>
bool encodeJson(const Json& payload, std::string& text, std::string& err) {
  try {
    text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    return true;
  } catch (const std::exception& e) {
    err = std::string("unable to marshal json payload: ") + e.what();
    return false;
  }
}
}  // namespace

std::string Connection::send(int64_t, const nlohmann::json& payload, const std::string& sourceID,
                             const std::string& destinationID, const std::string& ns) {
  std::string text, err;
  return encodeJson(payload, text, err) ? sendText(text, sourceID, destinationID, ns) : err;
}

std::string Connection::send(int64_t, const nlohmann::ordered_json& payload, const std::string& sourceID,
                             const std::string& destinationID, const std::string& ns) {
  std::string text, err;
  return encodeJson(payload, text, err) ? sendText(text, sourceID, destinationID, ns) : err;
}

std::string Connection::send(int64_t, const RawPayload& payload, const std::string& sourceID,
                             const std::string& destinationID, const std::string& ns) {
  if (!nlohmann::json::accept(payload.text)) return "unable to marshal json payload: invalid JSON text";
  return sendText(payload.text, sourceID, destinationID, ns);
}

std::string Connection::sendText(const std::string& text, const std::string& sourceID, const std::string& destinationID,
                                 const std::string& ns) {
  std::string err;
  std::string frame = encodeFrame(sourceID, destinationID, ns, escapeMarkup(text), err);
  if (frame.empty()) return err;
  {
    std::lock_guard lk(mu_);
    if (!connected_ || ioEnded_) return "unable to send data: connection closed";
    if (writeQueueFullLocked()) return "unable to send data: write queue full";
    ++pendingFrames_;
    pendingBytes_ += frame.size();
    out_.push_back(std::move(frame));
  }
  wake();
  return {};
}

std::optional<CastMessage> Connection::receive() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queueClosed_ || !queue_.empty(); });
  if (queueClosed_) return std::nullopt;
  CastMessage m = std::move(queue_.front());
  queue_.pop_front();
  const bool wakeReader = readerWaiting_;
  lk.unlock();
  if (wakeReader) wake();
  return m;
}

// What the I/O thread alone holds between its steps.
struct Connection::IoState {
  FrameParser parser;
  std::optional<CastMessage> held;  // waits for room in the queue; reading stops meanwhile
  // Frames go out packed together up to one TLS record's worth: a flood of small answers written one by
  // one costs a record and a system call each, and fills the device's buffers with tiny segments.
  struct Chunk {
    std::string bytes;
    size_t frames = 0;
  };
  static constexpr size_t kChunkBytes = 16384;
  std::deque<Chunk> writing;
  size_t written = 0;  // of writing.front()
  char buf[16384];
  std::string endReason;
  bool stalled = false;
  // Reading pauses when the write queue fills and resumes once it has drained to half. The link is dropped
  // once reading has been paused for 10 s in all since the device last took a queue's worth of bytes: one
  // that stopped reading still takes a little now and then (the kernel makes room in its buffers and the
  // window probes find it), enough to let reading resume for a moment, never enough to keep it going.
  bool paused = false;
  Clock::time_point pausedAt{};
  Clock::duration pausedBefore{};  // paused time before pausedAt, since the count last started
  size_t takenSinceCount = 0;
  // Set by the read and write steps for the wait that follows them.
  bool wantPollOut = false;
  bool more = false;

  void enqueue(std::string frame) {
    // Never onto the chunk a write has begun: a retried write must see the same bytes.
    const bool begun = writing.size() == 1 && written > 0;
    if (!writing.empty() && !begun && writing.back().bytes.size() + frame.size() <= kChunkBytes) {
      writing.back().bytes += frame;
      ++writing.back().frames;
    } else {
      writing.push_back({std::move(frame), 1});
    }
  }
};

bool Connection::readingPaused(IoState& st) {
  std::lock_guard lk(mu_);
  if (!st.paused && writeQueueFullLocked()) {
    st.paused = true;
    st.pausedAt = clock_.now();
  } else if (st.paused && pendingFrames_ <= kWriteQueueFrames / 2 && pendingBytes_ <= kWriteQueueBytes / 2) {
    st.paused = false;
    st.pausedBefore += clock_.now() - st.pausedAt;
  }
  return st.paused;
}

bool Connection::takeFrames(IoState& st) {
  // Stops while the write queue is full, since each ping taken would add an answer to it.
  while (!st.held && !readingPaused(st)) {
    auto body = st.parser.next();
    if (!body) break;
    auto in = decodeMessage(*body);
    if (!in) continue;
    if (in->type == "PING") {
      std::string err;
      std::string pong =
          encodeFrame(in->msg.destination_id(), in->msg.source_id(), in->msg.namespace_(), R"({"type":"PONG"})", err);
      if (!pong.empty()) {
        std::lock_guard lk(mu_);
        ++pendingFrames_;
        pendingBytes_ += pong.size();
        st.enqueue(std::move(pong));
      }
      continue;
    }
    st.held = std::move(in->msg);
  }
  if (st.parser.failed()) {
    st.endReason = "frame of " + std::to_string(st.parser.badLength()) + " bytes exceeds " +
                   std::to_string(kMaxFrameBytes) + ": closing";
    return false;
  }
  return true;
}

bool Connection::takeSends(IoState& st) {
  std::lock_guard lk(mu_);
  if (closing_) return false;
  if (st.held && queue_.size() < kQueueCapacity) {
    queue_.push_back(std::move(*st.held));
    st.held.reset();
    cv_.notify_all();
  }
  while (!out_.empty()) {
    st.enqueue(std::move(out_.front()));
    out_.pop_front();
  }
  return true;
}

bool Connection::readAvailable(IoState& st) {
  // Until the TLS layer has nothing more, a message waits for room, or answers cannot be queued.
  while (!st.held && !readingPaused(st)) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, st.buf, sizeof st.buf);
    if (n > 0) {
      st.parser.push(st.buf, size_t(n));
      if (!takeFrames(st)) return false;
      continue;
    }
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_WANT_WRITE) {
      st.wantPollOut = true;
      break;
    }
    st.endReason = e == SSL_ERROR_ZERO_RETURN ? "closed by the device" : tlsError("read");
    return false;
  }
  return true;
}

void Connection::handOverHeld(IoState& st) {
  // Before writing, so a waiting client is not kept behind a slow write.
  std::lock_guard lk(mu_);
  if (st.held && queue_.size() < kQueueCapacity) {
    queue_.push_back(std::move(*st.held));
    st.held.reset();
    cv_.notify_all();
    st.more = true;  // reading can go on at once
  }
  readerWaiting_ = st.held.has_value();
}

bool Connection::writePending(IoState& st) {
  while (!st.writing.empty()) {
    const std::string& f = st.writing.front().bytes;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl_, f.data() + st.written, int(f.size() - st.written));
    if (n > 0) {
      st.written += size_t(n);
      st.takenSinceCount += size_t(n);
      if (st.takenSinceCount >= kWriteQueueBytes) {
        // The device is reading: the count starts again from here.
        st.takenSinceCount = 0;
        st.pausedBefore = {};
        if (st.paused) st.pausedAt = clock_.now();
      }
      if (st.written == f.size()) {
        {
          std::lock_guard lk(mu_);
          pendingFrames_ -= st.writing.front().frames;
          pendingBytes_ -= f.size();
        }
        st.writing.pop_front();
        st.written = 0;
        st.more = st.more || !st.held;  // room for answers again: the reader may go on
      }
      continue;
    }
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_WRITE) {
      st.wantPollOut = true;
      break;
    }
    if (e == SSL_ERROR_WANT_READ) break;
    st.endReason = tlsError("write");
    return false;
  }
  return true;
}

bool Connection::waitForWork(IoState& st) {
  readingPaused(st);
  // Only while paused does the count move, so only then can the limit come.
  const Clock::time_point stallAt = st.pausedAt + (kWriteStallLimit - st.pausedBefore);
  if (st.paused && clock_.now() >= stallAt) {
    st.endReason =
        "the device has left what we send unread for " + std::to_string(kWriteStallLimit.count()) + " s: closing";
    st.stalled = true;
    return false;
  }
  if (st.more && !st.paused) return true;
  // While a message waits for room, or answers cannot be queued, the socket is watched for writing only:
  // a hang-up or unread input would wake poll for ever.
  const bool reading = !st.held && !st.paused;
  const bool watchSocket = reading || st.wantPollOut;
  pollfd fds[2] = {{watchSocket ? fd_ : -1, short((reading ? POLLIN : 0) | (st.wantPollOut ? POLLOUT : 0)), 0},
                   {wakeFd_, POLLIN, 0}};
  int timeoutMs = -1;
  if (st.paused) {
    const auto wait = std::min(clock_.slice(stallAt), stallAt - clock_.now());
    timeoutMs = std::max(1, int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }
  if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
    st.endReason = std::string("poll: ") + std::strerror(errno);
    return false;
  }
  if (fds[1].revents) {
    uint64_t v;
    [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &v, sizeof v);
  }
  return true;
}

void Connection::endLink(IoState& st) {
  bool closing;
  {
    std::lock_guard lk(mu_);
    ioEnded_ = true;
    readerWaiting_ = false;
    out_.clear();
    pendingFrames_ = 0;
    pendingBytes_ = 0;
    closing = closing_;
    if (!closing && st.stalled) {
      // Unwritten bytes would hold a FIN back behind them; a reset ends the link on the device's side too.
      const linger abortive{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (!closing) {
    // The link is over either way; make sure the device sees it end too (a misbehaving one included).
    if (!st.stalled) ::shutdown(fd_, SHUT_RDWR);
    if (!st.endReason.empty()) log_("[cast] connection ended: " + st.endReason);
  }
}

void Connection::ioLoop() {
  IoState st;
  for (;;) {
    st.wantPollOut = false;
    st.more = false;
    if (!takeSends(st) || !takeFrames(st) || !readAvailable(st)) break;
    handOverHeld(st);
    if (!writePending(st) || !waitForWork(st)) break;
  }
  endLink(st);
}

void Connection::close() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
    connected_ = false;
  }
  // After closing_ is set start() publishes nothing more, so these fields are ours to read (fd_ under the
  // lock until the I/O thread is joined: a stalled link closes it there).
  wake();
  {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (io_.joinable()) io_.join();
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  {
    std::lock_guard lk(mu_);
    queueClosed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

}  // namespace sidecar::castv2
