// The BlueZ central against python3-dbusmock's bluez5 template on a private bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include "platform/bluetooth_central.h"
#include "platform/linux/linux_backends.h"
#include "support/dbus_mock_suite.h"
#include "support/wait_for.h"

namespace {

using platform::BluetoothCentral;

// The ids are in upper case here while the mock is given them in lower case, so the central has to
// match UUIDs without regard to case.
const QString kService = QStringLiteral("B5C9A2E4-1F7D-4A36-9E0B-7C2D8F5A41E9");
const QString kToken = QStringLiteral("B5C9A2E5-1F7D-4A36-9E0B-7C2D8F5A41E9");
// The object path for address 11:22:33:44:55:66 on hci0: the colons become underscores after dev_.
const QString kDev = QStringLiteral("/org/bluez/hci0/dev_11_22_33_44_55_66");
// The central hears the mock through D-Bus replies and signals delivered to this thread.
const WaitPolicy kReplies{std::chrono::seconds(10), WaitBetween::Events};

// Turns each callback into an entry the tests can compare. States are kept apart from events, so a
// state change does not shift the positions that tests read, such as events[2]. It is passed to
// the central by reference, and the fixture declares it first so that it outlives the central.
class Recorder final : public BluetoothCentral::Delegate {
 public:
  void centralStateChanged(BluetoothCentral::State s) override { states.push_back(s); }
  void discovered(const QString& p) override { events << "discovered " + p; }
  void connected(const QString& p) override { events << "connected " + p; }
  void failedToConnect(const QString& p) override { events << "failed " + p; }
  void disconnected(const QString& p) override { events << "disconnected " + p; }
  void characteristicRead(const QString& p, const BluetoothCentral::ReadResult& r) override {
    // A read of the bytes 0a 1b 2c with kind 0 ends in "0 0a1b2c"; an empty value leaves the space
    // before it at the end of the entry.
    events << QStringLiteral("read %1 %2 %3")
                  .arg(p)
                  .arg(static_cast<int>(r.kind))
                  .arg(QString::fromLatin1(r.value.toHex()));
  }
  void rssiRead(const QString& p, std::optional<int> rssi) override {
    events << "rssi " + p + " " + (rssi ? QString::number(*rssi) : QStringLiteral("none"));
  }
  std::vector<BluetoothCentral::State> states;
  QStringList events;
};

// Runs python code against the mock (dbus-python; `bus` is the system bus, `mock(path)` the generic mock
// interface of an object, `bluez()` the template's own).
QString py(const QString& code) {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"),
          {QStringLiteral("-c"),
           QStringLiteral("import dbus\nbus = dbus.SystemBus()\n"
                          "def obj(path): return bus.get_object('org.bluez', path)\n"
                          "def mock(path): return dbus.Interface(obj(path), 'org.freedesktop.DBus.Mock')\n"
                          "def bluez(): return dbus.Interface(obj('/'), 'org.bluez.Mock')\n") +
               code});
  // Blocks this thread for up to ten seconds without running its event loop, so signals the script
  // causes reach the central in a later waitFor. A script that exits with an error marks the test
  // as failed but does not stop it.
  p.waitForFinished(10000);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString calls(const QString& path) {
  // Each logged call is a tuple with the method name at index 1; the names are joined in call
  // order, as in "SetDiscoveryFilter StartDiscovery".
  return py(QStringLiteral("print(' '.join(str(c[1]) for c in mock('%1').GetCalls()))").arg(path));
}

}  // namespace

class BluezCentralTest : public DbusMockSuite {
 protected:
  void TearDown() override {
    // The central has to go before the base class tears down what it talks to.
    central.reset();
    DbusMockSuite::TearDown();
  }
  void startBluez() {
    ASSERT_TRUE(bus->startMock(QStringLiteral("org.bluez"), {QStringLiteral("--template"), QStringLiteral("bluez5")}));
  }

  Recorder rec;
  std::unique_ptr<BluetoothCentral> central;
};

TEST_F(BluezCentralTest, WithoutBluezOrAdapterItCannotSearch) {
  // No mock has been started yet, so nothing owns org.bluez on the private bus.
  central = platform::makeBluezCentral(rec);
  ASSERT_TRUE(waitFor([&] { return !rec.states.empty(); }, kReplies));
  EXPECT_EQ(rec.states.back(), BluetoothCentral::State::unsupported);
  EXPECT_TRUE(log().contains("bluetooth: BlueZ unavailable"));
  central.reset();

  startBluez();
  // Emptied so that the wait and back() see the new central's report and not the first one's,
  // which was the same state.
  rec.states.clear();
  central = platform::makeBluezCentral(rec);
  ASSERT_TRUE(waitFor([&] { return !rec.states.empty(); }, kReplies));
  EXPECT_EQ(rec.states.back(), BluetoothCentral::State::unsupported);
  EXPECT_TRUE(log().contains("bluetooth: no adapter"));

  // An adapter plugged in later is taken up.
  py(QStringLiteral("bluez().AddAdapter('hci0', 'host')"));
  ASSERT_TRUE(waitFor([&] { return rec.states.back() == BluetoothCentral::State::poweredOn; }, kReplies));
}

TEST_F(BluezCentralTest, FindsConnectsReadsAndRanges) {
  startBluez();
  py(QStringLiteral("bluez().AddAdapter('hci0', 'host')"));
  central = platform::makeBluezCentral(rec);
  ASSERT_TRUE(waitFor([&] { return !rec.states.empty(); }, kReplies));
  EXPECT_EQ(rec.states.back(), BluetoothCentral::State::poweredOn);

  central->scan(kService);
  EXPECT_TRUE(central->isScanning());
  ASSERT_TRUE(waitFor([&] { return calls("/org/bluez/hci0").contains("StartDiscovery"); }, kReplies));
  // The filter has to be in place before discovery starts, so the order of the two calls counts.
  EXPECT_TRUE(calls("/org/bluez/hci0").startsWith("SetDiscoveryFilter StartDiscovery"));

  // A device without the service is not reported; once it advertises the service, it is.
  py(QStringLiteral("bluez().AddDevice('hci0', '11:22:33:44:55:66', 'phone')"));
  py(QStringLiteral("bluez().AddDevice('hci0', 'AA:BB:CC:DD:EE:FF', 'watch')"));
  py(QStringLiteral("mock('%1').UpdateProperties('org.bluez.Device1', {'UUIDs': dbus.Array(['%2'], signature='s'), "
                    "'RSSI': dbus.Int16(-61)})")
         .arg(kDev, kService.toLower()));
  ASSERT_TRUE(waitFor([&] { return rec.events.contains("discovered " + kDev); }, kReplies));
  // The whole list is compared: the watch, which gets no UUIDs, must be absent and the phone
  // reported once.
  EXPECT_EQ(rec.events, QStringList{"discovered " + kDev});
  central->stopScan();

  central->connect(kDev);
  ASSERT_TRUE(waitFor([&] { return rec.events.contains("connected " + kDev); }, kReplies));
  ASSERT_TRUE(waitFor([&] { return central->isConnected(kDev); }, kReplies));

  // The read waits for BlueZ to resolve the services.
  central->readCharacteristic(kDev, kService, kToken);
  // The script puts the service and the characteristic on the bus, announces each with
  // InterfacesAdded, and sets ServicesResolved last, so both objects are there when the waiting
  // read goes ahead.
  py(QStringLiteral(
         "m = mock('/')\n"
         "def add(path, iface, props, methods):\n"
         "    m.AddObject(path, iface, props, methods)\n"
         "    m.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', "
         "dbus.Array([dbus.ObjectPath(path), dbus.Dictionary({iface: dbus.Dictionary(props, signature='sv')}, "
         "signature='sa{sv}')], signature='v'))\n"
         "add('%1/service0010', 'org.bluez.GattService1', {'UUID': '%2', 'Device': dbus.ObjectPath('%1'), "
         "'Primary': True}, [])\n"
         "add('%1/service0010/char0011', 'org.bluez.GattCharacteristic1', {'UUID': '%3', "
         "'Service': dbus.ObjectPath('%1/service0010'), 'Flags': ['read']}, "
         "[('ReadValue', 'a{sv}', 'ay', 'ret = dbus.ByteArray(bytes([0x0a, 0x1b, 0x2c]))')])\n"
         "mock('%1').UpdateProperties('org.bluez.Device1', {'ServicesResolved': True})")
         .arg(kDev, kService.toLower(), kToken.toLower()));
  ASSERT_TRUE(waitFor([&] { return rec.events.size() >= 3; }, kReplies));
  // Entries 0 and 1 are the discovery and the connection.
  EXPECT_EQ(rec.events[2], "read " + kDev + " 0 0a1b2c") << rec.events.join(", ").toStdString();

  // A service the device does not offer.
  central->readCharacteristic(kDev, QStringLiteral("00000000-0000-0000-0000-000000000001"), kToken);
  ASSERT_TRUE(waitFor([&] { return rec.events.size() >= 4; }, kReplies));
  // Kind 1 with no value, hence the trailing space.
  EXPECT_EQ(rec.events[3], "read " + kDev + " 1 ");

  // Signal strength from the advertisements (no HCI access here); discovery stays on while ranging.
  central->readRssi(kDev);
  ASSERT_TRUE(waitFor([&] { return rec.events.size() >= 5; }, kReplies));
  // The strength is the RSSI that was set together with the UUIDs above.
  EXPECT_EQ(rec.events[4], "rssi " + kDev + " -61");
  EXPECT_TRUE(calls("/org/bluez/hci0").endsWith("StartDiscovery"));

  // The phone drops the link.
  py(QStringLiteral("dbus.Interface(obj('%1'), 'org.bluez.Device1').Disconnect()").arg(kDev));
  ASSERT_TRUE(waitFor([&] { return rec.events.contains("disconnected " + kDev); }, kReplies));
  EXPECT_FALSE(central->isConnected(kDev));
  // With the link gone there is nothing left to range, so discovery has to end as well.
  ASSERT_TRUE(waitFor([&] { return calls("/org/bluez/hci0").endsWith("StopDiscovery"); }, kReplies));
}

TEST_F(BluezCentralTest, FailedConnectAndCancel) {
  startBluez();
  // Adapter and device exist before the central does, so it has to learn of them from what is
  // already on the bus.
  py(QStringLiteral("bluez().AddAdapter('hci0', 'host')\nbluez().AddDevice('hci0', '11:22:33:44:55:66', 'phone')"));
  central = platform::makeBluezCentral(rec);
  ASSERT_TRUE(waitFor([&] { return !rec.states.empty(); }, kReplies));
  central->connect(QStringLiteral("/org/bluez/hci0/dev_00_00_00_00_00_01"));  // no such device
  ASSERT_TRUE(waitFor([&] { return !rec.events.isEmpty(); }, kReplies));
  EXPECT_EQ(rec.events, QStringList{"failed /org/bluez/hci0/dev_00_00_00_00_00_01"});

  central->connect(kDev);
  ASSERT_TRUE(waitFor([&] { return rec.events.size() >= 2; }, kReplies));
  central->cancelConnection(kDev);
  // An exact match: the device saw one Connect and one Disconnect, and nothing from the attempt on
  // the other path.
  ASSERT_TRUE(waitFor([&] { return calls(kDev) == "Connect Disconnect"; }, kReplies));
  // Gives a late disconnect signal the chance to be delivered; without this the count below could
  // pass too early.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  EXPECT_EQ(rec.events.size(), 2);  // a cancelled connection is not reported as a disconnect
}
