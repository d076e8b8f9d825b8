#pragma once
// Whether the desktop offers a tray for the host's icon, followed for the life of the host: a panel may
// start after the host (a start at login races the panel) and may go away and come back. A tray is either
// a StatusNotifier host (the StatusNotifierWatcher on the session bus, with a host registered) or an XEmbed
// tray (the owner of the screen's _NET_SYSTEM_TRAY_S<n> selection).
#include <functional>
#include <memory>

namespace platform {

class TrayWatch {
 public:
  virtual ~TrayWatch() = default;
  // A tray is there now.
  virtual bool available() const = 0;
};

}  // namespace platform
