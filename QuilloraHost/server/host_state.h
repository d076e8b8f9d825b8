/*
 * Keeps the host's current status in private fields, each with a getter, a setter and a change
 * signal. Values that may be unset have two getters: one returns the optional, the other flattens
 * it for the property, where unset reads as 0 or an empty string. Writers call a setter, the
 * signal fires on a change, and a bound view reads the property again.
 */
#pragma once
// What the host publishes about itself, in one observable object: the app shell binds to these properties,
// and the server's parts (link, dispatcher, handlers, permissions) write them. Main queue only.
#include <QObject>
#include <QString>
#include <optional>

#include "desktop/proximity.h"

// The properties have no WRITE accessor, so a binding can read them but not set them. A new one
// needs its field, getter, setter and signal, with the signal named in NOTIFY, or bound views
// would not update.
class HostState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool listening READ listening NOTIFY listeningChanged)
  Q_PROPERTY(int listenPort READ listenPortOrZero NOTIFY listenPortChanged)
  Q_PROPERTY(QString clientName READ clientNameText NOTIFY clientNameChanged)
  Q_PROPERTY(bool accessibilityTrusted READ accessibilityTrusted NOTIFY accessibilityTrustedChanged)
  Q_PROPERTY(bool screenRecordingTrusted READ screenRecordingTrusted NOTIFY screenRecordingTrustedChanged)
  Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityGrantedChanged)
  Q_PROPERTY(bool screenGranted READ screenGranted NOTIFY screenGrantedChanged)
  Q_PROPERTY(bool soundGranted READ soundGranted NOTIFY soundGrantedChanged)
  Q_PROPERTY(QString lastEvent READ lastEvent NOTIFY lastEventChanged)
  Q_PROPERTY(bool proximityArmed READ proximityArmed NOTIFY proximityArmedChanged)
  Q_PROPERTY(QString proximityPhase READ proximityPhaseText NOTIFY proximityPhaseChanged)
  Q_PROPERTY(QString castTargetName READ castTargetNameText NOTIFY castTargetNameChanged)
  Q_PROPERTY(QString legacyPhoneName READ legacyPhoneNameText NOTIFY legacyPhoneNameChanged)

 public:
  bool listening() const { return listening_; }
  const std::optional<quint16>& listenPort() const { return listenPort_; }
  // 0 stands for no port; every quint16 value fits in an int, so nothing is cut off.
  int listenPortOrZero() const { return listenPort_.value_or(0); }
  const std::optional<QString>& clientName() const { return clientName_; }
  QString clientNameText() const { return clientName_.value_or(QString()); }
  bool accessibilityTrusted() const { return accessibilityTrusted_; }
  // The screen-view stream's refresh hook returns this value right after a permission refresh.
  bool screenRecordingTrusted() const { return screenRecordingTrusted_; }
  // Stored apart from accessibilityTrusted(): setting one does not change the other.
  bool accessibilityGranted() const { return accessibilityGranted_; }
  bool screenGranted() const { return screenGranted_; }
  // The sound server can be reached and its output recorded (the phone's computer audio).
  bool soundGranted() const { return soundGranted_; }
  const QString& lastEvent() const { return lastEvent_; }
  bool proximityArmed() const { return proximityArmed_; }
  const std::optional<ProximityPhase>& proximityPhase() const { return proximityPhase_; }
  // Uses the same proximityPhaseName() text as the "prox" message to the phone, so the two agree.
  QString proximityPhaseText() const { return proximityPhase_ ? proximityPhaseName(*proximityPhase_) : QString(); }
  const std::optional<QString>& castTargetName() const { return castTargetName_; }
  QString castTargetNameText() const { return castTargetName_.value_or(QString()); }
  const std::optional<QString>& legacyPhoneName() const { return legacyPhoneName_; }
  QString legacyPhoneNameText() const { return legacyPhoneName_.value_or(QString()); }

  // Each setter emits its change signal only when the value changes.
  void setListening(bool v);
  void setListenPort(const std::optional<quint16>& v);
  void setClientName(const std::optional<QString>& v);
  void setAccessibilityTrusted(bool v);
  void setScreenRecordingTrusted(bool v);
  void setAccessibilityGranted(bool v);
  void setScreenGranted(bool v);
  void setSoundGranted(bool v);
  void setLastEvent(const QString& text);
  // More than a display value: ProximityHandler reads the flag back and ignores monitor states
  // while it is false.
  void setProximityArmed(bool v);
  // Pass nullopt to clear the phase, as disarming does; the property then reads as an empty
  // string.
  void setProximityPhase(const std::optional<ProximityPhase>& v);
  void setCastTargetName(const std::optional<QString>& v);
  // A hand-off to a newly proven phone clears this with nullopt.
  void setLegacyPhoneName(const std::optional<QString>& v);

  // Emits pairingBegan: the server announces, the app shell (which draws the code) observes.
  void announcePairingBegan() { emit pairingBegan(); }

 signals:
  // The signals carry no value; a receiver calls the getter, which already returns the new one.
  void listeningChanged();
  void listenPortChanged();
  void clientNameChanged();
  void accessibilityTrustedChanged();
  void screenRecordingTrustedChanged();
  void accessibilityGrantedChanged();
  void screenGrantedChanged();
  void soundGrantedChanged();
  void lastEventChanged();
  void proximityArmedChanged();
  void proximityPhaseChanged();
  void castTargetNameChanged();
  void legacyPhoneNameChanged();
  // A phone began pairing and a fresh code was minted (PairingCode::shared() already holds it).
  void pairingBegan();

 private:
  // These starting values are set without a signal, so an observer must read the properties once
  // when it connects.
  bool listening_ = false;
  std::optional<quint16> listenPort_;
  std::optional<QString> clientName_;
  bool accessibilityTrusted_ = false;
  bool screenRecordingTrusted_ = false;
  bool accessibilityGranted_ = false;
  bool screenGranted_ = false;
  bool soundGranted_ = false;
  // A dash rather than an empty string, so there is text to show before the first event.
  QString lastEvent_ = QStringLiteral("—");
  bool proximityArmed_ = false;
  // Can be empty while proximityArmed_ is true: arming sets only the flag, and the phase follows
  // with the monitor's first state.
  std::optional<ProximityPhase> proximityPhase_;
  std::optional<QString> castTargetName_;
  std::optional<QString> legacyPhoneName_;
};
