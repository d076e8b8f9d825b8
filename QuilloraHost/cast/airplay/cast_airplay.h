#pragma once
// AirPlay mirroring through the system's own mirroring menu: the host has no AirPlay sender, so it presses
// the controls a user would (the mirroring menu's item, its mirroring control, the receiver's row), watches
// for the receiver's PIN prompt so the phone can send the code, and watches the display topology to learn
// when mirroring really starts and stops. Everything goes through the desktop's accessibility tree and
// display list. Where the desktop has no such menu (Linux) the first step finds nothing, runs
// out of time and reports the failure, and the cast session guides the user instead.
// Main queue only; every timer holds the instance weakly.
#include <QString>
#include <functional>
#include <optional>

#include "base/scheduler.h"
#include "base/weak_handle.h"
#include "platform/accessibility_tree.h"
#include "platform/displays.h"

namespace platform {
class Desktop;
}

class CastAirPlay {
 public:
  // The applications whose windows may show a receiver's PIN prompt, searched in this order.
  static const QStringList& pinBundles();
  // The application that owns the mirroring menu.
  static const QString& controlCenterId();

  // The desktop outlives this object.
  explicit CastAirPlay(platform::Desktop& desktop);
  ~CastAirPlay();
  CastAirPlay(const CastAirPlay&) = delete;
  CastAirPlay& operator=(const CastAirPlay&) = delete;

  std::function<void()> onPinRequired;
  std::function<void()> onTriggerFailed;
  std::function<void()> onPicked;
  std::function<void(bool)> onMirrorChange;

  // Presses the way to the receiver named targetName; the outcome comes through onPicked or onTriggerFailed.
  void startTrigger(const QString& targetName);
  // Presses the same controls again to switch mirroring to targetName off; reports nothing.
  void teardownMirror(const QString& targetName);
  // Ends the running chain without a report.
  void cancelStep();
  void stopPinWatcher();
  void stopWatchers();
  // The display topology changed; the same check as the topology watcher's. The live displays call it while
  // the topology watcher runs.
  void displaysReconfigured();

  // Looks for the PIN prompt now instead of at the next poll; the result is pinField().
  void refreshPinField() { scanForPinField(); }
  // The secure text field of the PIN prompt now on screen, if any.
  const platform::AccessibleRef& pinField() const { return pinField_; }
  bool stepRunning() const { return stepTimer_.active() || stepKick_.active(); }

  // Whether some display mirrors another right now.
  bool mirrorActiveNow();

 private:
  using Search = std::function<platform::AccessibleRef()>;
  void step(double limitSeconds, const QString& code, Search find, std::function<void()> onFail,
            std::function<void(const platform::AccessibleRef&)> then);
  void stepFired(const std::shared_ptr<struct StepRun>& run);
  struct Chain;
  void runChain(const std::shared_ptr<Chain>& chain, int i);
  void startPinWatcher();
  void startTopologyWatcher();
  void scanForPinField();
  void checkTopology();

  platform::AccessibleRef ccApp();
  platform::AccessibleRef controlCenterExtra();
  platform::AccessibleRef mirroringToggle();
  platform::AccessibleRef deviceRow(const QString& targetName);

  platform::AccessibilityTree& tree();

  platform::Desktop& desktop_;
  base::Timer stepKick_;
  base::Timer stepTimer_;
  base::Timer pinTimer_;
  base::Timer topoTimer_;
  std::unique_ptr<platform::DisplayWatch> displayWatch_;
  platform::AccessibleRef pinField_;
  bool pinReported_ = false;
  std::optional<bool> lastMirror_;  // unknown until the topology is first looked at
  base::WeakAnchor<CastAirPlay> anchor_{this};
};
