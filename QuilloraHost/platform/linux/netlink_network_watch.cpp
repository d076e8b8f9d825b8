// Interface changes from rtnetlink (links and IPv4/IPv6 addresses); the summary itself is read afresh
// from getifaddrs each time, so a burst of kernel messages gives one consistent picture.
#include <QStringList>
#include <memory>

#include "platform/network_watch.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/descriptor_watch.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
// Goes by the name's prefix alone: wlp2s0 is wifi, enp3s0 and eth0 are wiredEthernet, wwan0 is
// cellular, docker0 is other.
QString interfaceType(const QString& name) {
  if (name.startsWith(QLatin1String("wl"))) return QStringLiteral("wifi");
  if (name.startsWith(QLatin1String("en")) || name.startsWith(QLatin1String("eth")))
    return QStringLiteral("wiredEthernet");
  if (name.startsWith(QLatin1String("ww"))) return QStringLiteral("cellular");
  return QStringLiteral("other");
}
}  // namespace

NetworkSummary currentNetworkSummary() {
  NetworkSummary s;
  QStringList names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      // getifaddrs may list an interface with a null address, which must be skipped before its
      // family is read.
      if (!it->ifa_addr || !it->ifa_name) continue;
      const int fam = it->ifa_addr->sa_family;
      // Link-layer entries are passed over, so an interface without an IP address does not count.
      if (fam != AF_INET && fam != AF_INET6) continue;
      if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING) || (it->ifa_flags & IFF_LOOPBACK)) continue;
      const QString name = QString::fromUtf8(it->ifa_name);
      // There is one entry per address: an interface with both IPv4 and IPv6 comes up at least
      // twice but is named once, in order of first appearance.
      if (!names.contains(name)) names << name;
    }
    ::freeifaddrs(list);
  }
  // A failed getifaddrs also ends here with no names and reads as unsatisfied.
  s.satisfied = !names.isEmpty();
  QStringList parts;
  for (const QString& n : names) parts << n + '(' + interfaceType(n) + ')';
  // For example "satisfied wlp2s0(wifi),enp3s0(wiredEthernet)", or "unsatisfied no interfaces".
  s.text = (s.satisfied ? QStringLiteral("satisfied ") : QStringLiteral("unsatisfied ")) +
           (parts.isEmpty() ? QStringLiteral("no interfaces") : parts.join(','));
  return s;
}

namespace {

class NetlinkWatch final : public NetworkWatch {
 public:
  explicit NetlinkWatch(QString label) : label_(std::move(label)) {}
  ~NetlinkWatch() override {
    // The watch goes before the socket because run waits on and reads sock_; closed first, the
    // descriptor number could be reused under it.
    watch_.reset();
    if (sock_ >= 0) ::close(sock_);
  }

  void start(std::function<void(const NetworkSummary&)> onUpdate) override {
    if (watch_) return;
    // Non-blocking, so that draining in run ends when the queue is empty instead of hanging in
    // recv, where the watch's stop would not be noticed.
    sock_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (sock_ >= 0) {
      sockaddr_nl addr{};
      addr.nl_family = AF_NETLINK;
      addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
      // Binding is what joins the multicast groups. If it fails, sock_ goes back to -1 and run
      // takes the same path as without a socket.
      if (::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(sock_);
        sock_ = -1;
      }
    }
    // Made last, so run finds sock_ already settled.
    watch_ = std::make_unique<DescriptorWatch>(label_.toStdString(),
                                               [this, cb = std::move(onUpdate)](DescriptorWatch& w) { run(w, cb); });
  }

 private:
  // Without a socket the watch reports once and waits for its end.
  void run(DescriptorWatch& watch, const std::function<void(const NetworkSummary&)>& cb) {
    // The first report comes after the bind: a change made while it is being read is already
    // queued on the socket and brings another report.
    cb(currentNetworkSummary());
    // The messages are never parsed, only counted as news, so one cut off at this size does no
    // harm.
    char buf[16384];
    // An error (a receive buffer that overflowed) is read like news: the summary is read afresh anyway.
    while (watch.wait(sock_) != DescriptorWatch::Woken::stopping) {
      bool changed = false;
      while (::recv(sock_, buf, sizeof buf, 0) > 0) changed = true;
      // One report per drained batch: five address messages already queued give a single callback.
      if (changed) cb(currentNetworkSummary());
    }
  }

  QString label_;
  int sock_ = -1;
  std::unique_ptr<DescriptorWatch> watch_;
};

}  // namespace

std::unique_ptr<NetworkWatch> makeNetworkWatch(const QString& label) { return std::make_unique<NetlinkWatch>(label); }

}  // namespace platform
