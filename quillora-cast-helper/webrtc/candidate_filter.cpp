/*
 * Decides which addresses count as private LAN IPv4, picks the address out of an ICE candidate
 * line, and lists this machine's own private addresses. Text is parsed to bytes first, so one
 * range check serves both text and interface addresses.
 */
#include "webrtc/candidate_filter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

namespace sidecar {

// Takes 4 bytes, or 16 when they are an IPv4-mapped IPv6 address, whose last 4 are then tested.
// For the 172 block the second byte decides: 172.31 passes, 172.32 does not.
bool isPrivateLANv4(std::span<const uint8_t> a) {
  std::span<const uint8_t> v4;
  if (a.size() == 4) {
    v4 = a;
  } else if (a.size() == 16 && std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
             a[10] == 0xff && a[11] == 0xff) {
    v4 = a.subspan(12);
  } else {
    return false;
  }
  return v4[0] == 10 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) || (v4[0] == 192 && v4[1] == 168);
}

bool isPrivateLANv4(std::string_view address) {
  const std::string text(address);
  std::array<uint8_t, 16> b{};
  if (::inet_pton(AF_INET, text.c_str(), b.data()) == 1) return isPrivateLANv4(std::span<const uint8_t>(b.data(), 4));
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) == 1) return isPrivateLANv4(std::span<const uint8_t>(b));
  return false;
}

// For "a=candidate:1 1 UDP 99 ADDR 5000" the prefix goes, four fields are skipped and ADDR is
// returned; too few fields give an empty string.
std::string candidateAddress(std::string_view c) {
  if (c.substr(0, 2) == "a=") c.remove_prefix(2);
  if (c.substr(0, 10) != "candidate:") return {};
  // Fields are separated by single blanks; the address is the fifth.
  for (int field = 0; field < 4; ++field) {
    const size_t sp = c.find(' ');
    if (sp == std::string_view::npos) return {};
    c.remove_prefix(sp + 1);
  }
  return std::string(c.substr(0, c.find(' ')));
}

std::vector<std::string> privateLanAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // The address is stored in network byte order, so bytes[0] is the first octet on any machine.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    if (!isPrivateLANv4(std::span<const uint8_t>(bytes, 4))) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace sidecar
