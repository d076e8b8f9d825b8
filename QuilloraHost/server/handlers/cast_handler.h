#pragma once
// cast.*: casting this screen to a TV. The home of the cast subsystem in the server: receiver discovery for
// the phone that scans, reachability probes, starting and stopping a session, its PIN and volume, the
// WebRTC signalling relayed from the phone (cast.sig), and who owns a running session: the phone that
// started it, or the next phone whose session opens; a session whose owner is gone stops after a grace.
// It is the owner the cast kinds report up through (CastOwner).
#include <QString>
#include <memory>
#include <optional>

#include "base/scheduler.h"
#include "base/weak_handle.h"
#include "cast/browser/browser_cast.h"
#include "cast/direct/direct_cast.h"
#include "cast/discovery/cast_discovery.h"
#include "cast/session/cast_owner.h"
#include "cast/session/cast_session.h"
#include "server/handlers/message_handler.h"

class HostState;
class Injector;
class PhoneChannel;
namespace platform {
class Desktop;
}

class CastHandler : public MessageHandler, private CastOwner {
 public:
  static constexpr double kOwnerGraceSeconds = 90.0;

  // What the cast subsystem needs of the desktop and the network; left empty, each is the live one.
  struct Deps {
    // The direct cast's media stages and display.
    DirectCast::Parts direct;
  };

  // `computerName`: this computer's name as it advertises itself, so its own receiver stays off the list.
  CastHandler(PhoneChannel& phone, HostState& state, Injector& injector, platform::Desktop& desktop,
              const QString& computerName, Deps deps = {});
  ~CastHandler() override;
  static constexpr Kind kKinds[] = {Kind::castScanSub, Kind::castScanUnsub, Kind::castReach,   Kind::castStart,
                                    Kind::castStop,    Kind::castPin,       Kind::castQuality, Kind::castVolume,
                                    Kind::castDisplay, Kind::castSig};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;
  // The scan belongs to the phone that asked for it.
  void reset() override;

  // A phone's session opened: it takes over a running cast and hears where it stands.
  void sessionOpened();
  // The live phone (a connection whose session was open) left: a running cast waits a grace period for a
  // phone to open a session, then stops. Only an open session counts as a phone connected when it ends.
  void connectionLost();

  // Answers the phone itself.
  void startCast(const QString& rid, const QString& targetId, const QString& targetType,
                 const std::optional<QString>& addr, const std::optional<int64_t>& port, bool audio,
                 const QString& quality, bool force);

  CastSession& session() { return session_; }
  CastDiscovery& discovery() { return discovery_; }
  BrowserCast& browser() { return *browser_; }
  DirectCast& direct() { return *direct_; }

  // Whether a phone's signalling may reach the sidecar: it names the running cast and carries that
  // cast's token, and is an answer or a candidate. No token, or an empty one, admits nothing.
  static bool acceptsSig(const InputEvent::CastSig& m, const std::optional<QString>& sid,
                         const std::optional<QString>& token);

 private:
  // CastOwner, for the cast kinds.
  ConnectionId liveConnection() const override;
  void send(const QJsonObject& message, ConnectionId to) override;
  ConnectionId castOwner() const override { return sessionOwner_; }
  void setCastOwner(ConnectionId connection) override { sessionOwner_ = connection; }
  void setLastEvent(const QString& text) override;
  QString computerName() const override { return computerName_; }
  bool refreshScreenRecording() override;
  std::optional<QString> lanAddress() const override;

  void onSig(const InputEvent::CastSig& m);
  void armOwnerGrace();

  PhoneChannel& phone_;
  HostState& state_;
  platform::Desktop& desktop_;
  const QString computerName_;
  CastDiscovery discovery_;
  CastSession session_;
  std::unique_ptr<BrowserCast> browser_;
  std::unique_ptr<DirectCast> direct_;
  base::Timer ownerGrace_;
  quint64 scanSubscriber_ = 0;
  quint64 sessionOwner_ = 0;
  base::WeakAnchor<CastHandler> anchor_{this};
};
