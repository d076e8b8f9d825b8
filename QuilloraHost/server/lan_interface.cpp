#include "server/lan_interface.h"

#include <QStringList>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LANInterface {

namespace {
// Any address outside the local network picks the default route; a documentation address never leaves it
// here anyway, because connecting a datagram socket sends nothing.
constexpr const char* kRouteProbe = "192.0.2.1";
}  // namespace

std::optional<QString> primaryRouteIP() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9);
  ::inet_pton(AF_INET, kRouteProbe, &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
  ::close(fd);
  return QString::fromLatin1(buf);
}

bool isExcludedAddress(const QString& address) {
  if (address.startsWith(QLatin1String("169.254."))) return true;
  const QStringList parts = address.split('.', Qt::SkipEmptyParts);
  if (parts.size() != 4 || parts[0] != QLatin1String("100")) return false;
  bool ok = false;
  const int n = parts[1].toInt(&ok, 10);
  return ok && n >= 64 && n <= 127;
}

bool isExcludedInterface(const QString& name) {
  static const char* const prefixes[] = {"lo", "tun", "tap", "wg", "ppp", "docker", "veth", "virbr", "utun",
                                         "ipsec", "awdl", "llw", "tailscale", "zt"};
  for (const char* p : prefixes) {
    if (name.startsWith(QLatin1String(p))) return true;
  }
  return false;
}

bool isPreferredInterface(const QString& name) {
  return name.startsWith(QLatin1String("en")) || name.startsWith(QLatin1String("eth")) ||
         name.startsWith(QLatin1String("wl"));
}

std::optional<QString> chooseLAN(const QList<Entry>& entries) {
  std::optional<QString> first;
  for (const Entry& e : entries) {
    if (!e.up || e.loopback || e.ipv4.isEmpty()) continue;
    if (isExcludedInterface(e.name) || isExcludedAddress(e.ipv4)) continue;
    if (isPreferredInterface(e.name)) return e.ipv4;
    if (!first) first = e.ipv4;
  }
  return first;
}

QList<Entry> readInterfaces() {
  QList<Entry> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    Entry e;
    e.name = QString::fromUtf8(it->ifa_name);
    e.up = it->ifa_flags & IFF_UP;
    e.loopback = it->ifa_flags & IFF_LOOPBACK;
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
      char host[1025] = {};
      if (::getnameinfo(it->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
        e.ipv4 = QString::fromLatin1(host);
      }
    }
    out << e;
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<QString> enumerateLAN() { return chooseLAN(readInterfaces()); }

}  // namespace LANInterface
