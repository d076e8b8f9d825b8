#pragma once
// What the host may do as this desktop defines it: post input (on X11, XTest usable on the display; on a
// Wayland session, a remote-desktop session of the desktop portal started with keyboard and pointer, which
// the user allows in the desktop's own dialog), capture the screen (an MIT-SHM grab of the root window
// works; on a Wayland session, that portal session shares its screen stream: the same dialog) and record the system's sound (the sound server answers and its default sink has a monitor; no
// screen is involved).
// The --tcc-probe child asks before any Qt object exists; it cannot see this process's portal session, so
// on a Wayland session it never reports input or the screen.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// The two pre-flights for a caller that asks again and again (the permission wizard's watch): what they
// talk to stays open from one ask to the next (on X11 one connection and one shared-memory segment) and is
// let go with this object. Made, asked and destroyed on one thread.
class GrantChecks {
 public:
  virtual ~GrantChecks() = default;
  virtual bool canPostEvents() = 0;
  virtual bool canCaptureScreen() = 0;
};

// How this desktop grants input and the screen, which the texts that tell the user name.
enum class GrantWay : uint8_t {
  xtest,              // X11: XTest on the display and an MIT-SHM grab of the screen
  portalConsent,      // the desktop portal's "Remote desktop" consent, for both at once
  none,               // a Wayland desktop whose portal has no remote desktop: neither can be had
  compositorGlobals,  // a wlroots compositor's virtual devices and screen copy, offered without asking
};

class Permissions {
 public:
  virtual ~Permissions() = default;
  // May change once the desktop was asked (a portal turns out to have no remote desktop).
  virtual GrantWay grantWay() { return GrantWay::xtest; }
  // The trusted-process check; on this desktop the same test as canPostEvents.
  virtual bool isTrusted() = 0;
  // The event-posting pre-flight.
  virtual bool canPostEvents() = 0;
  // The screen-capture pre-flight.
  virtual bool canCaptureScreen() = 0;
  // The system-sound pre-flight.
  virtual bool canRecordSound() = 0;
  // Asking for a grant. On X11 nothing can raise one, so these only log what the user can do; on a Wayland
  // session either asks the desktop for its one session again (the user pressed for it).
  virtual void requestAccessibility() = 0;
  virtual void requestScreenCapture() = 0;
  // A paired phone opened its session. Where input is a session the desktop asks the user for, it is
  // asked for now unless it is running or was refused since this process started (a refusal is asked about
  // again only on the user's request); a session the desktop ended is made again.
  virtual void inputWantedByPhone() {}
  // Forgets what the desktop remembers for this program (a kept consent), so the next session asks again.
  // True when something was forgotten.
  virtual bool forgetGrants() { return false; }
  // The desktop keeps a consent for this program (what forgetGrants forgets): its next session starts
  // without asking, so nothing is left for the user to grant.
  virtual bool grantsKept() { return false; }
  // f runs on the main thread whenever the input grant changes by itself (the user answered the desktop's
  // dialog, the desktop ended the session); on a Wayland session the screen grant changes with it.
  virtual void onInputGrantChange(std::function<void()> f) { (void)f; }
  // Repeated checks; by default each ask is this object's own pre-flight.
  virtual std::unique_ptr<GrantChecks> openChecks();
  // Shows where the user reads how to grant (the README's permissions section). anchor names the grant.
  virtual void openSettingsPane(const QString& anchor) = 0;
};

// The --tcc-probe exit status of this process: 1 trusted, +2 may post events, +4 may capture the screen.
int probeStatus();

// Opens a URL with the desktop's opener (xdg-open), without a shell. False when it could not be started.
bool openUrl(const QString& url);

}  // namespace platform
