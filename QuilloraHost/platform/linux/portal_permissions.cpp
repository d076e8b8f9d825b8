// The grants as a Wayland desktop has them. XTest and an MIT-SHM grab reach only Xwayland's windows there, so
// input counts only while the desktop portal's remote-desktop session is started, and the screen only while
// that session shares its screen stream. That one session is asked for when a phone first needs it or the
// user asks for either grant, never at start.
#include "platform/audio_source.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/portal_remote_desktop.h"
#include "platform/linux/portal_restore_token.h"

namespace platform {

namespace {

class PortalPermissions final : public Permissions {
 public:
  explicit PortalPermissions(portal::RemoteDesktop& session) : session_(session) {}
  GrantWay grantWay() override {
    return session_.state() == portal::RemoteDesktop::State::unavailable ? GrantWay::none : GrantWay::portalConsent;
  }
  bool isTrusted() override { return canPostEvents(); }
  bool canPostEvents() override { return session_.state() == portal::RemoteDesktop::State::started; }
  bool canCaptureScreen() override { return session_.screenCast().inEffect(); }
  bool canRecordSound() override { return canRecordSystemSound(); }
  void requestAccessibility() override { session_.start(); }
  void requestScreenCapture() override { session_.start(); }
  void inputWantedByPhone() override {
    // A session the desktop closed (a lock, a log-out, a portal restart, "Stop sharing") is made again at
    // the next phone session, never within the one it was closed in; a remembered consent makes it silent.
    const auto state = session_.state();
    if (state == portal::RemoteDesktop::State::idle || state == portal::RemoteDesktop::State::closed) session_.start();
  }
  bool forgetGrants() override { return portal::forgetRememberedConsent(); }
  bool grantsKept() override { return !portal::RestoreTokenStore().load().isEmpty(); }
  void onInputGrantChange(std::function<void()> f) override { session_.subscribe(std::move(f)); }
  void openSettingsPane(const QString& anchor) override {
    // The desktop's own dialog is where input and the screen are granted.
    if (anchor == QLatin1String("Privacy_Accessibility") || anchor == QLatin1String("Privacy_ScreenCapture")) return;
    openPermissionsReadme();
  }

 private:
  portal::RemoteDesktop& session_;
};

}  // namespace

std::unique_ptr<Permissions> makePortalPermissions(portal::RemoteDesktop& session) {
  return std::make_unique<PortalPermissions>(session);
}

}  // namespace platform
