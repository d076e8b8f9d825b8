#pragma once
// The IPv4 address of this computer on the local network, for pages that other devices must open.
#include <QList>
#include <QString>
#include <optional>

namespace LANInterface {

struct Entry {
  QString name;  // interface name
  bool up = false;
  bool loopback = false;
  QString ipv4;  // dotted decimal, empty when the entry is not IPv4
};

// The local address of the route the system would use to the internet (nothing is sent).
std::optional<QString> primaryRouteIP();
// Link-local 169.254/16 and shared-address 100.64/10 are never offered to other devices.
bool isExcludedAddress(const QString& address);
// Tunnels, VPNs, containers and virtual bridges of the host: their addresses reach nobody on the LAN.
bool isExcludedInterface(const QString& name);
// Wired and wireless interfaces are preferred over anything else usable (bridges, for instance).
bool isPreferredInterface(const QString& name);
// The best address among the entries, in their order.
std::optional<QString> chooseLAN(const QList<Entry>& entries);
// The machine's own interface list (getifaddrs).
QList<Entry> readInterfaces();
std::optional<QString> enumerateLAN();

}  // namespace LANInterface
