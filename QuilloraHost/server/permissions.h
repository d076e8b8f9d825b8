#pragma once
// The host's view of what it may do on this desktop: post input (XTest on the display, or the desktop
// portal's remote-desktop session), grab the screen (an MIT-SHM grab of the root window, or that session's
// screen stream) and record the computer's sound (the sound server's monitor). It keeps
// the grants in the host state, runs the probe child that sees grants this process cannot yet, builds the
// "perms" report the phone reads, and carries out the fixes a phone or the menu ask for. Main queue only.
#include <QJsonArray>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "base/weak_handle.h"

namespace platform {
class GrantChecks;
class Permissions;
}  // namespace platform
class HostState;
class PhoneChannel;

class HostPermissions {
 public:
  // grants: the desktop's; probeExecutable: the program run with --tcc-probe; empty: this executable.
  HostPermissions(PhoneChannel& phone, HostState& state, platform::Permissions& grants, QString probeExecutable);
  ~HostPermissions();

  // Each re-reads its grant; a change of input or screen is reported to the phone.
  void refreshAccessibility();
  void refreshScreenRecording();
  void refreshSound();
  // Both checks at once on a worker of their own, for a caller that asks often (the wizard's watch): each
  // check talks to the X server, which the main queue must not wait for. The results are published on the
  // main queue as the two refreshes publish them; a call while a check runs is dropped. An answer that the
  // desktop overtook (it changed the grant while the check ran) is dropped: it is older than the state.
  // What the checks talk to (the X connection and its shared-memory segment) stays open on the worker from
  // one call to the next, until endBackgroundChecks.
  void refreshInBackground();
  // The caller stopped asking: the worker lets go of what its checks held open.
  void endBackgroundChecks();
  void requestAccessibility();
  void requestScreenRecording();
  void refreshFreshGrants();
  // A phone's session opened: the desktop may be asked for input now (a Wayland session's portal).
  void phoneSessionOpened();
  QJsonArray permsItems() const;
  // The same for the owners that hold no HostPermissions of their own (the cast starts).
  static void refreshScreenRecording(PhoneChannel& phone, HostState& state, platform::Permissions& grants);
  // The items name the way this desktop grants (grants.grantWay()).
  static QJsonArray permsItems(const HostState& state, platform::Permissions& grants);
  // The phone's current "perms" report, sent to the live connection.
  void sendPerms();
  void fixPermission(const QString& id);
  void resetPermissions();
  void relaunch();

 private:
  // The desktop changed the input grant by itself (on Wayland the screen grant with it): the phone hears of
  // it once, even when nothing it reads changed (a refusal while input was already off).
  void inputGrantChanged();
  // One-shot delays of the permission steps; they die with this object.
  void after(double seconds, std::function<void()> task);
  // Publishes one check's answer: the in-process flag follows it, the sticky grant only rises, and the
  // phone hears of a change.
  static void applyInput(PhoneChannel& phone, HostState& state, platform::Permissions& grants, bool trusted);
  static void applyScreen(PhoneChannel& phone, HostState& state, platform::Permissions& grants, bool trusted);

  PhoneChannel& phone_;
  HostState& state_;
  platform::Permissions& grants_;
  QString probeExecutable_;
  base::WeakAnchor<HostPermissions> anchor_{this};
  std::unique_ptr<base::SerialQueue> probeQueue_;
  std::unique_ptr<base::SerialQueue> checkQueue_;
  // Touched on checkQueue_ only.
  std::unique_ptr<platform::GrantChecks> checks_;
  bool probeInFlight_ = false;
  bool checkInFlight_ = false;
  uint64_t inputGrantChanges_ = 0;  // counts inputGrantChanged, so a check can tell it was overtaken
  std::optional<base::Instant> lastProbeAt_;
  std::vector<base::Timer> delayed_;
};
