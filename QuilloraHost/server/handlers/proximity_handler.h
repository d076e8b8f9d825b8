#pragma once
// prox.arm / prox.disarm: the walk-away lock follows the phone's Bluetooth signal; each phase change is
// published and reported to the phone that armed it.
#include <optional>

#include "base/weak_handle.h"
#include "desktop/proximity.h"
#include "server/handlers/message_handler.h"

class HostState;
namespace platform {
class Desktop;
}
class PhoneChannel;

class ProximityHandler : public MessageHandler {
 public:
  ProximityHandler(PhoneChannel& phone, HostState& state, platform::Desktop& desktop);
  static constexpr Kind kKinds[] = {Kind::proxArm, Kind::proxDisarm};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;
  ProximityMonitor& monitor() { return proximity_; }

 private:
  void arm(const InputEvent::ProxArm& m);
  void disarm();
  void onState(ProximityPhase phase, std::optional<int> rssi);

  PhoneChannel& phone_;
  HostState& state_;
  ProximityMonitor proximity_;
  std::optional<ProximityPhase> lastLoggedPhase_;
  quint64 armer_ = 0;
  base::WeakAnchor<ProximityHandler> anchor_{this};
};
