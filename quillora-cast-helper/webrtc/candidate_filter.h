#pragma once
// Which local addresses the peer connection may offer. A cast never leaves the LAN, so only private IPv4
// addresses become candidates: loopback, link-local, shared carrier space, public addresses and IPv6
// would either not reach the receiver or tell it more about this machine than it needs.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

// 4-byte IPv4 or 16-byte IPv4-mapped addresses in 10/8, 172.16/12 and 192.168/16; anything else is refused.
bool isPrivateLANv4(std::span<const uint8_t> address);
// The same for an address in text form (dotted IPv4 or IPv6); text that is no address is refused.
bool isPrivateLANv4(std::string_view address);

// The connection address of an ICE candidate line ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ ..."), with or without an "a=" in front; empty when it has none.
std::string candidateAddress(std::string_view candidate);

// This machine's interface addresses that pass the filter, each once, in interface order.
std::vector<std::string> privateLanAddresses();

}  // namespace sidecar
