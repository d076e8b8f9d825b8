#pragma once
// The walk-away lock: the phone is found over Bluetooth LE, proves itself with the token it armed the lock
// with, and is then ranged by signal strength; when it stays away (or the link stays lost) for the grace
// period, the screen locks. Main queue only.
#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/scheduler.h"
#include "platform/bluetooth_central.h"

namespace platform {
class Desktop;
}

struct ProximityConfig {
  int nearDbm = -78;
  double graceSeconds = 30;
  int marginDb = 8;  // from leaving or locked, near again only at nearDbm + marginDb
  double emaAlpha = 0.4;
  double lossTimeout = 5.0;
  bool operator==(const ProximityConfig&) const = default;
};

enum class ProximityPhase { searching, inRange, leaving, locked };

// The text sent in "prox" and logged: "searching", "inRange", "leaving", "locked".
QString proximityPhaseName(ProximityPhase phase);

// The four-phase state machine, driven by the smoothed signal. Pure logic.
class ProximityEvaluator {
 public:
  struct Update {
    ProximityPhase phase;
    bool lockNow = false;
    std::optional<int> rssi;  // the signal the step used, rounded half away from zero
    bool operator==(const Update&) const = default;
  };

  explicit ProximityEvaluator(const ProximityConfig& config) : config(config) {}

  Update advance(std::optional<double> signal, base::Instant now, bool lost);
  void beginRanging(base::Instant now);
  // Takes one reading into the smoothed signal and notes its time.
  void addReading(int rssiDbm, base::Instant now);
  // No reading for lossTimeout since the last one (or since ranging began).
  bool isLost(base::Instant now) const;

  ProximityConfig config;
  ProximityPhase phase = ProximityPhase::searching;
  std::optional<double> smoothed;
  std::optional<base::Instant> leavingSince;
  std::optional<base::Instant> lastSampleAt;

 private:
  Update enterLeaving(base::Instant now, std::optional<double> smoothedOverride);
};

struct ProximityIDs {
  static const QString& serviceUUID();
  static const QString& tokenCharacteristicUUID();
};

class ProximityMonitor final : public platform::BluetoothCentral::Delegate {
 public:
  static constexpr double kPollSeconds = 1.5;
  static constexpr double kVerifySeconds = 6.0;

  // The desktop (its Bluetooth central and screen lock) outlives the monitor.
  explicit ProximityMonitor(platform::Desktop& desktop);
  ~ProximityMonitor() override;

  // Called when an arming starts and after every evaluation.
  std::function<void(ProximityPhase, std::optional<int> rssi)> onState;

  void start(const QByteArray& token, const ProximityConfig& config);
  void stop();

  bool armed() const { return armed_; }
  bool verified() const { return verified_; }
  const std::optional<ProximityEvaluator>& evaluator() const { return evaluator_; }
  const ProximityConfig& config() const { return config_; }

  // BluetoothCentral::Delegate
  void centralStateChanged(platform::BluetoothCentral::State state) override;
  void discovered(const QString& peripheral) override;
  void connected(const QString& peripheral) override;
  void failedToConnect(const QString& peripheral) override;
  void disconnected(const QString& peripheral) override;
  void characteristicRead(const QString& peripheral, const platform::BluetoothCentral::ReadResult& result) override;
  void rssiRead(const QString& peripheral, std::optional<int> rssiDbm) override;

 private:
  void startPolling();
  void startVerifyWatchdog();
  void resetPeripheralAndRescan();
  void step(bool withReading);
  bool holds(const QString& peripheral) const { return peripheral_ && *peripheral_ == peripheral; }

  platform::Desktop& desktop_;
  std::unique_ptr<platform::BluetoothCentral> central_;
  std::optional<QString> peripheral_;
  bool tokenCharacteristic_ = false;
  base::Timer pollTimer_;
  base::Timer verifyTimer_;
  bool verified_ = false;
  std::optional<ProximityEvaluator> evaluator_;
  std::optional<QByteArray> armedToken_;
  ProximityConfig config_;
  bool armed_ = false;
  bool loggedNoAdapter_ = false;
};
