/*
 * Locks the screen when a Bluetooth device that proved itself with a token goes out of range.
 * ProximityMonitor runs the link: scan, connect, read the token, then poll the signal strength; a
 * failed step or lost link leads back to scanning. Readings go to ProximityEvaluator, which
 * smooths them and moves between phases, and step() reports the result and locks when told to. The
 * evaluator outlives a single connection, so a grace period goes on while the link is down.
 */
#include "desktop/proximity.h"

#include <cmath>
#include <limits>

#include "base/queue_check.h"
#include "platform/desktop.h"
#include "protocol/host_log.h"

using platform::BluetoothCentral;

namespace {

// -77.5 becomes -78. The range is checked before the cast, because casting a double that does not
// fit an int is undefined.
std::optional<int> rounded(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const double r = std::round(*v);  // halves away from zero
  if (r < std::numeric_limits<int>::min() || r > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(r);
}

// Looks at all bytes instead of stopping at the first difference, so the time does not tell how
// much of a token matched. Two empty arrays count as equal; characteristicRead() rejects an empty
// value itself.
bool sameBytes(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

QString proximityPhaseName(ProximityPhase phase) {
  switch (phase) {
    case ProximityPhase::searching: return QStringLiteral("searching");
    case ProximityPhase::inRange: return QStringLiteral("inRange");
    case ProximityPhase::leaving: return QStringLiteral("leaving");
    case ProximityPhase::locked: return QStringLiteral("locked");
  }
  return QString();
}

// With no signal and no loss, nothing changes. A loss goes to enterLeaving() even if the last
// smoothed signal was strong. With the defaults, inRange ends below -78, but leaving and locked
// end only at -70 or above, so a signal wavering around -78 does not flip the phase back and
// forth.
ProximityEvaluator::Update ProximityEvaluator::advance(std::optional<double> signal, base::Instant now, bool lost) {
  // Wide integers: a margin added to the threshold cannot overflow.
  const long long nearAgain = static_cast<long long>(config.nearDbm) + config.marginDb;
  if (signal && !std::isfinite(*signal)) signal.reset();
  if (!signal && !lost) return {phase, false, std::nullopt};
  if (lost) return enterLeaving(now, signal);
  const double s = *signal;
  const std::optional<int> rssi = rounded(s);
  auto become = [&](ProximityPhase p) {
    phase = p;
    if (p == ProximityPhase::inRange) leavingSince.reset();
    return Update{phase, false, rssi};
  };
  switch (phase) {
    case ProximityPhase::searching:
    case ProximityPhase::inRange:
      if (s >= config.nearDbm) return become(ProximityPhase::inRange);
      // A first signal that is already weak also starts the grace period, straight from searching.
      return enterLeaving(now, s);
    case ProximityPhase::leaving:
      if (s >= static_cast<double>(nearAgain)) return become(ProximityPhase::inRange);
      // lockNow is true only on the step that enters locked. Later steps return false, so the
      // screen is locked once until the phone has been near again.
      if (leavingSince && base::toSeconds(now - *leavingSince) >= config.graceSeconds) {
        phase = ProximityPhase::locked;
        return {phase, true, rssi};
      }
      return {phase, false, rssi};
    case ProximityPhase::locked:
      if (s >= static_cast<double>(nearAgain)) return become(ProximityPhase::inRange);
      return {phase, false, rssi};
  }
  return {phase, false, rssi};
}

// Starts the grace period, or checks it if it is already running. leavingSince is set only on
// entry, so a weak signal that turns into a lost link does not restart the clock.
ProximityEvaluator::Update ProximityEvaluator::enterLeaving(base::Instant now, std::optional<double> smoothedOverride) {
  const std::optional<int> rssi = rounded(smoothedOverride ? smoothedOverride : smoothed);
  switch (phase) {
    case ProximityPhase::searching:
    case ProximityPhase::inRange:
      phase = ProximityPhase::leaving;
      leavingSince = now;
      return {phase, false, rssi};
    case ProximityPhase::leaving:
      if (leavingSince && base::toSeconds(now - *leavingSince) >= config.graceSeconds) {
        phase = ProximityPhase::locked;
        return {phase, true, rssi};
      }
      return {phase, false, rssi};
    case ProximityPhase::locked: return {phase, false, rssi};
  }
  return {phase, false, rssi};
}

// Starts the loss clock for a device that is verified but has not given a reading. An earlier
// sample time is kept, so a reconnect alone does not hide a gap.
void ProximityEvaluator::beginRanging(base::Instant now) {
  if (!lastSampleAt) lastSampleAt = now;
}

// The first reading is taken whole, later ones move the value by emaAlpha: -70 followed by -80 at
// 0.4 gives -74.
void ProximityEvaluator::addReading(int rssiDbm, base::Instant now) {
  lastSampleAt = now;
  smoothed = smoothed ? *smoothed + (rssiDbm - *smoothed) * config.emaAlpha : static_cast<double>(rssiDbm);
}

bool ProximityEvaluator::isLost(base::Instant now) const {
  return lastSampleAt && base::toSeconds(now - *lastSampleAt) >= config.lossTimeout;
}

const QString& ProximityIDs::serviceUUID() {
  static const QString id = QStringLiteral("B5C9A2E4-1F7D-4A36-9E0B-7C2D8F5A41E9");
  return id;
}

const QString& ProximityIDs::tokenCharacteristicUUID() {
  static const QString id = QStringLiteral("B5C9A2E5-1F7D-4A36-9E0B-7C2D8F5A41E9");
  return id;
}

ProximityMonitor::ProximityMonitor(platform::Desktop& desktop) : desktop_(desktop) {}

ProximityMonitor::~ProximityMonitor() { stop(); }

// Arming again with the same token and config does nothing, so a running grace period is not
// restarted. The state is set up before the central is created, because its callbacks are ignored
// unless armed_ is set.
void ProximityMonitor::start(const QByteArray& token, const ProximityConfig& config) {
  QUILLORA_ON_MAIN();
  if (armed_ && armedToken_ && sameBytes(*armedToken_, token) && config_ == config) return;
  stop();
  armed_ = true;
  armedToken_ = token;
  config_ = config;
  evaluator_.emplace(config);
  loggedNoAdapter_ = false;
  if (onState) onState(ProximityPhase::searching, std::nullopt);
  central_ = desktop_.bluetooth(*this);
}

// armed_ is cleared first, so a callback during the teardown cannot start a new scan. The
// connection and scan are ended while central_ still exists.
void ProximityMonitor::stop() {
  QUILLORA_ON_MAIN();
  armed_ = false;
  armedToken_.reset();
  evaluator_.reset();
  pollTimer_.cancel();
  verifyTimer_.cancel();
  verified_ = false;
  if (central_) {
    if (peripheral_) central_->cancelConnection(*peripheral_);
    if (central_->isScanning()) central_->stopScan();
  }
  peripheral_.reset();
  tokenCharacteristic_ = false;
  central_.reset();
}

void ProximityMonitor::centralStateChanged(BluetoothCentral::State state) {
  QUILLORA_ON_MAIN();
  if (!armed_ || !central_) return;
  if (state == BluetoothCentral::State::poweredOn) {
    // Scanning starts here and not in start(), as the adapter must be on; switching it on again
    // later starts a new scan.
    central_->scan(ProximityIDs::serviceUUID());
  } else if (state == BluetoothCentral::State::unsupported && !loggedNoAdapter_) {
    // Without an adapter the lock can never find the phone; say so rather than wait silently.
    loggedNoAdapter_ = true;
    HostLog::write(QStringLiteral("proximity: no Bluetooth adapter, cannot search for the phone"));
  }
}

// Holds one device at a time and ignores others until resetPeripheralAndRescan() lets it go.
void ProximityMonitor::discovered(const QString& peripheral) {
  QUILLORA_ON_MAIN();
  if (!armed_ || peripheral_ || !central_) return;
  peripheral_ = peripheral;
  central_->stopScan();
  central_->connect(peripheral);
  startVerifyWatchdog();
}

// One limit covers both connecting and reading the token, so a device that stalls at either cannot
// block the search for the right one.
void ProximityMonitor::startVerifyWatchdog() {
  verifyTimer_ = base::mainQueue().after(base::seconds(kVerifySeconds), [this] {
    if (armed_ && !verified_) resetPeripheralAndRescan();
  });
}

void ProximityMonitor::connected(const QString& peripheral) {
  QUILLORA_ON_MAIN();
  if (!armed_ || !holds(peripheral) || !central_) return;
  central_->readCharacteristic(peripheral, ProximityIDs::serviceUUID(), ProximityIDs::tokenCharacteristicUUID());
}

void ProximityMonitor::failedToConnect(const QString& peripheral) {
  QUILLORA_ON_MAIN();
  if (holds(peripheral)) resetPeripheralAndRescan();
}

void ProximityMonitor::disconnected(const QString& peripheral) {
  QUILLORA_ON_MAIN();
  if (holds(peripheral)) resetPeripheralAndRescan();
}

void ProximityMonitor::characteristicRead(const QString& peripheral, const BluetoothCentral::ReadResult& result) {
  QUILLORA_ON_MAIN();
  // Results for a device already dropped must not verify the one held now.
  if (!armed_ || !holds(peripheral)) return;
  switch (result.kind) {
    case BluetoothCentral::ReadResult::Kind::noService:
    case BluetoothCentral::ReadResult::Kind::noCharacteristic: resetPeripheralAndRescan(); return;
    case BluetoothCentral::ReadResult::Kind::failed: return;  // the watchdog drops a device whose read never succeeds
    case BluetoothCentral::ReadResult::Kind::value: break;
  }
  tokenCharacteristic_ = true;
  // An empty value never verifies, even if the armed token is empty too.
  if (!armedToken_ || !sameBytes(result.value, *armedToken_) || result.value.isEmpty()) {
    resetPeripheralAndRescan();
    return;
  }
  verified_ = true;
  verifyTimer_.cancel();
  if (evaluator_) evaluator_->beginRanging(base::mainQueue().now());
  startPolling();
  // Asks for a first reading at once instead of waiting for the first poll.
  if (central_) central_->readRssi(peripheral);
}

// This timer keeps running when the link drops; its steps are what notice the loss and finish the
// grace period. Each tick evaluates first and then asks for a reading, which arrives in
// rssiRead().
void ProximityMonitor::startPolling() {
  pollTimer_ = base::mainQueue().repeating(base::seconds(kPollSeconds), [this] {
    if (!armed_) return;
    if (evaluator_) step(false);
    // armed_ is checked again because the onState handler called by step() may have stopped the
    // monitor.
    if (armed_ && central_ && peripheral_ && central_->isConnected(*peripheral_)) central_->readRssi(*peripheral_);
  });
}

// A read without a value still runs a step, which may then find the signal lost.
void ProximityMonitor::rssiRead(const QString& peripheral, std::optional<int> rssiDbm) {
  QUILLORA_ON_MAIN();
  if (!armed_ || !holds(peripheral) || !evaluator_) return;
  if (rssiDbm) evaluator_->addReading(*rssiDbm, base::mainQueue().now());
  step(rssiDbm.has_value());
}

// Callers make sure evaluator_ is set. A fresh reading rules out a loss. The update is a local
// copy, so a handler that calls stop() does not invalidate it, and a lock already decided still
// happens.
void ProximityMonitor::step(bool withReading) {
  const base::Instant now = base::mainQueue().now();
  const bool lost = !withReading && evaluator_->isLost(now);
  const ProximityEvaluator::Update u = evaluator_->advance(evaluator_->smoothed, now, lost);
  if (onState) onState(u.phase, u.rssi);
  if (u.lockNow) desktop_.screenLock().lock();
}

// Leaves evaluator_ and pollTimer_ alone on purpose of the grace period: with the defaults, a
// phone that vanishes while in range is lost after 5 seconds and the screen locks about 30 seconds
// later, give or take the polls.
void ProximityMonitor::resetPeripheralAndRescan() {
  verifyTimer_.cancel();
  verified_ = false;
  if (central_ && peripheral_) central_->cancelConnection(*peripheral_);
  peripheral_.reset();
  tokenCharacteristic_ = false;
  // If the adapter is off, no scan starts here; centralStateChanged() starts one when it is on
  // again.
  if (armed_ && central_ && central_->state() == BluetoothCentral::State::poweredOn && !central_->isScanning())
    central_->scan(ProximityIDs::serviceUUID());
}
