#pragma once
// Plain HTTP/1.1 exchanges with the segment server from a chosen loopback source address, so a test can be
// the device and another machine's peer at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace httpfrom {

// A TCP connection to 127.0.0.1:port from the given source address; -1 when it cannot be made.
inline int connectFrom(const char* source, int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Everything the peer sends until it closes the connection or limitMs passes; closed tells which came.
inline std::string readToEnd(int s, bool& closed, int limitMs = 3000) {
  std::string got;
  closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(chunk, size_t(n));
  }
  return got;
}

// One request with Connection: close from source; the whole answer (empty when none came).
inline std::string fetch(const char* source, int port, const std::string& path) {
  const int s = connectFrom(source, port);
  if (s < 0) return {};
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(s);
    return {};
  }
  bool closed = false;
  std::string got = readToEnd(s, closed);
  ::close(s);
  return got;
}

}  // namespace httpfrom
