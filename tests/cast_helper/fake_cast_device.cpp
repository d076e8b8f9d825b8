/*
 * Plays a Cast receiver over TLS: it accepts connections, decodes length-prefixed protobuf
 * messages, answers as its script says and keeps what it received for the test. One thread
 * accepts, and a thread per connection runs a non-blocking loop of reading, handling, writing and
 * polling. Calls from the test queue frames or set flags under mu_, then write to the connection's
 * eventfd so that its loop notices. handle() records a message, updates the shared application and
 * volume state and queues the reply. listen() must succeed before clients can connect; the
 * destructor wakes and joins the threads.
 */
#include "fake_cast_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "castv2/cast_message.pb.h"

namespace fakecast {

using sidecar::castv2::CastMessage;

// Empty when the payload is not an object or its "type" is missing or not a string, so callers can
// compare the result without checking first.
std::string Message::type() const {
  if (!json.is_object()) return {};
  const auto it = json.find("type");
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shared by conns_ and the connection's own thread. After the acceptor has filled it in, fd and
// ssl belong to that thread alone; other threads go through the fields under mu_ and wakeFd.
struct FakeCastDevice::Conn {
  int id = 0;
  int fd = -1;
  int wakeFd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  std::deque<std::string> out;  // under the device's mu_
  bool closeRequested = false;  // under mu_
  bool closed = false;          // under mu_
  bool deaf = false;            // under mu_: reads nothing more
  bool flood = false;           // under mu_: writes pings as fast as the link takes them
};

namespace {

// A self-signed certificate for a fresh P-256 key, the way a Cast device presents one.
bool makeCertificate(EVP_PKEY*& key, X509*& cert) {
  // On success the caller owns both the key and the certificate and has to free them.
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  if (!key || !cert) return false;
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day ahead, so a slightly different clock does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake-cast-device"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  // X509_sign returns the signature's size, or 0 when it fails.
  return X509_sign(cert, key, EVP_sha256()) > 0;
}

std::string hexFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  std::string out;
  // Room for a colon, two digits and the terminator. The 32 bytes of a SHA-256 digest give 95
  // characters: 64 digits and 31 colons.
  char hex[4];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    out += hex;
  }
  return out;
}

// Adds one to the eventfd's counter. The descriptor stays readable until drained, so a wake sent
// before the thread reaches poll() is not lost.
void wakeFd(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// One read takes the whole counter and sets it back to zero, so several wakes become one round of
// the loop.
void drainFd(int fd) {
  uint64_t v;
  [[maybe_unused]] const ssize_t n = ::read(fd, &v, sizeof v);
}

}  // namespace

FakeCastDevice::FakeCastDevice(Script script) : script_(std::move(script)) {
  // A client that goes away mid-write must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  appId_ = script_.runningAppId;
  if (!appId_.empty()) {
    sessionId_ = script_.runningSessionId;
    transportId_ = "other-transport";
  }
  // An unknown volume is stored as 0, and volumeKnown_ keeps it out of the status replies.
  volumeKnown_ = script_.volume.has_value();
  volume_ = script_.volume.value_or(0);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FakeCastDevice::~FakeCastDevice() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The copy is complete: the acceptor checks stopping_ under this same lock before it adds a
    // connection. The joins below happen without the lock, because the threads need it to finish.
    conns = conns_;
    for (auto& c : conns) c->closeRequested = true;
  }
  wakeFd(wakeFd_);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : conns) {
    wakeFd(c->wakeFd);
    if (c->thread.joinable()) c->thread.join();
    ::close(c->wakeFd);  // only now: a closed descriptor's number could already belong to someone else
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(wakeFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Returns false with the reason in err, if err is given. Port 0 lets the system choose a free
// port, which port_ then holds.
bool FakeCastDevice::listen(const std::string& host, uint16_t port, std::string* err) {
  const auto fail = [&](const std::string& why) {
    if (err) *err = why;
    return false;
  };
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (!makeCertificate(key, cert)) return fail("certificate");
  fingerprint_ = hexFingerprint(cert);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const bool ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context keeps its own references to the certificate and key, so the local ones can go
  // whether or not the setup worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return fail("tls context");
  ctx_ = ctx;

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A television's socket buffers are small; left to loopback's autotuning, a device that stops reading
  // would first take in megabytes. Set on the listener, so every connection has it from its start.
  const int receiveBuffer = 128 * 1024;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Takes numeric IPv4 addresses; a name such as "localhost" fails here.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return fail("bad address " + host);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 16) != 0)
    return fail(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, because the new thread reads listenFd_ and later ctx_ without a lock.
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void FakeCastDevice::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, 2, -1);
    // Held from the check of stopping_ until the connection is registered with its thread. The
    // listener is non-blocking, so accept4 cannot stall while other threads wait for the lock.
    std::lock_guard lk(mu_);
    if (stopping_) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    // Numbers start at 1 in order of acceptance. Closed connections stay in conns_, so no number
    // is given twice.
    c->id = int(conns_.size()) + 1;
    c->fd = fd;
    c->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    conns_.push_back(c);
    c->thread = std::thread([this, c] { serve(c); });
    cv_.notify_all();
  }
}

void FakeCastDevice::serve(std::shared_ptr<Conn> c) {
  bool completeTls;
  {
    std::lock_guard lk(mu_);
    // Read once per connection: a later setScript() changes this for new connections, not for this
    // one.
    completeTls = script_.completeTls;
  }
  const auto requested = [&] {
    std::lock_guard lk(mu_);
    return c->closeRequested;
  };
  // Sets closed after the descriptor is gone, so waitClosed() cannot report too early. wakeFd
  // stays open for the destructor, since other threads may still write to it.
  const auto finish = [&] {
    if (c->ssl) SSL_free(c->ssl);
    c->ssl = nullptr;
    ::close(c->fd);
    {
      std::lock_guard lk(mu_);
      c->closed = true;
    }
    cv_.notify_all();
  };
  char buf[16384];
  // Swallows and counts the client's bytes without answering, so its handshake hangs until it
  // gives up or a close is requested.
  if (!completeTls) {
    while (!requested()) {
      pollfd fds[2] = {{c->fd, POLLIN, 0}, {c->wakeFd, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) drainFd(c->wakeFd);
      const ssize_t n = ::read(c->fd, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) {
        std::lock_guard lk(mu_);
        stalledBytes_ += size_t(n);
        cv_.notify_all();
      }
    }
    finish();
    return;
  }
  c->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(c->ssl, c->fd);
  SSL_set_accept_state(c->ssl);
  // Partial writes let the loop cut sent bytes off the front of writing. The second mode lets a
  // retry pass a different buffer address, which OpenSSL would otherwise refuse.
  SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::string in;
  std::string writing;  // the frame being written
  bool handshaken = false;
  for (;;) {
    // Checked before this round's writes, so frames still queued at this point are dropped.
    if (requested()) break;
    bool wantOut = false, broken = false;
    if (!handshaken) {
      // SSL_get_error also looks at the thread's error queue; a stale entry would make a harmless
      // result look like a failure.
      ERR_clear_error();
      const int r = SSL_accept(c->ssl);
      if (r == 1) {
        handshaken = true;
      } else {
        const int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_WRITE) {
          wantOut = true;
        } else if (e != SSL_ERROR_WANT_READ) {
          break;
        }
      }
    }
    bool deaf = false, flood = false;
    {
      std::lock_guard lk(mu_);
      deaf = c->deaf;
      flood = c->flood;
    }
    if (handshaken && !deaf) {
      // Reads until OpenSSL has nothing more. Decrypted bytes may wait inside it where poll()
      // cannot see them, so stopping early could leave a message lying there.
      for (;;) {
        ERR_clear_error();
        const int n = SSL_read(c->ssl, buf, sizeof buf);
        if (n > 0) {
          in.append(buf, size_t(n));
          continue;
        }
        const int e = SSL_get_error(c->ssl, n);
        if (e == SSL_ERROR_WANT_WRITE) wantOut = true;
        // The peer's orderly close counts as broken too, but the frames already read are still
        // handled below before the loop ends.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) broken = true;
        break;
      }
      // Whole frames, in order; a frame's length is 4 bytes big-endian.
      while (in.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        const size_t len = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | size_t(p[3]);
        // An incomplete frame waits for more bytes. A header of 00 00 01 02 means 258 bytes of
        // body, so the frame is whole at 262.
        if (in.size() < 4 + len) break;
        CastMessage cm;
        Message m;
        m.connection = c->id;
        if (cm.ParseFromArray(in.data() + 4, int(len))) {
          m.ns = cm.namespace_();
          m.source = cm.source_id();
          m.destination = cm.destination_id();
          m.binary = cm.payload_type() == CastMessage::BINARY;
          m.payload = cm.payload_utf8();
          m.json = nlohmann::json::parse(m.payload, nullptr, false);
          // With null here type() is empty, so the message is recorded and passed to the hook but
          // gets no reply.
          if (m.json.is_discarded()) m.json = nullptr;
        } else {
          // The body is still removed by its stated length, so the frames after it stay in step.
          m.ns = "<unparsable>";
        }
        in.erase(0, 4 + len);
        handle(*c, m);
      }
    }
    if (handshaken) {
      for (;;) {
        if (writing.empty() && flood) {
          // Built once: the flood should be as fast as the link, not as fast as this loop serialises.
          static const std::string pings = [] {
            const std::string ping = frame(kNsHeartbeat, "receiver-0", "sender-0", R"({"type":"PING"})");
            std::string out;
            while (out.size() + ping.size() <= 16384) out += ping;
            return out;
          }();
          // Holds whole frames and is sent to its end even after the flood is switched off, so the
          // stream never breaks inside a ping. Queued frames wait while the flood goes on.
          writing = pings;
        }
        if (writing.empty()) {
          std::lock_guard lk(mu_);
          if (c->out.empty()) break;
          // Taken out under the lock but written without it, so a slow client does not block the
          // other users of mu_.
          writing = std::move(c->out.front());
          c->out.pop_front();
        }
        ERR_clear_error();
        const int n = SSL_write(c->ssl, writing.data(), int(writing.size()));
        if (n > 0) {
          writing.erase(0, size_t(n));
          continue;
        }
        const int e = SSL_get_error(c->ssl, n);
        if (e == SSL_ERROR_WANT_WRITE) {
          wantOut = true;
        } else if (e != SSL_ERROR_WANT_READ) {
          broken = true;
        }
        break;
      }
    }
    if (broken) break;
    // A deaf connection does not ask for input, so the kernel's buffers fill and the client's
    // writes stall. POLLOUT is asked for just when a write was blocked; otherwise poll() would
    // return at once each time.
    pollfd fds[2] = {{c->fd, short((deaf ? 0 : POLLIN) | (wantOut ? POLLOUT : 0)), 0}, {c->wakeFd, POLLIN, 0}};
    ::poll(fds, 2, -1);
    // Drained before the flags are read again at the top of the loop. A wake that comes in between
    // leaves the counter set and ends the next poll.
    if (fds[1].revents) drainFd(c->wakeFd);
    // poll() reports a hangup even when not asked for it, which is how a deaf connection learns
    // that its client is gone. If input is still readable, it is read first.
    if (fds[0].revents & (POLLHUP | POLLERR) && !(fds[0].revents & POLLIN)) break;
  }
  finish();
}

void FakeCastDevice::queue(Conn& c, std::string bytes) {
  // Caller holds mu_.
  if (c.closed || c.closeRequested) return;
  c.out.push_back(std::move(bytes));
  wakeFd(c.wakeFd);
}

std::string FakeCastDevice::frameBody(const std::string& body) {
  // The length goes in front, highest byte first: a body of 300 bytes gets 00 00 01 2C.
  const auto n = uint32_t(body.size());
  std::string f{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return f + body;
}

namespace {
CastMessage header(const std::string& ns, const std::string& source, const std::string& destination,
                   CastMessage::PayloadType type) {
  CastMessage m;
  m.set_protocol_version(CastMessage::CASTV2_1_0);
  m.set_source_id(source);
  m.set_destination_id(destination);
  m.set_namespace_(ns);
  m.set_payload_type(type);
  return m;
}
}  // namespace

std::string FakeCastDevice::frame(const std::string& ns, const std::string& source, const std::string& destination,
                                  const std::string& payload) {
  CastMessage m = header(ns, source, destination, CastMessage::STRING);
  m.set_payload_utf8(payload);
  return frameBody(m.SerializeAsString());
}

// The caller holds mu_. The list of applications is present even when empty, while an unknown
// volume, an empty transport id and a request id of 0 are left out.
nlohmann::json FakeCastDevice::receiverStatusLocked(int64_t requestId) const {
  nlohmann::json status = nlohmann::json::object();
  if (volumeKnown_) status["volume"] = {{"level", volume_}, {"muted", false}};
  nlohmann::json apps = nlohmann::json::array();
  if (!appId_.empty()) {
    nlohmann::json a = {{"appId", appId_}, {"displayName", appId_}, {"sessionId", sessionId_}, {"statusText", "Ready"}};
    if (!transportId_.empty()) a["transportId"] = transportId_;
    apps.push_back(a);
  }
  status["applications"] = apps;
  nlohmann::json j = {{"type", "RECEIVER_STATUS"}, {"status", status}};
  if (requestId) j["requestId"] = requestId;
  return j;
}

namespace {
// The member, or null when the value is not an object or has no such key.
nlohmann::json member(const nlohmann::json& j, const char* key) {
  // Null for whatever is missing, so calls can be nested to reach an inner value without a check
  // at each level.
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nlohmann::json() : *it;
}

std::string textMember(const nlohmann::json& j, const char* key) {
  const nlohmann::json v = member(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
}  // namespace

void FakeCastDevice::handle(Conn& c, const Message& m) {
  std::function<void(const Message&)> hook;
  {
    std::lock_guard lk(mu_);
    // Recorded before any reply is queued, so a client that has its answer can count on the
    // request being in received().
    received_.push_back(m);
    cv_.notify_all();
    const std::string type = m.type();
    const nlohmann::json ridValue = member(m.json, "requestId");
    // A missing or non-integer id becomes 0.
    const int64_t rid = ridValue.is_number_integer() ? ridValue.get<int64_t>() : 0;
    const auto reply = [&](const std::string& ns, const std::string& src, const nlohmann::json& p) {
      queue(c, frame(ns, src, m.source, p.dump()));
    };
    if (m.ns == kNsHeartbeat && type == "PING") {
      reply(kNsHeartbeat, m.destination, {{"type", "PONG"}});
    } else if (m.ns == kNsReceiver && type == "LAUNCH") {
      const std::string app = textMember(m.json, "appId");
      // With refuseFirst at 2 and launch set to Launch, two requests are refused and the third
      // starts the application. A launch setting that is neither Refuse nor Launch gets no answer
      // at all.
      if (script_.refuseFirst > 0 || script_.launch == LaunchReply::Refuse) {
        if (script_.refuseFirst > 0) --script_.refuseFirst;
        reply(kNsReceiver, "receiver-0", {{"type", "LAUNCH_ERROR"}, {"requestId", rid}, {"reason", "NOT_FOUND"}});
      } else if (script_.launch == LaunchReply::Launch) {
        ++launches_;
        appId_ = app;
        // The first launch gives "session-1" and the next "session-2"; setScript() does not reset
        // the counter.
        sessionId_ = "session-" + std::to_string(launches_);
        transportId_ = script_.transportId ? "transport-" + std::to_string(launches_) : "";
        reply(kNsReceiver, "receiver-0", receiverStatusLocked(rid));
      }
    } else if (m.ns == kNsReceiver && type == "GET_STATUS") {
      if (script_.answerGetStatus) reply(kNsReceiver, "receiver-0", receiverStatusLocked(rid));
    } else if (m.ns == kNsReceiver && type == "STOP") {
      // Like a real receiver: a STOP without a session id ends whatever is running.
      const nlohmann::json sid = member(m.json, "sessionId");
      // An id of another session changes nothing, and the reply then still lists the running
      // application.
      if (sid.is_null() || (sid.is_string() && sid == sessionId_)) {
        appId_.clear();
        sessionId_.clear();
        transportId_.clear();
      }
      reply(kNsReceiver, "receiver-0", receiverStatusLocked(rid));
    } else if (m.ns == kNsReceiver && type == "SET_VOLUME") {
      // A level that is missing or not a number leaves the volume as it was, but the status is
      // sent all the same.
      if (const nlohmann::json level = member(member(m.json, "volume"), "level"); level.is_number()) {
        volume_ = level.get<double>();
        volumeKnown_ = true;
      }
      reply(kNsReceiver, "receiver-0", receiverStatusLocked(rid));
    } else if (m.ns == kNsMedia && (type == "LOAD" || type == "GET_STATUS")) {
      if (type == "LOAD" && script_.acceptLoad) {
        if (const nlohmann::json url = member(member(m.json, "media"), "contentId"); url.is_string())
          loadedUrl_ = url.get<std::string>();
      }
      if (type == "LOAD" && !script_.acceptLoad) {
        reply(kNsMedia, m.destination, {{"type", "LOAD_FAILED"}, {"requestId", rid}});
      } else {
        // Stays empty until a LOAD with a text contentId has been accepted.
        nlohmann::json st = nlohmann::json::array();
        if (!loadedUrl_.empty())
          st.push_back({{"mediaSessionId", 1}, {"playerState", "BUFFERING"}, {"media", {{"contentId", loadedUrl_}}}});
        reply(kNsMedia, m.destination, {{"type", "MEDIA_STATUS"}, {"requestId", rid}, {"status", st}});
      }
    }
    hook = hook_;
  }
  // Called without mu_, so the hook may call back into the device. It runs on the connection's
  // thread, so the reply queued above is not written until it returns.
  if (hook) hook(m);
}

// Replaces the rules and the volume but leaves the running application alone; runningAppId counts
// at construction only.
void FakeCastDevice::setScript(const Script& s) {
  std::lock_guard lk(mu_);
  script_ = s;
  volumeKnown_ = s.volume.has_value();
  volume_ = s.volume.value_or(0);
}

void FakeCastDevice::onMessage(std::function<void(const Message&)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

std::vector<Message> FakeCastDevice::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<Message> FakeCastDevice::received(const std::string& type) const {
  std::vector<Message> out;
  for (Message& m : received())
    if (m.type() == type) out.push_back(std::move(m));
  return out;
}

// The predicate runs with mu_ held and should look at nothing but the messages it is given. It is
// tested at once, so messages that came before the call count too.
bool FakeCastDevice::waitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return pred(received_); });
}

bool FakeCastDevice::waitForType(const std::string& type, size_t count, std::chrono::milliseconds limit) const {
  return waitFor(
      [&](const std::vector<Message>& ms) {
        size_t n = 0;
        for (const Message& m : ms) n += m.type() == type;
        return n >= count;
      },
      limit);
}

std::string FakeCastDevice::loadedUrl() const {
  std::lock_guard lk(mu_);
  return loadedUrl_;
}

// Counts closed connections as well.
int FakeCastDevice::connections() const {
  std::lock_guard lk(mu_);
  return int(conns_.size());
}

size_t FakeCastDevice::stalledBytes() const {
  std::lock_guard lk(mu_);
  return stalledBytes_;
}

bool FakeCastDevice::waitClosed(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // Looks at the newest connection at each check, so if another client connects meanwhile, the
  // wait moves on to that one.
  return cv_.wait_for(lk, limit, [&] { return !conns_.empty() && conns_.back()->closed; });
}

std::string FakeCastDevice::runningAppId() const {
  std::lock_guard lk(mu_);
  return appId_;
}

std::string FakeCastDevice::runningSessionId() const {
  std::lock_guard lk(mu_);
  return sessionId_;
}

std::string FakeCastDevice::transportId() const {
  std::lock_guard lk(mu_);
  return transportId_;
}

double FakeCastDevice::volume() const {
  std::lock_guard lk(mu_);
  return volume_;
}

// Sends nothing by itself; clients learn of the change from the next status.
void FakeCastDevice::setApplication(const std::string& appId, const std::string& sessionId,
                                    const std::string& transportId) {
  std::lock_guard lk(mu_);
  appId_ = appId;
  sessionId_ = sessionId;
  transportId_ = transportId;
}

void FakeCastDevice::sendRaw(std::string bytes) {
  std::lock_guard lk(mu_);
  // Goes to the newest connection exactly as given, so a test can send malformed frames. Without a
  // connection the bytes are dropped.
  if (!conns_.empty()) queue(*conns_.back(), std::move(bytes));
}

void FakeCastDevice::send(const std::string& ns, const std::string& source, const std::string& destination,
                          const nlohmann::json& payload) {
  sendRaw(frame(ns, source, destination, payload.dump()));
}

void FakeCastDevice::sendBinary(const std::string& ns, const std::string& source, const std::string& destination,
                                const std::string& bytes) {
  CastMessage m = header(ns, source, destination, CastMessage::BINARY);
  m.set_payload_binary(bytes);
  sendRaw(frameBody(m.SerializeAsString()));
}

void FakeCastDevice::sendPing() { send(kNsHeartbeat, "receiver-0", "sender-0", {{"type", "PING"}}); }

void FakeCastDevice::sendReceiverStatus(int64_t requestId) {
  std::string f;
  {
    std::lock_guard lk(mu_);
    // Built under the lock for a consistent state; the lock is released before sendRaw(), which
    // takes it itself.
    f = frame(kNsReceiver, "receiver-0", "sender-0", receiverStatusLocked(requestId).dump());
  }
  sendRaw(std::move(f));
}

void FakeCastDevice::sendCustom(const std::string& ns, const nlohmann::json& payload) {
  // The source is the running application's transport id, which is empty when there is none.
  send(ns, transportId(), "sender-0", payload);
}

void FakeCastDevice::stopReading(bool floodPings) {
  std::lock_guard lk(mu_);
  if (conns_.empty() || conns_.back()->closed) return;
  conns_.back()->deaf = true;
  conns_.back()->flood = floodPings;
  // Without the wake the thread could stay in a poll() that still asks for input.
  wakeFd(conns_.back()->wakeFd);
}

void FakeCastDevice::resumeReading() {
  std::lock_guard lk(mu_);
  if (conns_.empty() || conns_.back()->closed) return;
  conns_.back()->deaf = false;
  conns_.back()->flood = false;
  wakeFd(conns_.back()->wakeFd);
}

void FakeCastDevice::closeConnection() {
  std::lock_guard lk(mu_);
  if (conns_.empty() || conns_.back()->closed) return;
  // This is a request: the connection's own thread does the closing, and waitClosed() tells when
  // it is done.
  conns_.back()->closeRequested = true;
  wakeFd(conns_.back()->wakeFd);
}

}  // namespace fakecast
