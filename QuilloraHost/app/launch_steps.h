#pragma once
// The host's launch steps after the permission probe: the checks that run once at launch, and the check
// made when the tray (or its menu window) first appears.
#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/scheduler.h"

class QSettings;

namespace base {
class SerialQueue;
}

// The launch checks (the channel self-test, and the install checks when they come) take seconds at worst,
// so they run one after another on their own serial queue, never on the main queue. `done` is posted to the
// main queue after the last one.
class LaunchChecks {
 public:
  using Check = std::pair<QString, std::function<void()>>;
  explicit LaunchChecks(std::vector<Check> checks);
  // Lets the queued checks finish, then joins the queue's thread.
  ~LaunchChecks();
  void start(base::Task done);

 private:
  std::vector<Check> checks_;
  std::unique_ptr<base::SerialQueue> queue_;
};

// When the tray first appears: the first run offers the welcome window, later runs the permission wizard
// when Accessibility is missing or the wizard asked to come back after a relaunch; 0.8 s after the
// appearance in either case.
class FirstAppearance {
 public:
  static inline const QString kDidShowWelcome = QStringLiteral("quillora.didShowWelcome");
  static inline const QString kResumeWizard = QStringLiteral("quillora.resumeWizardAfterRelaunch");
  static constexpr base::Duration kDelay = base::seconds(0.8);

  struct Hooks {
    std::function<void()> openWelcome;
    std::function<void()> presentWizard;
  };
  explicit FirstAppearance(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Reads and updates `settings` now; the chosen window is requested after kDelay on the main queue.
  void run(QSettings& settings, bool accessibilityTrusted);

 private:
  Hooks hooks_;
  base::Timer pending_;
};

// Linux keeps no privacy grants tied to a code signature, so a new build has nothing to reset; the check
// only says so in the log.
namespace InstallSignature {
void check();
}
