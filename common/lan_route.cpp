#include "lan_route.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lan_route {

namespace {
// Any address outside the local network picks the default route; a documentation address, which never
// leaves this machine here anyway, since connecting a datagram socket sends nothing.
constexpr const char* kRouteProbe = "192.0.2.1";
}  // namespace

std::optional<std::string> primaryRouteIPv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9);
  ::inet_pton(AF_INET, kRouteProbe, &dst.sin_addr);
  std::optional<std::string> ip;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    ip = text;
  ::close(fd);
  return ip;
}

}  // namespace lan_route
