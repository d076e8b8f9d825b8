/*
 * Stores the published values and announces their changes. Every setter takes the same path: check
 * for the main queue, return if the value is equal, store, emit. Storing comes before emitting
 * because a directly connected slot runs inside the emit and reads the value back through the
 * getter.
 */
#include "server/host_state.h"

#include "base/queue_check.h"

void HostState::setListening(bool v) {
  QUILLORA_ON_MAIN();
  if (listening_ == v) return;
  listening_ = v;
  emit listeningChanged();
}

void HostState::setListenPort(const std::optional<quint16>& v) {
  QUILLORA_ON_MAIN();
  // The optionals are compared, not the flattened port, so going from unset to 0 would emit
  // although listenPortOrZero() gives 0 for both.
  if (listenPort_ == v) return;
  listenPort_ = v;
  emit listenPortChanged();
}

void HostState::setClientName(const std::optional<QString>& v) {
  QUILLORA_ON_MAIN();
  if (clientName_ == v) return;
  clientName_ = v;
  emit clientNameChanged();
}

void HostState::setAccessibilityTrusted(bool v) {
  QUILLORA_ON_MAIN();
  if (accessibilityTrusted_ == v) return;
  accessibilityTrusted_ = v;
  emit accessibilityTrustedChanged();
}

void HostState::setScreenRecordingTrusted(bool v) {
  QUILLORA_ON_MAIN();
  if (screenRecordingTrusted_ == v) return;
  screenRecordingTrusted_ = v;
  emit screenRecordingTrustedChanged();
}

void HostState::setAccessibilityGranted(bool v) {
  QUILLORA_ON_MAIN();
  if (accessibilityGranted_ == v) return;
  accessibilityGranted_ = v;
  emit accessibilityGrantedChanged();
}

void HostState::setScreenGranted(bool v) {
  QUILLORA_ON_MAIN();
  if (screenGranted_ == v) return;
  screenGranted_ = v;
  emit screenGrantedChanged();
}

void HostState::setSoundGranted(bool v) {
  QUILLORA_ON_MAIN();
  if (soundGranted_ == v) return;
  soundGranted_ = v;
  emit soundGrantedChanged();
}

void HostState::setProximityArmed(bool v) {
  QUILLORA_ON_MAIN();
  if (proximityArmed_ == v) return;
  proximityArmed_ = v;
  emit proximityArmedChanged();
}

void HostState::setProximityPhase(const std::optional<ProximityPhase>& v) {
  QUILLORA_ON_MAIN();
  // Clearing a phase that is already empty emits nothing, so disarming twice is quiet.
  if (proximityPhase_ == v) return;
  proximityPhase_ = v;
  emit proximityPhaseChanged();
}

void HostState::setCastTargetName(const std::optional<QString>& v) {
  QUILLORA_ON_MAIN();
  if (castTargetName_ == v) return;
  castTargetName_ = v;
  emit castTargetNameChanged();
}

void HostState::setLegacyPhoneName(const std::optional<QString>& v) {
  QUILLORA_ON_MAIN();
  if (legacyPhoneName_ == v) return;
  legacyPhoneName_ = v;
  emit legacyPhoneNameChanged();
}

void HostState::setLastEvent(const QString& text) {
  QUILLORA_ON_MAIN();
  // The same text twice in a row gives one signal, so observers cannot use it to count events.
  if (lastEvent_ == text) return;
  lastEvent_ = text;
  emit lastEventChanged();
}
