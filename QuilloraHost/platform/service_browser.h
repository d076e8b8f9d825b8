#pragma once
// Browsing the local network for DNS-SD services of a few types, each instance looked up to its TXT record,
// address and port before it is reported: one whose lookup never succeeded is not reported at all. Callers
// get the complete current set of a type on every change, never the individual changes: a set is simpler
// to reconcile and repeats are harmless.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace platform {

// One service instance as it is on the network now. The backend merges the copies of one name seen on
// several interfaces or address families into one entry.
struct FoundService {
  QString name;
  // As advertised: keys in their own case, values as bytes, in record order.
  QList<QPair<QByteArray, QByteArray>> txt;
  // Every address its copies resolved to, IPv4 before IPv6: literals, never with a zone suffix (or a host
  // name when the daemon gave no address).
  QStringList hosts;
  quint16 port = 0;  // of the first address
  // Why the latest lookup failed, for the log: the record, addresses and port are then those the last
  // successful lookup found. Empty while a lookup of any copy stands successful.
  QString lookupError;

  bool operator==(const FoundService&) const = default;
};

class ServiceBrowser {
 public:
  // Main queue: the type as it was asked for, and every instance of it found so far.
  using Results = std::function<void(const QString& type, const QList<FoundService>& services)>;
  // Stops browsing; nothing is reported after destruction. Never waits for the daemon or the bus.
  virtual ~ServiceBrowser() = default;
};

}  // namespace platform
