#include "server/host_state.h"

void HostState::setListening(bool v) {
  if (listening_ == v) return;
  listening_ = v;
  emit listeningChanged();
}

void HostState::setListenPort(const std::optional<quint16>& v) {
  if (listenPort_ == v) return;
  listenPort_ = v;
  emit listenPortChanged();
}

void HostState::setClientName(const std::optional<QString>& v) {
  if (clientName_ == v) return;
  clientName_ = v;
  emit clientNameChanged();
}

void HostState::setAccessibilityTrusted(bool v) {
  if (accessibilityTrusted_ == v) return;
  accessibilityTrusted_ = v;
  emit accessibilityTrustedChanged();
}

void HostState::setScreenRecordingTrusted(bool v) {
  if (screenRecordingTrusted_ == v) return;
  screenRecordingTrusted_ = v;
  emit screenRecordingTrustedChanged();
}

void HostState::setAccessibilityGranted(bool v) {
  if (accessibilityGranted_ == v) return;
  accessibilityGranted_ = v;
  emit accessibilityGrantedChanged();
}

void HostState::setScreenGranted(bool v) {
  if (screenGranted_ == v) return;
  screenGranted_ = v;
  emit screenGrantedChanged();
}

void HostState::setSoundGranted(bool v) {
  if (soundGranted_ == v) return;
  soundGranted_ = v;
  emit soundGrantedChanged();
}

void HostState::setProximityArmed(bool v) {
  if (proximityArmed_ == v) return;
  proximityArmed_ = v;
  emit proximityArmedChanged();
}

void HostState::setProximityPhase(const std::optional<ProximityPhase>& v) {
  if (proximityPhase_ == v) return;
  proximityPhase_ = v;
  emit proximityPhaseChanged();
}

void HostState::setCastTargetName(const std::optional<QString>& v) {
  if (castTargetName_ == v) return;
  castTargetName_ = v;
  emit castTargetNameChanged();
}

void HostState::setLegacyPhoneName(const std::optional<QString>& v) {
  if (legacyPhoneName_ == v) return;
  legacyPhoneName_ = v;
  emit legacyPhoneNameChanged();
}

void HostState::setLastEvent(const QString& text) {
  if (lastEvent_ == text) return;
  lastEvent_ = text;
  emit lastEventChanged();
}
