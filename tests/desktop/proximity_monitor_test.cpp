/*
 * Runs ProximityMonitor against a recording radio, a counting screen lock and a clock that moves
 * when a test advances it. The tests call the monitor's radio callbacks themselves, then compare
 * the requests the radio recorded and the states that came through onState. The usual path is
 * arm(), verify() and then rssiRead(), because readings matter once a device has proved itself
 * with the token. Ticks every 1.5 seconds ask for new readings and let the loss timeout and the
 * grace run out.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QSet>

#include "base/scheduler.h"
#include "desktop/proximity.h"
#include "platform/screen_lock.h"
#include "support/fake_desktop.h"
#include "protocol/host_log.h"
#include "support/temp_dir.h"
#include "support/host_log_text.h"

namespace {

using platform::BluetoothCentral;
using P = ProximityPhase;

// Records what the monitor asks of the radio; the test plays the radio's answers.
class CentralDouble final : public BluetoothCentral {
 public:
  State state() const override { return state_; }
  void scan(const QString& uuid) override {
    scanning = true;
    calls << "scan " + uuid;
  }
  void stopScan() override {
    scanning = false;
    calls << "stopScan";
  }
  bool isScanning() const override { return scanning; }
  // Only records the request. A test makes the link exist by adding to connectedTo before it calls
  // connected().
  void connect(const QString& p) override { calls << "connect " + p; }
  void cancelConnection(const QString& p) override {
    // The link ends here without a disconnected() callback; a test that wants one calls it itself.
    connectedTo.remove(p);
    calls << "cancel " + p;
  }
  bool isConnected(const QString& p) const override { return connectedTo.contains(p); }
  void readCharacteristic(const QString& p, const QString& s, const QString& c) override {
    calls << "read " + p + " " + s + " " + c;
  }
  void readRssi(const QString& p) override { calls << "rssi " + p; }

  State state_ = State::unknown;
  bool scanning = false;
  QSet<QString> connectedTo;
  QStringList calls;
};

// Counts the locks asked for and reports each one done.
class CountingLock final : public platform::ScreenLock {
 public:
  void lock(Done done) override {
    ++locks;
    // Answers before lock() returns, so the monitor has its result within the same tick.
    if (done) done(true);
  }
  int locks = 0;
};

// Four bytes, so that left(3) gives a true prefix that must still be refused.
const QByteArray kToken = QByteArray::fromHex("0a1b2c3d");

}  // namespace

class ProximityMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends the log into the test's own directory, so that counting a message finds this test's
    // lines alone.
    HostLog::setPathForTesting(dir.file("host.log"));
    monitor.onState = [this](P p, std::optional<int> rssi) { states.push_back({p, rssi}); };
  }
  void TearDown() override {
    // Flush before the path changes, so that pending lines still go to this test's file. The
    // directory outlives TearDown because it is a member.
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }

  platform::Desktop::CentralFactory factory() {
    return [this](BluetoothCentral::Delegate&) {
      ++centralsMade;
      auto c = std::make_unique<CentralDouble>();
      // Ownership goes to the caller and the fixture keeps a plain pointer. It is valid while the
      // caller keeps the radio, and the next radio made replaces it.
      central = c.get();
      return c;
    };
  }
  // A failed ASSERT in this helper or in verify() leaves the helper, not the test that called it.
  void arm(const ProximityConfig& config = {}) {
    monitor.start(kToken, config);
    ASSERT_NE(central, nullptr);
    // Set before the callback, so that state() agrees with the state the monitor is told.
    central->state_ = BluetoothCentral::State::poweredOn;
    monitor.centralStateChanged(BluetoothCentral::State::poweredOn);
  }
  // Finds, connects and verifies peripheral p.
  void verify(const QString& p) {
    // The monitor must be searching at this point; while it already has a device, another
    // discovery is ignored.
    monitor.discovered(p);
    central->connectedTo.insert(p);
    monitor.connected(p);
    monitor.characteristicRead(p, {BluetoothCentral::ReadResult::Kind::value, kToken});
    ASSERT_TRUE(monitor.verified());
  }
  QString log() { return hostLogText(dir.file("host.log")); }
  // Needs at least one reported state, which arm() provides.
  std::pair<P, std::optional<int>> lastState() const { return states.back(); }

  // Members are destroyed in reverse order. The monitor goes first, while the desktop, lock, clock
  // and directory it works with still exist, so keep it last.
  TempDir dir;
  base::ScopedManualClock clock;
  CountingLock screenLock;
  // A reference to the counter, so it follows each lock without being refreshed.
  const int& locks = screenLock.locks;
  int centralsMade = 0;
  CentralDouble* central = nullptr;
  std::vector<std::pair<P, std::optional<int>>> states;
  std::unique_ptr<platform::Desktop> desktop = fakes::desktop([this](fakes::Backends& b) {
    b.bluetooth = factory();
    // Borrowed, because the fixture owns the lock and reads its count after the monitor has used
    // it.
    b.screenLock = fakes::borrow(screenLock);
  });
  ProximityMonitor monitor{*desktop};
};

TEST_F(ProximityMonitorTest, FindsVerifiesAndRangesThePhone) {
  arm();
  // Arming itself reports searching, with no signal, before any device is found.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(lastState(), std::make_pair(P::searching, std::optional<int>()));
  EXPECT_EQ(central->calls, QStringList{"scan " + ProximityIDs::serviceUUID()});

  monitor.discovered("phone");
  monitor.discovered("other");  // only the first device found is taken
  central->connectedTo.insert("phone");
  monitor.connected("phone");
  monitor.characteristicRead("phone", {BluetoothCentral::ReadResult::Kind::value, kToken});
  // The order is part of the check: scanning stops before connecting, the token is read once
  // connected, and the first signal request follows the match at once.
  EXPECT_EQ(central->calls,
            (QStringList{"scan " + ProximityIDs::serviceUUID(), "stopScan", "connect phone",
                         "read phone " + ProximityIDs::serviceUUID() + " " + ProximityIDs::tokenCharacteristicUUID(),
                         "rssi phone"}));
  EXPECT_EQ(states.size(), 1u);  // no verdict before the first reading

  monitor.rssiRead("phone", -60);
  EXPECT_EQ(lastState(), std::make_pair(P::inRange, std::optional<int>(-60)));
  central->calls.clear();
  clock.clock.advanceSeconds(1.5);
  EXPECT_EQ(states.size(), 3u);  // the tick reports too
  EXPECT_EQ(lastState(), std::make_pair(P::inRange, std::optional<int>(-60)));
  EXPECT_EQ(central->calls, QStringList{"rssi phone"});
  monitor.rssiRead("phone", -100);  // smoothed -60 + (-40 * 0.4) = -76
  EXPECT_EQ(lastState(), std::make_pair(P::inRange, std::optional<int>(-76)));
  // -76 + (-24 * 0.4) = -85.6, which is weak enough for leaving and is reported rounded as -86.
  monitor.rssiRead("phone", -100);  // -85.6
  EXPECT_EQ(lastState(), std::make_pair(P::leaving, std::optional<int>(-86)));
  // Leaving only starts the grace; no time has passed since, so no lock is due.
  EXPECT_EQ(locks, 0);
}

TEST_F(ProximityMonitorTest, DevicesThatDoNotProveThemselvesAreDropped) {
  struct Case {
    const char* name;
    std::optional<BluetoothCentral::ReadResult> read;  // none: the device never answers
    // Seconds until the drop. Zero means the answer settles it at once; a failed read or silence
    // leaves the device its full six seconds.
    double dropAfter;
  } cases[] = {
      {"wrong token", BluetoothCentral::ReadResult{BluetoothCentral::ReadResult::Kind::value, "other"}, 0},
      {"empty value", BluetoothCentral::ReadResult{BluetoothCentral::ReadResult::Kind::value, {}}, 0},
      {"token prefix", BluetoothCentral::ReadResult{BluetoothCentral::ReadResult::Kind::value, kToken.left(3)}, 0},
      {"no service", BluetoothCentral::ReadResult{BluetoothCentral::ReadResult::Kind::noService, {}}, 0},
      {"no characteristic", BluetoothCentral::ReadResult{BluetoothCentral::ReadResult::Kind::noCharacteristic, {}}, 0},
      {"read fails", BluetoothCentral::ReadResult{BluetoothCentral::ReadResult::Kind::failed, {}}, 6},
      {"silent", std::nullopt, 6},
  };
  for (const auto& c : cases) {
    // Without this, arm() would find the same token and settings still armed and keep the radio
    // and device of the previous case.
    monitor.stop();
    states.clear();
    arm();
    monitor.discovered("dev");
    central->connectedTo.insert("dev");
    monitor.connected("dev");
    if (c.read) monitor.characteristicRead("dev", *c.read);
    if (c.dropAfter > 0) {
      // Stops at 5.9 s to show the device is still held, then moves the last 0.1 s to the limit.
      clock.clock.advanceSeconds(c.dropAfter - 0.1);
      EXPECT_FALSE(central->calls.contains("cancel dev")) << c.name;
      clock.clock.advanceSeconds(0.1);
    }
    // The last two calls: the device is let go first, then the search resumes.
    EXPECT_EQ(central->calls.mid(central->calls.size() - 2),
              (QStringList{"cancel dev", "scan " + ProximityIDs::serviceUUID()}))
        << c.name;
    EXPECT_FALSE(monitor.verified()) << c.name;
    EXPECT_EQ(states.size(), 1u) << c.name;  // still searching, nothing more reported
    // The next device found is taken.
    monitor.discovered("next");
    EXPECT_EQ(central->calls.back(), "connect next") << c.name;
  }
}

TEST_F(ProximityMonitorTest, LateResultsFromADroppedDeviceAreIgnored) {
  arm();
  monitor.discovered("old");
  monitor.characteristicRead("old", {BluetoothCentral::ReadResult::Kind::noService, {}});
  monitor.discovered("new");
  central->connectedTo.insert("new");
  // The right token, but from a device already given up: it must not verify "new".
  monitor.characteristicRead("old", {BluetoothCentral::ReadResult::Kind::value, kToken});
  // Must not restart the scan either, or the last call would no longer be "connect new".
  monitor.disconnected("old");
  EXPECT_FALSE(monitor.verified());
  EXPECT_EQ(central->calls.back(), "connect new");
  // connected() was never called for "new", so the six seconds also cover a connection that does
  // not complete.
  clock.clock.advanceSeconds(6);  // "new" never answered either
  EXPECT_EQ(central->calls.back(), "scan " + ProximityIDs::serviceUUID());
}

TEST_F(ProximityMonitorTest, LostLinkLocksAfterLossTimeoutAndGrace) {
  arm();
  verify("phone");
  monitor.rssiRead("phone", -60);
  ASSERT_EQ(lastState().first, P::inRange);
  // The phone walks off: the link drops and the central looks for it again, while the ticks go on.
  central->connectedTo.clear();
  monitor.disconnected("phone");
  EXPECT_EQ(central->calls.back(), "scan " + ProximityIDs::serviceUUID());
  clock.clock.advanceSeconds(4.5);  // ticks at 1.5, 3.0, 4.5: last reading under 5 s old
  EXPECT_EQ(lastState(), std::make_pair(P::inRange, std::optional<int>(-60)));
  // The reading turns 5 s old between two ticks, so the loss is noticed at the 6.0 s tick and the
  // grace starts there.
  clock.clock.advanceSeconds(1.5);  // 6.0 s
  EXPECT_EQ(lastState(), std::make_pair(P::leaving, std::optional<int>(-60)));
  clock.clock.advanceSeconds(28.5);  // 34.5 s: 28.5 s into the grace
  EXPECT_EQ(lastState().first, P::leaving);
  EXPECT_EQ(locks, 0);
  // 6.0 + 30 = 36.0, so this tick ends the grace.
  clock.clock.advanceSeconds(1.5);  // 36.0 s
  EXPECT_EQ(lastState().first, P::locked);
  EXPECT_EQ(locks, 1);
  // Staying away asks for no second lock.
  clock.clock.advanceSeconds(30);
  EXPECT_EQ(locks, 1);

  // It comes back: found again, verified, and near again re-arms the lock for the next departure.
  verify("phone");
  for (int i = 0; i < 3; ++i) monitor.rssiRead("phone", -50);
  EXPECT_EQ(lastState().first, P::inRange);
  // Several readings are needed because of the smoothing: from about -50, the first -95 gives
  // about -68, which is still in range.
  for (int i = 0; i < 6; ++i) monitor.rssiRead("phone", -95);
  EXPECT_EQ(lastState().first, P::leaving);
  // The link is up, but the test answers no request, so the grace runs out on the ticks alone.
  clock.clock.advanceSeconds(30);
  EXPECT_EQ(locks, 2);
}

TEST_F(ProximityMonitorTest, ReArmingWithTheSameSettingsKeepsTheRadio) {
  arm();
  verify("phone");
  monitor.rssiRead("phone", -60);
  const size_t reported = states.size();
  // The same token and settings make this a call without effect: no new radio, no report, and the
  // phone stays verified.
  monitor.start(kToken, ProximityConfig{});
  EXPECT_EQ(centralsMade, 1);
  EXPECT_EQ(states.size(), reported);
  EXPECT_TRUE(monitor.verified());

  ProximityConfig farther;
  farther.nearDbm = -90;
  monitor.start(kToken, farther);
  EXPECT_EQ(centralsMade, 2);
  EXPECT_EQ(lastState(), std::make_pair(P::searching, std::optional<int>()));
  EXPECT_FALSE(monitor.verified());
  EXPECT_EQ(monitor.config(), farther);

  // A changed token alone is enough to start over with a new radio.
  monitor.start(QByteArray::fromHex("ff"), farther);
  EXPECT_EQ(centralsMade, 3);
}

TEST_F(ProximityMonitorTest, StopDropsEverything) {
  arm();
  verify("phone");
  monitor.rssiRead("phone", -60);
  CentralDouble* old = central;
  const QStringList before = old->calls;
  monitor.stop();
  EXPECT_FALSE(monitor.armed());
  EXPECT_FALSE(monitor.evaluator());
  const size_t reported = states.size();
  // Longer than the 5 s loss timeout and the 30 s grace together, so a tick that survived stop()
  // would have locked by now.
  clock.clock.advanceSeconds(60);
  monitor.rssiRead("phone", -90);
  monitor.discovered("phone");
  EXPECT_EQ(states.size(), reported);
  EXPECT_EQ(locks, 0);
  EXPECT_EQ(clock.clock.pendingTimers(), 0u);
}

TEST_F(ProximityMonitorTest, MissingAdapterIsLoggedOncePerArming) {
  // Calls start() directly because arm() would also report the radio as powered on, which starts
  // the scan.
  monitor.start(kToken, {});
  monitor.centralStateChanged(BluetoothCentral::State::unsupported);
  monitor.centralStateChanged(BluetoothCentral::State::unsupported);
  monitor.centralStateChanged(BluetoothCentral::State::poweredOff);
  EXPECT_EQ(log().count("proximity: no Bluetooth adapter, cannot search for the phone"), 1);
  EXPECT_TRUE(central->calls.isEmpty());
  EXPECT_EQ(states.size(), 1u);
}

TEST_F(ProximityMonitorTest, FailedReadingIsAStepWithoutReading) {
  arm();
  verify("phone");
  monitor.rssiRead("phone", -60);
  clock.clock.advanceSeconds(5);
  // Evaluates at once instead of waiting for the 6.0 s tick. The last reading is exactly 5 s old,
  // so the link counts as lost, and the smoothed -60 is still reported.
  monitor.rssiRead("phone", std::nullopt);
  EXPECT_EQ(lastState(), std::make_pair(P::leaving, std::optional<int>(-60)));
}
