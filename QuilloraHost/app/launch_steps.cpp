/*
 * Runs the launch checks on a serial queue of their own, and picks the window offered when the
 * tray first appears. The welcome window takes precedence over the permission wizard, and either
 * is requested through a delayed main-queue timer held in pending_.
 */
#include "app/launch_steps.h"

#include <QSettings>

#include "base/serial_queue.h"
#include "protocol/host_log.h"

LaunchChecks::LaunchChecks(std::vector<Check> checks) : checks_(std::move(checks)) {}

LaunchChecks::~LaunchChecks() = default;

void LaunchChecks::start(base::Task done) {
  // The queue doubles as the started mark: a second call returns here and its `done` is dropped.
  if (queue_) return;
  queue_ = std::make_unique<base::SerialQueue>("quillora.launch");
  for (const Check& check : checks_) queue_->async(check.second);
  queue_->async([done = std::move(done)] {
    if (done) base::mainQueue().async(done);
  });
}

void FirstAppearance::run(QSettings& settings, bool accessibilityTrusted) {
  const bool resume = settings.value(kResumeWizard, false).toBool();
  // Removed as it is read, so one request brings the wizard back at most once.
  if (resume) settings.remove(kResumeWizard);
  if (!settings.value(kDidShowWelcome, false).toBool()) {
    // Set now, so that a welcome window closed at once is still never offered again.
    settings.setValue(kDidShowWelcome, true);
    settings.sync();
    pending_ = base::mainQueue().after(kDelay, [this] { hooks_.openWelcome(); });
    return;
  }
  settings.sync();
  if (!resume && accessibilityTrusted) return;
  pending_ = base::mainQueue().after(kDelay, [this] { hooks_.presentWizard(); });
}

void InstallSignature::check() {
  HostLog::write(QStringLiteral("install signature: not checked on Linux (no privacy grants to reset)"));
}
