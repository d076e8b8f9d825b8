#pragma once
// The list of TVs the phone may cast to: Cast devices and AirPlay receivers found on the local network,
// minus what cannot show video and this computer's own receiver. A receiver that leaves stays listed as
// stale for a short while, so a list refresh on the phone does not make a TV blink out and back.
//
// The platform browser reports each type's complete result set, already looked up to TXT record, address
// and port; this class only reconciles sets into targets. Everything runs on the main queue.
// A target's address follows the receiver's current one; a failed lookup keeps the last one known.
#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/scheduler.h"
#include "base/weak_handle.h"
#include "platform/service_browser.h"

class CastDiscovery {
 public:
  using BrowserFactory = std::function<std::unique_ptr<platform::ServiceBrowser>(
      const QStringList& types, platform::ServiceBrowser::Results onResults)>;

  struct Target {
    QString key;  // kind, "|", service name
    QString id;   // what the phone sends back to start a cast
    QString name;
    QString type;  // "cast" or "airplay"
    std::optional<QString> deviceId, model, addr;
    std::optional<int> port;
    bool present = false;
    base::Instant lastSeen{};
  };

  // `localName` is the name under which this computer's own AirPlay receiver would appear ("" for none).
  CastDiscovery(BrowserFactory browser, QString localName);
  ~CastDiscovery();
  CastDiscovery(const CastDiscovery&) = delete;
  CastDiscovery& operator=(const CastDiscovery&) = delete;

  void start();
  // Forgets nothing: the targets stay, not present, until a sweep after the next start removes them.
  void stop();
  bool isRunning() const { return running_; }
  // The receivers to list: the items of "cast.targets", sorted by name, then kind.
  QJsonArray snapshot() const;
  // The first target with this id, present or not.
  std::optional<Target> target(const QString& id) const;
  // Called on the main queue with the new list after each change worth telling the phone about.
  std::function<void(const QJsonArray&)> onChange;

  static inline const QStringList kServiceTypes{QStringLiteral("_googlecast._tcp"), QStringLiteral("_airplay._tcp")};
  // False for Cast speaker groups and for devices whose capability bits lack video.
  static bool isVideoCastTarget(const QString& serviceName, const std::map<QString, QString>& txt);

 private:
  void ingest(const QString& serviceType, const QList<platform::FoundService>& services);
  void sweep();
  void emitChange();
  bool isOwnReceiver(const QString& serviceName) const;

  BrowserFactory makeBrowser_;
  QString localName_;
  bool running_ = false;
  std::unique_ptr<platform::ServiceBrowser> browser_;
  std::map<QString, Target> targets_;
  // Keys whose failed lookup was logged, so a receiver that keeps failing is logged once.
  std::map<QString, QString> loggedFailures_;
  base::Timer sweepTimer_;
  base::WeakAnchor<CastDiscovery> anchor_{this};
};
