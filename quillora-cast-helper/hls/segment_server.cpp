/*
 * Serves the packager's playlist and segments over HTTP to a single admitted address, under a path
 * that starts with a random token. listen() opens the socket and starts the accept loop, which
 * gives an accepted connection its own thread; that thread parses requests, skips their bodies and
 * answers from the packager. The connection list and the admitted address are shared under mu.
 * admit() must name the device before anyone is served. close() only signals the loop, which then
 * shuts the connections and joins their threads; wait() returns when that is done.
 */
#include "hls/segment_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace sidecar::hls {

namespace {

constexpr size_t kTokenBytes = 16;
constexpr size_t kTokenChars = 22;  // URL-safe base64 of 16 bytes, unpadded
// Bounds the bytes gathered while the blank line that ends a request head has not yet arrived.
constexpr size_t kMaxHead = 8192;
// A larger request body is not read; the request is answered and the connection ends.
constexpr size_t kMaxDiscardedBody = 64 * 1024;
constexpr int kIdleSeconds = 5;  // between the requests of a kept-alive connection
constexpr int kSendSeconds = 10;
constexpr size_t kRefusalsLogged = 64;  // addresses whose first refusal is logged; a scan says no more

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasToken(std::string_view list, std::string_view want) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // On the last item comma is npos, so substr takes the rest of the list; "keep-alive, Upgrade"
    // is tried as "keep-alive", then as "Upgrade".
    if (iequals(trim(list.substr(0, comma)), want)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> drawToken() {
  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  // For 16 bytes this is 4 * 6 + 1 = 25: 24 characters of base64 and the terminating zero.
  unsigned char b64[4 * ((kTokenBytes + 2) / 3) + 1];
  EVP_EncodeBlock(b64, raw, sizeof raw);
  // Taking 22 of the 24 characters drops the two '=' of padding.
  std::string t(reinterpret_cast<const char*>(b64), kTokenChars);
  for (char& c : t) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // The token can be derived from these bytes, so they are not left on the stack.
  OPENSSL_cleanse(raw, sizeof raw);
  return t;
}

std::string numericIPv4(const sockaddr_in& a) {
  char s[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, s, sizeof s);
  return s;
}

// The listener is IPv4, so an IPv4-mapped device address is admitted as its IPv4 form.
std::string normalised(const std::string& address) {
  // Parsing and printing again gives the same spelling that numericIPv4 gives a peer, because
  // acceptLoop compares the two as strings.
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    char s[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, s, sizeof s);
    return s;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char s[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], s, sizeof s);
    return s;
  }
  // Other text is kept as it is; a plain IPv6 address then matches no peer of the IPv4 listener.
  return address;
}

bool sendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // Without MSG_NOSIGNAL a peer that has closed its end would raise SIGPIPE, which by default
    // ends the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // This is also the way out when the send timeout set in serveConnection expires.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Closes with a reset: a refused peer leaves no connection state behind on this side.
void refuse(int fd) {
  // Lingering switched on with a time of zero is what turns the close into a reset.
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

// Expects the head with its closing blank line. Anything malformed gives nullopt, upon which
// serveConnection closes without a reply. "GET /a/b?x=1 HTTP/1.1" yields the method GET and the
// path /a/b.
std::optional<RequestHead> parseRequestHead(std::string_view head) {
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted, so a target cannot contain one.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || method.size() > 16) return std::nullopt;
  for (const char c : method) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  if (target.empty() || target.front() != '/') return std::nullopt;
  RequestHead r;
  r.method = method;
  r.path = target.substr(0, target.find_first_of("?#"));
  // HTTP/1.0 closes unless told otherwise and HTTP/1.1 stays open; a Connection header below can
  // change either.
  r.close = version == "HTTP/1.0";
  for (size_t at = eol + 2; at < head.size();) {
    eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view h = head.substr(at, eol - at);
    at = eol + 2;
    if (h.empty()) break;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = h.substr(0, colon);
    const std::string_view value = trim(h.substr(colon + 1));
    if (iequals(name, "connection")) {
      if (hasToken(value, "close")) r.close = true;
      if (hasToken(value, "keep-alive")) r.close = false;
    } else if (iequals(name, "content-length")) {
      // Fifteen digits stay below 10^15, so the sum cannot overflow a 64-bit size_t.
      if (value.empty() || value.size() > 15) return std::nullopt;
      size_t n = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + size_t(c - '0');
      }
      r.contentLength = n;
    } else if (iequals(name, "transfer-encoding")) {
      r.chunked = true;  // any coding: the body cannot be skipped by length, so the connection ends
    }
  }
  return r;
}

struct SegmentServer::Impl {
  explicit Impl(Packager& p) : packager(p) {}
  struct Conn {
    // Closing and setting -1 happen under one lock, so a value of 0 or more seen under mu is still
    // this connection's own descriptor.
    int fd = -1;  // under mu; -1 once its task has closed it
    // Set as the task's last act under mu; reapLocked joins only tasks that have set it.
    bool done = false;
    std::thread task;
  };

  void acceptLoop();
  void serveConnection(Conn& c, const std::string& peer);
  // False when the connection must end.
  bool answer(int fd, const RequestHead& req, const std::string& peer);
  void reapLocked();

  Packager& packager;
  std::string token;
  std::string prefix;  // "/<token>/"
  int listenFd = -1;
  // An eventfd that stays open until the destructor, since the loop polls it for as long as it
  // runs.
  int wakeFd = -1;
  std::thread loop;
  std::set<std::string> refusalsLogged;  // the loop's alone

  mutable std::mutex mu;
  // Empty until admit() is called, and an empty address matches no peer.
  std::string admitted;
  bool closing = false;
  // A list, because the tasks hold references to their Conn: neither adding, erasing others nor
  // moving the list relocates an element.
  std::list<Conn> conns;
};

// The caller holds mu. Joining a task that is not done would deadlock here, as it needs mu to
// finish. The join must precede the erase, because destroying a joinable std::thread terminates
// the process.
void SegmentServer::Impl::reapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->task.join();  // it has only its last instructions left
    it = conns.erase(it);
  }
}

void SegmentServer::Impl::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the listener, so a stop wins over connections that are still waiting.
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the pending connection stays queued, so do not spin on it.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::poll(nullptr, 0, 100);
      continue;
    }
    const std::string peer = a.sin_family == AF_INET ? numericIPv4(a) : std::string();
    std::unique_lock lk(mu);
    // Finished connections are removed before the count below, so they do not use up the limit.
    reapLocked();
    const bool isDevice = !peer.empty() && peer == admitted;
    if (closing || !isDevice || conns.size() >= size_t(kMaxConnections)) {
      // The reset and the log line need no shared state, so mu is released first.
      lk.unlock();
      refuse(fd);
      // insert() reports true only for a new address, so repeated tries from one peer log a single
      // line.
      if (!isDevice && refusalsLogged.size() < kRefusalsLogged && refusalsLogged.insert(peer).second)
        std::fprintf(stderr, "[hls] refused a connection from %s: not the Cast device\n", peer.c_str());
      continue;
    }
    // The element is in the list before its thread starts, and mu stays held until c.task is
    // assigned; the task cannot mark itself done earlier.
    Conn& c = conns.emplace_back();
    c.fd = fd;
    c.task =
        std::thread([this, &c, peer = peer + ":" + std::to_string(ntohs(a.sin_port))] { serveConnection(c, peer); });
  }
  // Closed at once, not when the server is destroyed: a peer that connects after the stop is refused by the
  // system rather than left in the backlog waiting for an answer that never comes.
  ::close(listenFd);
  listenFd = -1;
  std::unique_lock lk(mu);
  closing = true;
  for (Conn& c : conns) {
    // Wakes a task blocked in recv or send, which then closes the descriptor itself.
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  // The tasks need mu to finish, so they are moved out and joined with the lock released; their
  // references stay valid across the move.
  std::list<Conn> left = std::move(conns);
  lk.unlock();
  for (Conn& c : left) c.task.join();
}

void SegmentServer::Impl::serveConnection(Conn& c, const std::string& peer) {
  const int fd = c.fd;  // set before this task started, changed only by it
  // When a wait exceeds its limit, recv or send fails and the connection ends, so a silent peer
  // does not hold a thread forever.
  const timeval idle{kIdleSeconds, 0};
  const timeval sendLimit{kSendSeconds, 0};
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  // Head and body go out in separate writes; without this a kept-alive fetch can stall on the peer's
  // delayed acknowledgement.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Carries bytes over between requests: whatever arrived after one head or body is the start of
  // the next.
  std::string buf;
  char chunk[4096];
  auto more = [&] {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // The size is tested before reading more, so a head still incomplete past 8192 bytes ends
      // the connection unanswered.
      if (buf.size() > kMaxHead || !more()) goto done;
    }
    const auto req = parseRequestHead(std::string_view(buf).substr(0, end + 4));
    buf.erase(0, end + 4);
    if (!req) break;
    // When the body cannot or should not be skipped, the request is still answered, but the
    // connection closes afterwards, since the next head could not be found.
    bool keep = !req->close && !req->chunked && req->contentLength <= kMaxDiscardedBody;
    if (keep) {
      // With a length of 10 and 4 bytes buffered, this reads until 10 are there, then drops them
      // so that buf begins at the next request.
      while (buf.size() < req->contentLength) {
        if (!more()) goto done;
      }
      buf.erase(0, req->contentLength);
    }
    if (!answer(fd, *req, peer) || !keep) break;
  }
done:
  // Closing under mu keeps acceptLoop from shutting down a descriptor number that the system has
  // already given to something else.
  std::lock_guard lk(mu);
  ::close(fd);
  c.fd = -1;
  c.done = true;
}

bool SegmentServer::Impl::answer(int fd, const RequestHead& req, const std::string& peer) {
  // The token is compared without stopping at the first difference, so timing tells nothing of it.
  std::string_view name;
  const std::string_view path = req.path;
  // The length tests come first so that the comparison stays within both strings. A match needs at
  // least 25 characters: slash, 22 of token, slash at index 23, and one of name.
  const bool withToken = token.size() == kTokenChars && path.size() > kTokenChars + 2 && path[0] == '/' &&
                         path[kTokenChars + 1] == '/' && CRYPTO_memcmp(path.data() + 1, token.data(), kTokenChars) == 0;
  // The prefix is 24 characters long, so what remains is the bare file name.
  if (withToken) name = path.substr(prefix.size());
  if (withToken) {
    std::fprintf(stderr, "[hls] %s %.*s from %s\n", req.method.c_str(), int(name.size()), name.data(), peer.c_str());
  } else {
    std::fprintf(stderr, "[hls] %s without the token from %s\n", req.method.c_str(), peer.c_str());
  }

  // The answer unless a name matches below; a wrong token leaves name empty and gets the same 404
  // as an unknown file.
  std::string status = "404 Not Found";
  std::string type = "text/plain; charset=utf-8";
  std::string extra;
  std::string text = "404 page not found\n";
  std::shared_ptr<const SegmentBytes> seg;
  if (name == "live.m3u8") {
    status = "200 OK";
    type = "application/vnd.apple.mpegurl";
    extra = "Cache-Control: no-cache\r\n";
    text = packager.playlist();
  } else if (name.size() > 6 && name.starts_with("seg") && name.ends_with(".ts")) {
    if (auto s = packager.segment(std::string(name))) {
      status = "200 OK";
      type = "video/mp2t";
      text.clear();
      // Holding the pointer keeps the bytes alive while they are sent, even if the packager drops
      // the segment meanwhile.
      seg = s->data;
    }
  }
  const size_t length = seg ? seg->size() : text.size();
  // The device's player fetches from its own origin; the header is harmless now that nobody else is served.
  const std::string head = "HTTP/1.1 " + status + "\r\nAccess-Control-Allow-Origin: *\r\n" + extra +
                           "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
                           (req.close ? "Connection: close\r\n" : "") + "\r\n";
  if (!sendAll(fd, head.data(), head.size())) return false;
  // HEAD gets the same headers, including the length of the body it does not receive.
  if (req.method == "HEAD") return true;
  if (seg) return seg->visit(0, seg->size(), [fd](const uint8_t* p, size_t n) { return sendAll(fd, p, n); });
  return sendAll(fd, text.data(), text.size());
}

SegmentServer::SegmentServer(Packager& packager) : impl_(std::make_unique<Impl>(packager)) {}

SegmentServer::~SegmentServer() {
  // The order matters: close() wakes the loop, wait() joins it, and only then may the descriptor
  // it polls be closed.
  close();
  wait();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

// Returns the port, or -1 with the reason in err. The members are set only once the fallible
// system calls have succeeded, so those failures leave the server as it was.
int SegmentServer::listen(const std::string& host, std::string& err) {
  const std::string failure = "listen tcp " + host + ": ";
  const auto token = drawToken();
  if (!token) {
    err = failure + "no random token";
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    err = failure + "not an IPv4 address";
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = failure + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the system picks a free one; getsockname reads it back for
  // the return value.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    err = failure + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    err = failure + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  impl_->token = *token;
  impl_->prefix = "/" + *token + "/";
  impl_->listenFd = fd;
  impl_->wakeFd = wake;
  // Started last, because the loop and its tasks read the token, prefix and descriptors without a
  // lock.
  impl_->loop = std::thread([this] { impl_->acceptLoop(); });
  return ntohs(a.sin_port);
}

void SegmentServer::admit(const std::string& address) {
  // The loop compares peers against this under the same lock. A later call replaces the address
  // but does not end connections already accepted.
  std::lock_guard lk(impl_->mu);
  impl_->admitted = normalised(address);
}

// Meaningful only after listen() has succeeded, since the prefix is empty until then.
std::string SegmentServer::playlistPath() const { return impl_->prefix + "live.m3u8"; }

void SegmentServer::close() {
  // Nothing to signal when listen() has not succeeded.
  if (impl_->wakeFd < 0) return;
  const uint64_t one = 1;
  // The loop never reads the counter, so the wake-up stays pending and is seen even if written
  // before the loop first polls.
  [[maybe_unused]] const ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
}

void SegmentServer::wait() {
  // The loop joins the connection tasks before it ends, so this covers them too. Without an
  // earlier close() it would normally block; a second call finds nothing to join.
  if (impl_->loop.joinable()) impl_->loop.join();
}

}  // namespace sidecar::hls
