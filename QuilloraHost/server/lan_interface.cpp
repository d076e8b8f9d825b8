/*
 * Finds this computer's LAN address in two separate ways: from the system's primary route, or by
 * reading the interface list and choosing from it. The choice works only on the entries it is
 * given and makes no system calls, so it can be run on a hand-made list.
 */
#include "server/lan_interface.h"

#include <QStringList>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lan_route.h"

namespace LANInterface {

std::optional<QString> primaryRouteIP() {
  const std::optional<std::string> ip = lan_route::primaryRouteIPv4();
  return ip ? std::optional<QString>(QString::fromStdString(*ip)) : std::nullopt;
}

bool isExcludedAddress(const QString& address) {
  if (address.startsWith(QLatin1String("169.254."))) return true;
  const QStringList parts = address.split('.', Qt::SkipEmptyParts);
  // Anything that is not four parts starting with 100 is reported as not excluded; this does not
  // validate addresses.
  if (parts.size() != 4 || parts[0] != QLatin1String("100")) return false;
  bool ok = false;
  const int n = parts[1].toInt(&ok, 10);
  return ok && n >= 64 && n <= 127;
}

bool isExcludedInterface(const QString& name) {
  static const char* const prefixes[] = {"lo",    "tun",  "tap",   "wg",   "ppp", "docker",    "veth",
                                         "virbr", "utun", "ipsec", "awdl", "llw", "tailscale", "zt"};
  for (const char* p : prefixes) {
    // Matches by prefix, so "lo" covers lo0 and "tun" covers tun0.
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
    // A preferred interface wins at once, while any other usable one is only remembered: br0
    // followed by en0 gives en0, and br0 alone gives br0.
    if (isPreferredInterface(e.name)) return e.ipv4;
    if (!first) first = e.ipv4;
  }
  return first;
}

QList<Entry> readInterfaces() {
  QList<Entry> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and chooseLAN then returns nullopt.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    Entry e;
    e.name = QString::fromUtf8(it->ifa_name);
    e.up = it->ifa_flags & IFF_UP;
    e.loopback = it->ifa_flags & IFF_LOOPBACK;
    // ifa_addr may be null, and an interface can appear once per address; entries that are not
    // IPv4 keep an empty ipv4 and are skipped by chooseLAN.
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
