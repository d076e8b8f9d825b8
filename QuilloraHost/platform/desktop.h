#pragma once
// The desktop this host runs on: what kind it is and one backend of each facility, made once in main and
// passed down to the server and the app. Nothing above the platform layer reaches a backend any other way;
// a test builds its desktop from fakes through the same constructor.
#include <functional>
#include <memory>
#include <vector>

#include "platform/accessibility_tree.h"
#include "platform/audio_source.h"
#include "platform/caret_source.h"
#include "platform/clipboard.h"
#include "platform/desktop_kind.h"
#include "platform/displays.h"
#include "platform/event_sink.h"
#include "platform/permissions.h"
#include "platform/screen_grabber.h"

namespace platform {

class Desktop {
 public:
  using DisplayWatchFactory = std::function<std::unique_ptr<DisplayWatch>(std::function<void()> onChange)>;
  using PointerWatchFactory = std::function<std::unique_ptr<PointerWatch>()>;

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
