#pragma once
// This computer's IPv4 source address on the route it would take out of the local network: the address
// other devices on the LAN most likely reach it by. Asks the routing table only: a datagram socket is
// connected, which sends nothing. Shared by the host and the sidecar's HLS fallback; no Qt.
#include <optional>
#include <string>

namespace lan_route {

// Dotted decimal, or none when there is no such route.
std::optional<std::string> primaryRouteIPv4();

}  // namespace lan_route
