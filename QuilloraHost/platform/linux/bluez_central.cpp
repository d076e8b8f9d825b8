// The Bluetooth LE central on BlueZ's D-Bus API (org.bluez on the system bus).
//
// Signal strength: BlueZ publishes Device1.RSSI from advertisements while discovery runs, so discovery is kept
// on while a peripheral is ranged. Where the process may open a raw HCI socket, the controller's own reading
// of the connected link (HCI Read RSSI) is preferred.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantMap>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/serial_queue.h"
#include "base/queue_check.h"
#include "platform/bluetooth_central.h"
#include "platform/linux/linux_backends.h"
#include "protocol/host_log.h"

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;
Q_DECLARE_METATYPE(InterfaceMap)
Q_DECLARE_METATYPE(ManagedObjects)

namespace platform {

namespace {

const QString kBluez = QStringLiteral("org.bluez");
const QString kAdapter = QStringLiteral("org.bluez.Adapter1");
const QString kDevice = QStringLiteral("org.bluez.Device1");
const QString kService = QStringLiteral("org.bluez.GattService1");
const QString kCharacteristic = QStringLiteral("org.bluez.GattCharacteristic1");
const QString kProps = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
constexpr int kCallTimeoutMs = 20000;
// A cached advertisement reading older than this no longer counts as a reading.
constexpr qint64 kRssiFreshMs = 10000;

// HCI over a raw socket, declared here since the BlueZ library headers are not a dependency.
namespace hci {
constexpr int kAfBluetooth = 31;
constexpr int kProtoHci = 1;
constexpr int kSolHci = 0;
constexpr int kFilter = 2;
constexpr uint8_t kCommandPacket = 0x01;
constexpr uint8_t kEventPacket = 0x04;
constexpr uint8_t kEventCommandComplete = 0x0e;
// The command group sits in the top six bits and the command in the low ten: 0x05 << 10 is 0x1400,
// so the opcode is 0x1405 and goes out as the bytes 0x05, 0x14.
constexpr uint16_t kOpReadRssi = (0x05 << 10) | 0x0005;
constexpr uint8_t kLinkLe = 0x80;
constexpr uint8_t kLinkAcl = 0x01;
struct SockAddr {
  sa_family_t family;
  unsigned short dev;
  unsigned short channel;
};
// Laid out as the kernel's structs, natural alignment included (the request's info starts at offset 8).
struct ConnInfo {
  uint16_t handle;
  uint8_t bdaddr[6];
  uint8_t type;
  uint8_t out;
  uint16_t state;
  uint32_t linkMode;
};
struct ConnInfoReq {
  uint8_t bdaddr[6];
  uint8_t type;
  ConnInfo info;
};
// The request's 6 + 1 bytes are padded to 8 because info holds a uint32_t, and ConnInfo adds up as
// 2 + 6 + 1 + 1 + 2 + 4 = 16. With another layout the ioctl would read and write the wrong bytes,
// so the build stops instead.
static_assert(sizeof(ConnInfo) == 16 && offsetof(ConnInfoReq, info) == 8);
struct Filter {
  uint32_t typeMask;
  uint32_t eventMask[2];
  uint16_t opcode;
};
constexpr unsigned long kGetConnInfo = _IOR('H', 213, int);

std::atomic<bool> g_refused{false};  // the process may not open raw HCI sockets

// Fills out in reverse: for AA:BB:CC:DD:EE:FF, out[0] is 0xFF and out[5] is 0xAA. On false, out
// may be partly written.
bool parseAddress(const QString& text, uint8_t out[6]) {
  const QStringList parts = text.split(QLatin1Char(':'));
  if (parts.size() != 6) return false;
  for (int i = 0; i < 6; ++i) {
    bool ok = false;
    const uint v = parts[i].toUInt(&ok, 16);
    if (!ok || v > 0xff) return false;
    out[5 - i] = static_cast<uint8_t>(v);  // little-endian on the wire
  }
  return true;
}

// The controller's RSSI of the live link to address on adapter dev.
std::optional<int> readRssi(int dev, const QString& address) {
  if (g_refused.load()) return std::nullopt;
  ConnInfoReq req{};
  if (!parseAddress(address, req.bdaddr)) return std::nullopt;
  const int s = ::socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kProtoHci);
  if (s < 0) {
    // Only refusals that a retry is unlikely to change are remembered; another failure, such as
    // running out of descriptors, leaves the next reading free to try again.
    if (errno == EPERM || errno == EACCES || errno == EAFNOSUPPORT) g_refused.store(true);
    return std::nullopt;
  }
  std::optional<int> result;
  SockAddr sa{static_cast<sa_family_t>(kAfBluetooth), static_cast<unsigned short>(dev), 0};
  Filter f{};
  // The filter lets through just the answer awaited here: packet type 4 gives the mask 0x10, event
  // 14 gives 0x4000, and the opcode narrows it to Read RSSI.
  f.typeMask = 1u << kEventPacket;
  f.eventMask[0] = 1u << kEventCommandComplete;
  f.opcode = kOpReadRssi;
  uint16_t handle = 0;
  bool haveHandle = false;
  // The connection-info ioctl needs a socket bound to the adapter.
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::setsockopt(s, kSolHci, kFilter, &f, sizeof f) == 0) {
    // The kernel looks a link up by address and type, so both types are tried, LE first. Without a
    // live link neither matches and the result stays empty.
    for (uint8_t type : {kLinkLe, kLinkAcl}) {
      req.type = type;
      if (::ioctl(s, kGetConnInfo, &req) == 0) {
        handle = req.info.handle;
        haveHandle = true;
        break;
      }
    }
  }
  if (haveHandle) {
    const uint8_t cmd[] = {kCommandPacket,
                           kOpReadRssi & 0xff,
                           kOpReadRssi >> 8,
                           2,
                           static_cast<uint8_t>(handle & 0xff),
                           static_cast<uint8_t>(handle >> 8)};
    const ssize_t sent = ::write(s, cmd, sizeof cmd);
    if (sent < 0 && errno == EPERM) g_refused.store(true);  // commands need CAP_NET_RAW
    if (sent == static_cast<ssize_t>(sizeof cmd)) {
      QElapsedTimer t;
      t.start();
      // The deadline is checked between polls of up to 100 ms, so a silent controller holds the
      // thread for about 600 ms at worst. A timed-out or interrupted poll just goes round again.
      while (!result && t.elapsed() < 500) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[260];
        // Ten bytes are needed because the RSSI is at index 9. The handle is compared too, since a
        // Read RSSI sent by another process for another link may be answered meanwhile. The RSSI
        // byte is signed: 0xC4 reads as -60.
        const ssize_t n = ::read(s, buf, sizeof buf);
        // event, code, length, ncmd, opcode(2), status, handle(2), rssi
        if (n >= 10 && buf[0] == kEventPacket && buf[1] == kEventCommandComplete &&
            (buf[4] | buf[5] << 8) == kOpReadRssi && buf[6] == 0 && (buf[7] | buf[8] << 8) == handle)
          result = static_cast<int8_t>(buf[9]);
      }
    }
  }
  ::close(s);
  return result;
}
}  // namespace hci

// Mirrors BlueZ's object tree in objects_ through the three subscribed signals and answers
// property queries from that mirror without a call to the bus. Peripherals are identified by their
// D-Bus object path, which is the p of the methods. Public methods belong on the main thread;
// BlueZ's answers come back as asynchronous replies and signals and end in calls to delegate_.
class BluezCentral final : public QObject, public BluetoothCentral {
  Q_OBJECT
 public:
  explicit BluezCentral(Delegate& delegate) : delegate_(delegate), bus_(QDBusConnection::systemBus()) {
    qDBusRegisterMetaType<InterfaceMap>();
    qDBusRegisterMetaType<ManagedObjects>();
    if (!bus_.isConnected()) {
      unsupported(QStringLiteral("no system bus"));
      return;
    }
    // Subscribed before the snapshot is requested, so an object that appears in between isn't
    // lost.
    bus_.connect(kBluez, QStringLiteral("/"), kObjectManager, QStringLiteral("InterfacesAdded"), this,
                 SLOT(onInterfacesAdded(QDBusMessage)));
    bus_.connect(kBluez, QStringLiteral("/"), kObjectManager, QStringLiteral("InterfacesRemoved"), this,
                 SLOT(onInterfacesRemoved(QDBusMessage)));
    // An empty path matches every BlueZ object, so one subscription covers the adapter and all
    // devices.
    bus_.connect(kBluez, QString(), kProps, QStringLiteral("PropertiesChanged"), this,
                 SLOT(onPropertiesChanged(QDBusMessage)));
    call(QDBusMessage::createMethodCall(kBluez, QStringLiteral("/"), kObjectManager,
                                        QStringLiteral("GetManagedObjects")),
         [this](const QDBusMessage& r) {
           if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) {
             unsupported(r.errorName());
             return;
           }
           const auto objects = qdbus_cast<ManagedObjects>(r.arguments().constFirst().value<QDBusArgument>());
           for (auto it = objects.begin(); it != objects.end(); ++it) objects_[it.key().path()] = it.value();
           pickAdapter();
         });
  }

  // Links still being set up are dropped as well as finished ones. The calls are fire-and-forget,
  // since a reply handler couldn't run after this object is gone: the watchers are its children.
  ~BluezCentral() override {
    for (const QString& p : connecting_) disconnectDevice(p);
    for (const QString& p : connected_) disconnectDevice(p);
    if (discovering_) adapterCall(QStringLiteral("StopDiscovery"), {});
  }

  State state() const override {
    QUILLORA_ON_MAIN();
    return state_;
  }

  void scan(const QString& serviceUuid) override {
    QUILLORA_ON_MAIN();
    scanning_ = true;
    serviceUuid_ = serviceUuid.toLower();
    updateDiscovery();
  }
  void stopScan() override {
    QUILLORA_ON_MAIN();
    scanning_ = false;
    updateDiscovery();
  }
  bool isScanning() const override {
    QUILLORA_ON_MAIN();
    return scanning_;
  }

  void connect(const QString& p) override {
    QUILLORA_ON_MAIN();
    // Membership in connecting_ is the claim to the reply: cancelConnection takes the path out,
    // and the handler then reports nothing. The path moves to connected_ before the delegate hears
    // of it, so the delegate can start a read from within connected().
    connecting_.insert(p);
    call(QDBusMessage::createMethodCall(kBluez, p, kDevice, QStringLiteral("Connect")),
         [this, p](const QDBusMessage& r) {
           if (!connecting_.remove(p)) return;  // cancelled meanwhile
           if (r.type() != QDBusMessage::ReplyMessage &&
               r.errorName() != QLatin1String("org.bluez.Error.AlreadyConnected")) {
             delegate_.failedToConnect(p);
             return;
           }
           connected_.insert(p);
           delegate_.connected(p);
         });
  }

  void cancelConnection(const QString& p) override {
    QUILLORA_ON_MAIN();
    // Both sets are cleared, whichever held the device.
    const bool wasConnecting = connecting_.remove(p);
    const bool wasConnected = connected_.remove(p);
    // Once the path has left connected_, the Connected=false signal that follows finds nothing to
    // remove, so a cancelled link isn't reported through disconnected(). A device in neither set
    // is left alone.
    const bool ours = wasConnecting || wasConnected;
    pendingReads_.remove(p);
    ranged_.remove(p);
    if (ours) disconnectDevice(p);
    updateDiscovery();
  }

  bool isConnected(const QString& p) const override {
    QUILLORA_ON_MAIN();
    return connected_.contains(p) && prop(p, kDevice, QStringLiteral("Connected")).toBool();
  }

  void readCharacteristic(const QString& p, const QString& serviceUuid, const QString& characteristicUuid) override {
    QUILLORA_ON_MAIN();
    // Holds one request per peripheral; a second one made before the services are resolved
    // replaces the first. If they aren't resolved yet, onPropertiesChanged picks the request up
    // when ServicesResolved turns true.
    pendingReads_[p] = {serviceUuid.toLower(), characteristicUuid.toLower()};
    if (prop(p, kDevice, QStringLiteral("ServicesResolved")).toBool()) resolveRead(p);
  }

  void readRssi(const QString& p) override {
    QUILLORA_ON_MAIN();
    // The first reading puts the device into ranged_, where it stays until it is cancelled or
    // disconnected, so discovery keeps running between readings.
    if (!ranged_.contains(p)) {
      ranged_.insert(p);
      updateDiscovery();
    }
    // The adapter number follows the last "hci" in the path: /org/bluez/hci1 gives 1.
    const int dev = adapter_.mid(adapter_.lastIndexOf(QLatin1String("hci")) + 3).toInt();
    const QString address = prop(p, kDevice, QStringLiteral("Address")).toString();
    QPointer<BluezCentral> self(this);
    // The HCI exchange blocks, so it runs on its own queue with copies of what it needs. self is
    // tested only back on the main queue, where the object may be gone or the device no longer
    // ranged; then no rssiRead follows.
    hciQueue().async([self, p, dev, address] {
      const std::optional<int> controller = hci::readRssi(dev, address);
      base::mainQueue().async([self, p, controller] {
        if (!self || !self->ranged_.contains(p)) return;
        std::optional<int> rssi = controller;
        if (!rssi) rssi = self->advertisedRssi(p);
        self->delegate_.rssiRead(p, rssi);
      });
    });
  }

 private slots:
  void onInterfacesAdded(const QDBusMessage& m) {
    if (m.arguments().size() < 2) return;
    const QString path = m.arguments()[0].value<QDBusObjectPath>().path();
    const auto ifaces = qdbus_cast<InterfaceMap>(m.arguments()[1].value<QDBusArgument>());
    for (auto it = ifaces.begin(); it != ifaces.end(); ++it) objects_[path][it.key()] = it.value();
    if (ifaces.contains(kAdapter) && adapter_.isEmpty()) pickAdapter();
    if (ifaces.contains(kDevice)) {
      if (ifaces[kDevice].contains(QStringLiteral("RSSI"))) rssiSeen_[path].start();
      advertised(path);
    }
  }

  void onInterfacesRemoved(const QDBusMessage& m) {
    if (m.arguments().size() < 2) return;
    const QString path = m.arguments()[0].value<QDBusObjectPath>().path();
    for (const QString& iface : m.arguments()[1].toStringList()) objects_[path].remove(iface);
    if (objects_[path].isEmpty()) objects_.remove(path);
    if (path == adapter_ && !objects_.value(path).contains(kAdapter)) {
      // The removed adapter has already left objects_, so pickAdapter can't choose it again.
      // discovering_ spoke for that adapter and is reset with it.
      adapter_.clear();
      discovering_ = false;
      setState(State::unsupported);
      pickAdapter();
    }
    if (connected_.contains(path) && !objects_.value(path).contains(kDevice)) {
      connected_.remove(path);
      ranged_.remove(path);
      delegate_.disconnected(path);
    }
  }

  void onPropertiesChanged(const QDBusMessage& m) {
    if (m.arguments().size() < 2) return;
    const QString path = m.path();
    const QString iface = m.arguments()[0].toString();
    const QVariantMap changed = qdbus_cast<QVariantMap>(m.arguments()[1].value<QDBusArgument>());
    QVariantMap& props = objects_[path][iface];
    for (auto it = changed.begin(); it != changed.end(); ++it) props[it.key()] = it.value();
    // The third argument names properties that became invalid without a new value; dropping them
    // makes prop() return an invalid QVariant instead of a stale one.
    if (m.arguments().size() > 2)
      for (const QString& gone : m.arguments()[2].toStringList()) props.remove(gone);

    if (iface == kAdapter && path == adapter_) {
      if (changed.contains(QStringLiteral("Powered"))) {
        const bool on = changed.value(QStringLiteral("Powered")).toBool();
        // Discovery ends with the power. Cleared here, the flag differs from what updateDiscovery
        // wants once power returns, and discovery starts again; left true, the early return there
        // would keep it off.
        if (!on) discovering_ = false;
        setState(on ? State::poweredOn : State::poweredOff);
        if (on) updateDiscovery();
      }
      return;
    }
    if (iface != kDevice) return;
    if (changed.contains(QStringLiteral("RSSI"))) rssiSeen_[path].start();
    // connected_.remove comes last in the condition so that it runs only for a real loss of the
    // link, and its result keeps out devices that weren't connected through connect() or were
    // cancelled.
    if (changed.contains(QStringLiteral("Connected")) && !changed.value(QStringLiteral("Connected")).toBool() &&
        connected_.remove(path)) {
      pendingReads_.remove(path);
      ranged_.remove(path);
      updateDiscovery();
      delegate_.disconnected(path);
      return;
    }
    if (changed.value(QStringLiteral("ServicesResolved")).toBool() && pendingReads_.contains(path)) resolveRead(path);
    // An advertisement seen: its signal or its data changed.
    if (changed.contains(QStringLiteral("RSSI")) || changed.contains(QStringLiteral("UUIDs")) ||
        changed.contains(QStringLiteral("ServiceData")) || changed.contains(QStringLiteral("ManufacturerData")))
      advertised(path);
  }

 private:
  using Handler = std::function<void(const QDBusMessage&)>;

  static base::SerialQueue& hciQueue() {
    static base::SerialQueue q("quillora.bluetooth.hci");
    return q;
  }

  // Errors and the timeout reach the handler as a message too, so a handler has to look at the
  // type before the arguments. The watcher is a child of this object: when the object is
  // destroyed, outstanding replies are dropped and no handler runs on a dead this.
  void call(const QDBusMessage& msg, Handler handler) {
    auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(msg, kCallTimeoutMs), this);
    QObject::connect(w, &QDBusPendingCallWatcher::finished, this, [w, handler = std::move(handler)] {
      handler(w->reply());
      w->deleteLater();
    });
  }

  void adapterCall(const QString& method, const QVariantList& args, Handler handler = {}) {
    if (adapter_.isEmpty()) return;
    QDBusMessage m = QDBusMessage::createMethodCall(kBluez, adapter_, kAdapter, method);
    m.setArguments(args);
    if (!handler) {
      bus_.asyncCall(m, kCallTimeoutMs);
      return;
    }
    call(m, std::move(handler));
  }

  void disconnectDevice(const QString& p) {
    bus_.asyncCall(QDBusMessage::createMethodCall(kBluez, p, kDevice, QStringLiteral("Disconnect")), kCallTimeoutMs);
  }

  QVariant prop(const QString& path, const QString& iface, const QString& name) const {
    return objects_.value(path).value(iface).value(name);
  }

  void unsupported(const QString& why) {
    HostLog::write(QStringLiteral("bluetooth: BlueZ unavailable (%1)").arg(why));
    // Queued because the constructor can get here, before the caller holds the object; the
    // delegate hears of it from the event loop.
    QMetaObject::invokeMethod(
        this, [this] { setState(State::unsupported); }, Qt::QueuedConnection);
  }

  void pickAdapter() {
    QStringList adapters;
    for (auto it = objects_.begin(); it != objects_.end(); ++it)
      if (it.value().contains(kAdapter)) adapters << it.key();
    if (adapters.isEmpty()) {
      HostLog::write(QStringLiteral("bluetooth: no adapter"));
      setState(State::unsupported);
      return;
    }
    adapters.sort();
    adapter_ = adapters.constFirst();
    discovering_ = false;
    const bool on = prop(adapter_, kAdapter, QStringLiteral("Powered")).toBool();
    setState(on ? State::poweredOn : State::poweredOff);
    updateDiscovery();
  }

  void setState(State s) {
    const bool changed = s != state_;
    state_ = s;
    // A repeated unsupported is passed on although nothing changed; other states are reported only
    // on a change.
    if (changed || s == State::unsupported) delegate_.centralStateChanged(s);
  }

  bool offersService(const QString& path) const {
    for (const QString& u : prop(path, kDevice, QStringLiteral("UUIDs")).toStringList())
      if (u.compare(serviceUuid_, Qt::CaseInsensitive) == 0) return true;
    return false;
  }

  void advertised(const QString& path) {
    // Discovery also runs for ranging alone, so advertisements arrive that no scan asked for.
    // During a scan a matching device is reported with each advertisement seen, not just the
    // first, so the delegate must expect repeats.
    if (scanning_ && !serviceUuid_.isEmpty() && offersService(path)) delegate_.discovered(path);
  }

  std::optional<int> advertisedRssi(const QString& p) const {
    const QVariant v = prop(p, kDevice, QStringLiteral("RSSI"));
    const auto seen = rssiSeen_.find(p);
    // An RSSI known only from the initial snapshot has no timer and counts as absent, because its
    // age is unknown. Otherwise the value is good up to and including 10000 ms.
    if (!v.isValid() || seen == rssiSeen_.end() || seen->elapsed() > kRssiFreshMs) return std::nullopt;
    return v.toInt();
  }

  // Discovery runs while scanning or ranging, since advertisements carry the signal strength.
  void updateDiscovery() {
    const bool want = (scanning_ || !ranged_.isEmpty()) && state_ == State::poweredOn && !adapter_.isEmpty();
    if (want == discovering_) return;
    discovering_ = want;
    if (!want) {
      adapterCall(QStringLiteral("StopDiscovery"), {});
      return;
    }
    QVariantMap filter;
    filter[QStringLiteral("Transport")] = QStringLiteral("le");
    filter[QStringLiteral("DuplicateData")] = true;
    if (!serviceUuid_.isEmpty()) filter[QStringLiteral("UUIDs")] = QStringList{serviceUuid_};
    adapterCall(QStringLiteral("SetDiscoveryFilter"), {filter});
    adapterCall(QStringLiteral("StartDiscovery"), {}, [this](const QDBusMessage& r) {
      // InProgress counts as running. After another error nothing retries by itself; the cleared
      // flag lets the next updateDiscovery try again.
      if (r.type() != QDBusMessage::ReplyMessage && r.errorName() != QLatin1String("org.bluez.Error.InProgress")) {
        HostLog::write(QStringLiteral("bluetooth: discovery did not start (%1)").arg(r.errorName()));
        discovering_ = false;
      }
    });
  }

  void resolveRead(const QString& p) {
    // take() removes the request, so a later ServicesResolved can't run it twice. Both UUIDs were
    // stored in lower case, hence the toLower() on BlueZ's side below.
    const auto want = pendingReads_.take(p);
    QString servicePath;
    // GATT objects aren't nested in the mirror: a service points at its device through Device, a
    // characteristic at its service through Service. The map is ordered by path, so with duplicate
    // UUIDs the first path in that order is taken.
    for (auto it = objects_.begin(); it != objects_.end() && servicePath.isEmpty(); ++it) {
      const QVariantMap s = it.value().value(kService);
      if (!s.isEmpty() && s.value(QStringLiteral("Device")).value<QDBusObjectPath>().path() == p &&
          s.value(QStringLiteral("UUID")).toString().toLower() == want.first)
        servicePath = it.key();
    }
    if (servicePath.isEmpty()) {
      delegate_.characteristicRead(p, {ReadResult::Kind::noService, {}});
      return;
    }
    QString charPath;
    for (auto it = objects_.begin(); it != objects_.end() && charPath.isEmpty(); ++it) {
      const QVariantMap c = it.value().value(kCharacteristic);
      if (!c.isEmpty() && c.value(QStringLiteral("Service")).value<QDBusObjectPath>().path() == servicePath &&
          c.value(QStringLiteral("UUID")).toString().toLower() == want.second)
        charPath = it.key();
    }
    if (charPath.isEmpty()) {
      delegate_.characteristicRead(p, {ReadResult::Kind::noCharacteristic, {}});
      return;
    }
    QDBusMessage m = QDBusMessage::createMethodCall(kBluez, charPath, kCharacteristic, QStringLiteral("ReadValue"));
    m.setArguments({QVariantMap()});
    call(m, [this, p](const QDBusMessage& r) {
      // A reply that comes after the link was cancelled or lost is dropped with no callback.
      if (!connected_.contains(p)) return;
      if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) {
        delegate_.characteristicRead(p, {ReadResult::Kind::failed, {}});
        return;
      }
      delegate_.characteristicRead(p, {ReadResult::Kind::value, r.arguments().constFirst().toByteArray()});
    });
  }

  Delegate& delegate_;
  QDBusConnection bus_;
  State state_ = State::unknown;
  QString adapter_;
  QMap<QString, InterfaceMap> objects_;
  QMap<QString, QElapsedTimer> rssiSeen_;
  QString serviceUuid_;
  bool scanning_ = false;
  // What BlueZ was last asked for, set before it answers, so a further updateDiscovery meanwhile
  // doesn't start discovery twice.
  bool discovering_ = false;
  QSet<QString> connecting_;
  QSet<QString> connected_;
  QSet<QString> ranged_;
  QMap<QString, std::pair<QString, QString>> pendingReads_;
};

}  // namespace

std::unique_ptr<BluetoothCentral> makeBluezCentral(BluetoothCentral::Delegate& delegate) {
  return std::make_unique<BluezCentral>(delegate);
}

}  // namespace platform

#include "bluez_central.moc"
