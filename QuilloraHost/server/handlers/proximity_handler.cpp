/*
 * Starts and stops the proximity monitor and turns its callbacks into published state, log lines
 * and messages. Arming stores the live connection in armer_, and onState keeps sending to that one
 * until the next arm or disarm.
 */
#include "server/handlers/proximity_handler.h"

#include "protocol/host_log.h"
#include "server/host_state.h"
#include "server/phone_channel.h"

ProximityHandler::ProximityHandler(PhoneChannel& phone, HostState& state, platform::Desktop& desktop)
    : phone_(phone), state_(state), proximity_(desktop) {
  // The weak handle turns a callback that arrives after the handler is gone into a no-op.
  proximity_.onState = [w = anchor_.handle()](ProximityPhase phase, std::optional<int> rssi) {
    if (ProximityHandler* s = w.get()) s->onState(phase, rssi);
  };
}

void ProximityHandler::handle(const InputEvent& ev) {
  if (ev.kind() == InputEvent::Case::proxArm) {
    arm(ev.as<InputEvent::ProxArm>());
  } else {
    disarm();
  }
}

void ProximityHandler::arm(const InputEvent::ProxArm& m) {
  HostLog::write(QStringLiteral("proximity armed"));
  state_.setProximityArmed(true);
  armer_ = phone_.liveConnection();
  proximity_.start(m.token, ProximityConfig{static_cast<int>(m.near), static_cast<double>(m.grace), 8, 0.4, 5.0});
}

void ProximityHandler::disarm() {
  HostLog::write(QStringLiteral("proximity disarmed"));
  // Cleared before stop(), so a state the monitor still delivers is dropped by the check in
  // onState.
  state_.setProximityArmed(false);
  armer_ = 0;
  state_.setProximityPhase(std::nullopt);
  lastLoggedPhase_.reset();
  proximity_.stop();
}

void ProximityHandler::onState(ProximityPhase phase, std::optional<int> rssi) {
  if (!state_.proximityArmed()) return;
  state_.setProximityPhase(phase);
  const QString name = proximityPhaseName(phase);
  // Only the log and last event wait for a new phase; the message below goes out for repeats too,
  // with a fresh rssi when there is one.
  if (lastLoggedPhase_ != phase) {
    lastLoggedPhase_ = phase;
    HostLog::write(QStringLiteral("proximity ") + name);
    state_.setLastEvent(QStringLiteral("proximity ") + name);
  }
  if (!armer_) return;
  QJsonObject msg{{"t", "prox"}, {"state", name}};
  if (rssi) msg.insert(QStringLiteral("rssi"), *rssi);
  phone_.send(msg, armer_);
}
