/*
 * Checks how the host chooses the IPv4 address of its local network. Two table tests give fixed
 * input to the address filter and to the choice among interfaces, so their results do not depend
 * on the machine. The last test reads the real interfaces and therefore claims only what holds on
 * any host with a loopback address.
 */
#include "server/lan_interface.h"

#include <gtest/gtest.h>

using LANInterface::Entry;

TEST(LANInterface, ExcludedAddresses) {
  const struct {
    const char* addr;
    bool excluded;
  } cases[] = {
      {"169.254.3.4", true}, {"100.64.0.1", true},      {"100.127.255.254", true},
      {"100.63.1.1", false}, {"100.128.0.1", false},    {"192.168.1.20", false},
      {"10.0.0.5", false},   {"not an address", false}, {"100.64", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LANInterface::isExcludedAddress(c.addr), c.excluded) << c.addr;
}

TEST(LANInterface, ChoosesTheLanAddressOverTunnelsBridgesAndLinkLocal) {
  // Builds an entry that is not loopback, which is why the loopback row below spells out its
  // Entry.
  auto e = [](const char* name, const char* ip, bool up = true) { return Entry{name, up, false, ip}; };
  const struct {
    const char* what;
    QList<Entry> entries;
    std::optional<QString> want;
  } cases[] = {
      {"VPN tunnel with a shared address, Wi-Fi behind it",
       {e("tun0", "100.72.1.9"), e("wg0", "10.8.0.2"), e("wlp2s0", "192.168.1.20")},
       "192.168.1.20"},
      {"only link-local", {e("eth0", "169.254.7.7")}, std::nullopt},
      {"a bridge first, Ethernet later: Ethernet wins",
       {e("br0", "10.1.1.1"), e("enp3s0", "192.168.0.4")},
       "192.168.0.4"},
      {"only a bridge", {e("br0", "10.1.1.1")}, "10.1.1.1"},
      {"containers and VMs skipped",
       {e("docker0", "172.17.0.1"), e("veth12", "172.17.0.2"), e("virbr0", "192.168.122.1")},
       std::nullopt},
      {"down interfaces and non-IPv4 entries skipped",
       {e("eth0", "192.168.5.5", false), e("eth1", ""), e("eth2", "10.0.0.9")},
       "10.0.0.9"},
      {"loopback never", {Entry{"lo", true, true, "127.0.0.1"}}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LANInterface::chooseLAN(c.entries), c.want) << c.what;
}

TEST(LANInterface, TheMachinesOwnListNeverOffersLoopback) {
  const QList<Entry> list = LANInterface::readInterfaces();
  bool sawLoopback = false;
  for (const Entry& en : list) sawLoopback = sawLoopback || (en.loopback && en.ipv4 == QLatin1String("127.0.0.1"));
  EXPECT_TRUE(sawLoopback);
  const auto chosen = LANInterface::enumerateLAN();
  // A machine without a usable network has no choice to offer, and that passes too.
  if (chosen) {
    EXPECT_NE(*chosen, QStringLiteral("127.0.0.1"));
  }
}
