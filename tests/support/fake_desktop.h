#pragma once
// A desktop made of fakes, through the same constructor main uses: a test gives the backends it cares about
// and every other facility is an inert one (no displays, no grants, an empty clipboard, silence...).
#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop.h"

namespace fakes {

// A test's own fake, owned by the test and lent to the desktop it builds.
template <class T>
std::shared_ptr<T> borrow(T& fake) {
  return std::shared_ptr<T>(&fake, [](T*) {});
}

class InertSink : public platform::EventSink {
 public:
  void postKey(platform::Keysym, bool, std::optional<platform::Modifiers>) override {}
  void holdModifiers(platform::Modifiers, bool) override {}
  void postText(std::u16string_view) override {}
  void movePointer(QPointF) override {}
  void postButton(platform::Button, bool, std::optional<platform::Modifiers>) override {}
  void postWheel(int32_t, int32_t, platform::Modifiers) override {}
  std::optional<QPointF> pointerLocation() override { return std::nullopt; }
  void warpPointer(QPointF) override {}
  void settle() override {}
};

class NoDisplays : public platform::DisplaySource {
 public:
  std::vector<platform::Display> displays() override { return {}; }
  std::optional<QPointF> pointer() override { return std::nullopt; }
};

class NoScreen : public platform::ScreenGrabber {
 public:
  bool canGrab() override { return false; }
  std::unique_ptr<platform::ScreenStream> startStream(const platform::ScreenStreamConfig&,
                                                      platform::ScreenStreamHandlers, QString* error) override {
    if (error) *error = QStringLiteral("no screen in this test");
    return nullptr;
  }
};

class NoGrants : public platform::Permissions {
 public:
  bool isTrusted() override { return false; }
  bool canPostEvents() override { return false; }
  bool canCaptureScreen() override { return false; }
  bool canRecordSound() override { return false; }
  void requestAccessibility() override {}
  void requestScreenCapture() override {}
  void openSettingsPane(const QString&) override {}
};

class EmptyClipboard : public platform::Clipboard {
 public:
  std::optional<QString> text() override { return std::nullopt; }
  void setText(const QString&) override {}
  void setFiles(const QList<QUrl>&) override {}
  std::optional<QUrl> firstFileUrl() override { return std::nullopt; }
};

class NoFocus : public platform::CaretSource {
 public:
  Outcome query(std::function<void(platform::CaretElement*)> q, std::chrono::milliseconds) override {
    q(nullptr);
    return Outcome::Answered;
  }
};

// Records nothing and never fails: the sound of a machine whose desktop plays nothing.
class Silence : public platform::AudioSource {
 public:
  std::unique_ptr<platform::AudioRecording> record(int, ChunkFn, FailFn) override {
    return std::make_unique<platform::AudioRecording>();
  }
};

class NoApps : public platform::AccessibilityTree {
 public:
  std::vector<platform::AccessibleRef> applications(const QString&) override { return {}; }
};

// Never confirms a name: no daemon answers in a test.
class NoAdvertising : public platform::Advertiser {
 public:
  void advertise(const QString&, const QString&, quint16, const TxtRecord&) override {}
  void withdraw() override {}
  QString registeredName() const override { return {}; }
};

// Started, never reports: a machine whose interfaces never change.
class StillNetwork : public platform::NetworkWatch {
 public:
  void start(std::function<void(const platform::NetworkSummary&)>) override {}
};

// A machine without Bluetooth.
class NoBluetooth : public platform::BluetoothCentral {
 public:
  State state() const override { return State::unsupported; }
  void scan(const QString&) override {}
  void stopScan() override {}
  bool isScanning() const override { return false; }
  void connect(const QString&) override {}
  void cancelConnection(const QString&) override {}
  bool isConnected(const QString&) const override { return false; }
  void readCharacteristic(const QString&, const QString&, const QString&) override {}
  void readRssi(const QString&) override {}
};

// A lock that never succeeds: a test that expects a lock gives its own.
class NoScreenLock : public platform::ScreenLock {
 public:
  void lock(Done done) override {
    if (done) done(false);
  }
};

class NoKeepAwake : public platform::KeepAwake {
 public:
  void holdIdle() override {}
  void releaseIdle() override {}
  void holdScreenSaver() override {}
  void releaseScreenSaver() override {}
};

class NoTray : public platform::TrayWatch {
 public:
  bool available() const override { return false; }
};

// No application is installed.
class NoLauncher : public platform::AppLauncher {
 public:
  platform::LaunchResult launch(const QString&) override { return platform::LaunchResult::notFound; }
};

// A machine that can be read for nothing.
class NoStats : public platform::SystemStats {
 public:
  std::optional<platform::CpuTicks> cpuTicks() override { return std::nullopt; }
  std::optional<platform::MemoryInfo> memory() override { return std::nullopt; }
  std::optional<double> volume() override { return std::nullopt; }
  platform::NowPlayingAnswer nowPlaying() override { return {}; }
};

using Backends = platform::Desktop::Backends;

// A desktop of the backends `give` sets, with an inert fake for each one it leaves out.
inline std::unique_ptr<platform::Desktop> desktop(const std::function<void(Backends&)>& give = {}) {
  Backends b;
  if (give) give(b);
  if (!b.input) b.input = std::make_shared<InertSink>();
  if (!b.grabber) b.grabber = std::make_shared<NoScreen>();
  if (!b.displays) b.displays = std::make_shared<NoDisplays>();
  if (!b.grants) b.grants = std::make_shared<NoGrants>();
  if (!b.clipboard) b.clipboard = std::make_shared<EmptyClipboard>();
  if (!b.caret) b.caret = std::make_shared<NoFocus>();
  if (!b.sound) b.sound = std::make_shared<Silence>();
  if (!b.accessibility) b.accessibility = std::make_shared<NoApps>();
  if (!b.advertise) b.advertise = [] { return std::make_unique<NoAdvertising>(); };
  if (!b.watchNetwork) b.watchNetwork = [](const QString&) { return std::make_unique<StillNetwork>(); };
  if (!b.bluetooth) b.bluetooth = [](platform::BluetoothCentral::Delegate&) { return std::make_unique<NoBluetooth>(); };
  if (!b.screenLock) b.screenLock = std::make_shared<NoScreenLock>();
  if (!b.keepAwake) b.keepAwake = [] { return std::make_unique<NoKeepAwake>(); };
  if (!b.watchScreenLock)
    b.watchScreenLock = [](std::function<void(bool)>) { return std::make_unique<platform::ScreenLockWatch>(); };
  if (!b.browseServices) {
    b.browseServices = [](const QStringList&, platform::ServiceBrowser::Results) {
      return std::make_unique<platform::ServiceBrowser>();
    };
  }
  if (!b.apps) b.apps = std::make_shared<NoLauncher>();
  if (!b.stats) b.stats = [] { return std::make_unique<NoStats>(); };
  if (!b.connectSessionBus) b.connectSessionBus = [] {};
  if (!b.watchTray) b.watchTray = [](std::function<void(bool)>) { return std::make_unique<NoTray>(); };
  return std::make_unique<platform::Desktop>(std::move(b));
}

}  // namespace fakes
