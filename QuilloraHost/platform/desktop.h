#pragma once
// The desktop this host runs on: what kind it is and one backend of each facility, made once in main and
// passed down to the server and the app. Nothing above the platform layer reaches a backend any other way;
// a test builds its desktop from fakes through the same constructor.
#include <functional>
#include <memory>
#include <vector>

#include "platform/accessibility_tree.h"
#include "platform/advertiser.h"
#include "platform/app_launcher.h"
#include "platform/audio_source.h"
#include "platform/bluetooth_central.h"
#include "platform/caret_source.h"
#include "platform/clipboard.h"
#include "platform/desktop_kind.h"
#include "platform/displays.h"
#include "platform/event_sink.h"
#include "platform/keep_awake.h"
#include "platform/network_watch.h"
#include "platform/permissions.h"
#include "platform/screen_grabber.h"
#include "platform/screen_lock.h"
#include "platform/screen_lock_watch.h"
#include "platform/service_browser.h"
#include "platform/system_stats.h"
#include "platform/tray_watch.h"

namespace platform {

class Desktop {
 public:
  using DisplayWatchFactory = std::function<std::unique_ptr<DisplayWatch>(std::function<void()> onChange)>;
  using PointerWatchFactory = std::function<std::unique_ptr<PointerWatch>()>;
  // One advertisement of the host's service on the local network (DNS-SD); a daemon that is not there yet
  // is waited for.
  using AdvertiserFactory = std::function<std::unique_ptr<Advertiser>()>;
  // A watch of the network interfaces on a thread of its own, named `label`.
  using NetworkWatchFactory = std::function<std::unique_ptr<NetworkWatch>(const QString& label)>;
  // A Bluetooth central reporting to the delegate; without an adapter it reports State::unsupported.
  using CentralFactory = std::function<std::unique_ptr<BluetoothCentral>(BluetoothCentral::Delegate&)>;
  using KeepAwakeFactory = std::function<std::unique_ptr<KeepAwake>()>;
  // Calls onChange on the main queue when the screen is locked or unlocked, until the returned object is
  // destroyed; without the desktop's lock sources nothing is reported.
  using ScreenLockWatchFactory =
      std::function<std::unique_ptr<ScreenLockWatch>(std::function<void(bool locked)> onChange)>;
  // Browses the given service types (e.g. "_googlecast._tcp") in the default domain. Main queue only;
  // returns at once; a daemon that appears later is used.
  using ServiceBrowserFactory =
      std::function<std::unique_ptr<ServiceBrowser>(const QStringList& types, ServiceBrowser::Results onResults)>;
  // Main thread, after the application object exists: `changed` runs on the main thread with the new
  // answer each time it changes, never from inside the call.
  using TrayWatchFactory = std::function<std::unique_ptr<TrayWatch>(std::function<void(bool available)> changed)>;
  // Made once by each sampler of the machine's load, memory, volume and media.
  using SystemStatsFactory = std::function<std::unique_ptr<SystemStats>()>;

  struct Backends {
    DesktopKind kind = DesktopKind::X11;
    Compositor compositor = Compositor::Other;
    std::shared_ptr<EventSink> input;
    std::shared_ptr<ScreenGrabber> grabber;
    std::shared_ptr<DisplaySource> displays;
    // Null: the display configuration is not watched (a fixed set of displays).
    DisplayWatchFactory watchDisplays;
    // Null: a watch that reads displays->pointer() at each ask.
    PointerWatchFactory watchPointer;
    std::shared_ptr<Permissions> grants;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<CaretSource> caret;
    std::shared_ptr<AudioSource> sound;
    std::shared_ptr<AccessibilityTree> accessibility;
    AdvertiserFactory advertise;
    NetworkWatchFactory watchNetwork;
    CentralFactory bluetooth;
    std::shared_ptr<ScreenLock> screenLock;
    KeepAwakeFactory keepAwake;
    ScreenLockWatchFactory watchScreenLock;
    ServiceBrowserFactory browseServices;
    std::shared_ptr<AppLauncher> apps;
    TrayWatchFactory watchTray;
    SystemStatsFactory stats;
    // Blocks until the process's session-bus connection is made (or has failed), so that the first window's
    // accessibility bridge finds it up. Any thread but the main one; callable more than once.
    std::function<void()> connectSessionBus;
    // Kept alive for the backends, which hold them by reference (the portal session, Xwayland's displays,
    // the cursor state and the like).
    std::vector<std::shared_ptr<void>> sharedByBackends;
  };

  // Every backend must be given.
  explicit Desktop(Backends backends);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  DesktopKind kind() const { return b_.kind; }
  Compositor compositor() const { return b_.compositor; }
  bool portal() const { return b_.kind == DesktopKind::Portal; }

  EventSink& input() { return *b_.input; }
  ScreenGrabber& grabber() { return *b_.grabber; }
  DisplaySource& displays() { return *b_.displays; }
  // Calls onChange on the main queue after each change of the display configuration until the returned
  // object is destroyed.
  std::unique_ptr<DisplayWatch> watchDisplays(std::function<void()> onChange);
  std::unique_ptr<PointerWatch> watchPointer();
  Permissions& grants() { return *b_.grants; }
  Clipboard& clipboard() { return *b_.clipboard; }
  CaretSource& caret() { return *b_.caret; }
  AudioSource& sound() { return *b_.sound; }
  AccessibilityTree& accessibility() { return *b_.accessibility; }
  std::unique_ptr<Advertiser> advertise() const { return b_.advertise(); }
  std::unique_ptr<NetworkWatch> watchNetwork(const QString& label) const { return b_.watchNetwork(label); }
  std::unique_ptr<BluetoothCentral> bluetooth(BluetoothCentral::Delegate& delegate) const {
    return b_.bluetooth(delegate);
  }
  ScreenLock& screenLock() { return *b_.screenLock; }
  std::unique_ptr<KeepAwake> keepAwake() const { return b_.keepAwake(); }
  std::unique_ptr<ScreenLockWatch> watchScreenLock(std::function<void(bool locked)> onChange) const {
    return b_.watchScreenLock(std::move(onChange));
  }
  const ServiceBrowserFactory& browseServices() const { return b_.browseServices; }
  AppLauncher& apps() { return *b_.apps; }
  std::unique_ptr<TrayWatch> watchTray(std::function<void(bool available)> changed) const {
    return b_.watchTray(std::move(changed));
  }
  std::unique_ptr<SystemStats> systemStats() const { return b_.stats(); }
  void connectSessionBus() const { b_.connectSessionBus(); }

 private:
  Backends b_;
};

// This machine's desktop: decides once whether it is an X11 session or a Wayland one served through the
// desktop portal, logs why, and makes every backend that implies. Main thread, after the application object.
std::unique_ptr<Desktop> makeLinuxDesktop();

// Before the application object exists: on a Wayland session with an X display, Qt is told to use its X11
// plugin (it would pick its Wayland one), unless the user chose a plugin. The host's windows, overlay and
// clipboard stay X11 clients of the compositor's Xwayland there.
void chooseGuiPlatform();

}  // namespace platform
