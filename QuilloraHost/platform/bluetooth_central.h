#pragma once
// A Bluetooth Low Energy central: scan for a service, connect, read one characteristic, read the link's
// signal strength. Main queue only. Every result reaches the delegate later on the main queue, never from
// inside the call that asked for it.
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace platform {

class BluetoothCentral {
 public:
  enum class State {
    unknown,      // not reported yet
    unsupported,  // no adapter, or no Bluetooth service on this machine
    poweredOff,
    poweredOn,
  };

  struct ReadResult {
    enum class Kind { value, noService, noCharacteristic, failed };
    Kind kind = Kind::failed;
    QByteArray value;
  };

  // Peripherals are named by an opaque identifier that the central gives in discovered().
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void centralStateChanged(State state) = 0;
    // A peripheral advertising the scanned service.
    virtual void discovered(const QString& peripheral) = 0;
    virtual void connected(const QString& peripheral) = 0;
    virtual void failedToConnect(const QString& peripheral) = 0;
    virtual void disconnected(const QString& peripheral) = 0;
    virtual void characteristicRead(const QString& peripheral, const ReadResult& result) = 0;
    // nullopt when the signal strength could not be read.
    virtual void rssiRead(const QString& peripheral, std::optional<int> rssiDbm) = 0;
  };

  virtual ~BluetoothCentral() = default;
  virtual State state() const = 0;
  // UUIDs are text in the usual 8-4-4-4-12 form, compared without regard to case.
  virtual void scan(const QString& serviceUuid) = 0;
  virtual void stopScan() = 0;
  virtual bool isScanning() const = 0;
  virtual void connect(const QString& peripheral) = 0;
  virtual void cancelConnection(const QString& peripheral) = 0;
  virtual bool isConnected(const QString& peripheral) const = 0;
  // Finds the service and its characteristic on a connected peripheral and reads the value once.
  virtual void readCharacteristic(const QString& peripheral, const QString& serviceUuid,
                                  const QString& characteristicUuid) = 0;
  virtual void readRssi(const QString& peripheral) = 0;
};

}  // namespace platform
