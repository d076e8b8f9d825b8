#pragma once
// What the host may do as this desktop defines it: post input (XTest usable on the display, or /dev/uinput
// writable), capture the screen (an MIT-SHM grab of the root window works) and record the system's sound
// (the sound server answers and its default sink has a monitor; no screen is involved).
// Nothing here needs a Qt object, so the --tcc-probe child can ask before any exists.
#include <QString>

namespace platform {

class Permissions {
 public:
  virtual ~Permissions() = default;
  // The trusted-process check; on this desktop the same test as canPostEvents.
  virtual bool isTrusted() = 0;
  // The event-posting pre-flight.
  virtual bool canPostEvents() = 0;
  // The screen-capture pre-flight.
  virtual bool canCaptureScreen() = 0;
  // The system-sound pre-flight.
  virtual bool canRecordSound() = 0;
  // Asking for a grant: nothing on this desktop can raise one, so these only log what the user can do.
  virtual void requestAccessibility() = 0;
  virtual void requestScreenCapture() = 0;
  // Shows where the user reads how to grant (the README's permissions section). anchor names the grant.
  virtual void openSettingsPane(const QString& anchor) = 0;
};

Permissions& permissions();
void setPermissionsForTesting(Permissions* p);

// The --tcc-probe exit status of this process: 1 trusted, +2 may post events, +4 may capture the screen.
int probeStatus();

// Opens a URL with the desktop's opener (xdg-open), without a shell. False when it could not be started.
bool openUrl(const QString& url);

}  // namespace platform
