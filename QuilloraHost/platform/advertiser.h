#pragma once
// Advertising the host's service on the local network (DNS-SD). One advertisement per object; a name
// collision is resolved by the backend itself, by picking the next alternative name.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>

namespace platform {

class Advertiser {
 public:
  using TxtRecord = QList<QPair<QByteArray, QByteArray>>;
  virtual ~Advertiser() = default;
  // Publishes (or replaces) the service. Callable on the main queue only; returns at once.
  virtual void advertise(const QString& name, const QString& type, quint16 port, const TxtRecord& txt) = 0;
  // Removes the service, if published.
  virtual void withdraw() = 0;
  // The name actually registered (after collisions), empty until the daemon confirmed it. Main queue.
  virtual QString registeredName() const = 0;
  // Called on the main queue each time the service is confirmed under a name.
  std::function<void(const QString& name)> onRegistered;
};

}  // namespace platform
