/*
 * Opens or closes screen mirroring to a named receiver by pressing through Control Center's
 * accessibility elements. runChain gives each of three steps a search and a press; step repeats
 * the search on the main queue until a hit or a deadline, and a press leads on to the next step.
 * One step is pending at a time. startTrigger also starts two watchers, for a PIN prompt and for
 * changes in display mirroring, which go on after the chain ends. Callbacks reach the object
 * through handles from anchor_ and do nothing once it is gone.
 */
#include "cast/airplay/cast_airplay.h"

#include <algorithm>
#include <array>

#include "base/queue_check.h"
#include "platform/desktop.h"
#include "protocol/host_log.h"

using platform::AccessibleElement;
using platform::AccessibleRef;
using platform::AccessibleRole;

namespace {

// Unreadable texts already read as empty; what remains is trimming and Unicode lower-casing.
QString folded(const QString& s) { return s.trimmed().toLower(); }

bool hasPress(const AccessibleRef& e) { return e->actions().contains(QLatin1String(AccessibleElement::kPress)); }

// Depth-first, pre-order; depth d examines the element and d levels below it.
AccessibleRef findFirst(const AccessibleRef& e, int depth, const std::function<bool(const AccessibleRef&)>& pred) {
  if (!e) return nullptr;
  if (pred(e)) return e;
  if (depth < 1) return nullptr;
  // A match deep under an earlier child wins over one nearer the root under a later child.
  for (const auto& c : e->children())
    if (auto hit = findFirst(c, depth - 1, pred)) return hit;
  return nullptr;
}

// The element or one of its nearest three ancestors that can be pressed: a label's row often holds the action.
AccessibleRef actionable(AccessibleRef e) {
  for (int i = 0; i < 4 && e; ++i) {
    if (hasPress(e)) return e;
    // The fourth element is the last one tested, so its parent is not asked for.
    if (i < 3) e = e->parent();
  }
  return nullptr;
}

}  // namespace

// One step's search, deadline and outcomes, shared by the immediate call and the repeating timer
// so that both keep to the same deadline.
struct StepRun {
  QString code;
  base::Instant deadline{};
  std::function<AccessibleRef()> find;
  std::function<void()> onFail;
  std::function<void(const AccessibleRef&)> then;
};

const QStringList& CastAirPlay::pinBundles() {
  static const QStringList ids{QStringLiteral("com.apple.controlcenter"), QStringLiteral("com.apple.AirPlayUIAgent"),
                               QStringLiteral("com.apple.coreautha"), QStringLiteral("com.apple.CoreAuthUI")};
  return ids;
}

const QString& CastAirPlay::controlCenterId() {
  static const QString id = QStringLiteral("com.apple.controlcenter");
  return id;
}

CastAirPlay::CastAirPlay(platform::Desktop& desktop) : desktop_(desktop) {}

// Drops the anchor before the other members are destroyed, so callbacks still pending find no
// object.
CastAirPlay::~CastAirPlay() { anchor_.reset(); }

platform::AccessibilityTree& CastAirPlay::tree() { return desktop_.accessibility(); }

bool CastAirPlay::mirrorActiveNow() {
  const auto ds = desktop_.displays().displays();
  return std::any_of(ds.begin(), ds.end(), [](const platform::Display& d) { return d.mirrored; });
}

// ---- the chain of presses

void CastAirPlay::step(double limitSeconds, const QString& code, Search find, std::function<void()> onFail,
                       std::function<void(const AccessibleRef&)> then) {
  auto run = std::make_shared<StepRun>();
  run->code = code;
  // A limit of 3 s leaves room for the first search and about ten repeats.
  run->deadline = base::mainQueue().now() + base::seconds(limitSeconds);
  run->find = std::move(find);
  run->onFail = std::move(onFail);
  run->then = std::move(then);
  // A step still pending ends here silently: neither its onFail nor its then runs.
  cancelStep();
  // The first search runs at once, then every 0.3 s.
  stepKick_ = base::mainQueue().after(base::Duration::zero(), [w = anchor_.handle(), run] {
    if (CastAirPlay* self = w.get()) self->stepFired(run);
  });
  stepTimer_ = base::mainQueue().repeating(base::seconds(0.3), [w = anchor_.handle(), run] {
    if (CastAirPlay* self = w.get()) self->stepFired(run);
  });
}

void CastAirPlay::stepFired(const std::shared_ptr<StepRun>& run) {
  AccessibleRef hit = run->find();
  if (hit) {
    // Must come before then, which may start the next step: cancelling afterwards would stop that
    // step's new timers.
    cancelStep();
    run->then(hit);
    return;
  }
  // The deadline counts only after a search that found nothing, so a late hit still wins.
  if (base::mainQueue().now() >= run->deadline) {
    cancelStep();
    run->onFail();
  }
}

void CastAirPlay::cancelStep() {
  QUILLORA_ON_MAIN();
  stepKick_.cancel();
  stepTimer_.cancel();
}

// The same three presses open the receiver's mirroring and, on a receiver already mirrored, close it.
struct CastAirPlay::Chain {
  QString targetName;
  // Seconds allowed for each step, in the order of kCodes.
  std::array<double, 3> limits;
  // Gets the code of the step that ran out of time; later steps are not tried.
  std::function<void(const char* code)> fail;
  // May be empty, as for a teardown. Runs after the third press, which does not yet mean that
  // mirroring has changed.
  std::function<void()> done;
};

// Runs step i and, from its press, step i + 1. A step's limit starts only after the press before
// it, so a trigger's 3, 5 and 8 s can add up to about 16 s.
void CastAirPlay::runChain(const std::shared_ptr<Chain>& chain, int i) {
  static const char* const kCodes[] = {"cc", "mirroring", "target"};
  const auto w = anchor_.handle();
  Search find = [w, chain, i]() -> AccessibleRef {
    CastAirPlay* self = w.get();
    if (!self) return nullptr;
    if (i == 0) return self->controlCenterExtra();
    if (i == 1) return self->mirroringToggle();
    return self->deviceRow(chain->targetName);
  };
  step(
      chain->limits[i], QString::fromLatin1(kCodes[i]), std::move(find), [chain, i] { chain->fail(kCodes[i]); },
      [w, chain, i](const AccessibleRef& e) {
        e->press();  // its result says nothing: the next search shows whether it worked
        CastAirPlay* self = w.get();
        if (!self) return;
        if (i < 2) self->runChain(chain, i + 1);
        else if (chain->done) chain->done();
      });
}

void CastAirPlay::startTrigger(const QString& targetName) {
  QUILLORA_ON_MAIN();
  cancelStep();
  startPinWatcher();
  // Reads the current mirror state before the first press, so that what the chain brings about is
  // noticed as a change.
  startTopologyWatcher();
  const auto w = anchor_.handle();
  auto chain = std::make_shared<Chain>();
  chain->targetName = targetName;
  chain->limits = {3.0, 5.0, 8.0};
  chain->fail = [w](const char* code) {
    HostLog::write(QStringLiteral("cast trigger fail ") + QLatin1String(code));
    if (CastAirPlay* self = w.get(); self && self->onTriggerFailed) self->onTriggerFailed();
  };
  chain->done = [w] {
    if (CastAirPlay* self = w.get(); self && self->onPicked) self->onPicked();
  };
  runChain(chain, 0);
}

// Leaves the watchers as they are, so a running topology watcher reports the mirror going down. It
// replaces a trigger step still pending, and a failure is only logged.
void CastAirPlay::teardownMirror(const QString& targetName) {
  QUILLORA_ON_MAIN();
  auto chain = std::make_shared<Chain>();
  chain->targetName = targetName;
  chain->limits = {3.0, 5.0, 6.0};
  chain->fail = [](const char* code) { HostLog::write(QStringLiteral("cast teardown fail ") + QLatin1String(code)); };
  runChain(chain, 0);
}

// ---- the searches

AccessibleRef CastAirPlay::ccApp() {
  const auto apps = tree().applications(controlCenterId());
  return apps.empty() ? nullptr : apps.front();
}

AccessibleRef CastAirPlay::controlCenterExtra() {
  const AccessibleRef app = ccApp();
  if (!app) return nullptr;
  const auto w = anchor_.handle();
  AccessibleRef hit = findFirst(app, 3, [w](const AccessibleRef& e) {
    if (!w) return false;
    return e->role() == AccessibleRole::menuBarItem && (e->identifier().endsWith(QLatin1String("controlcenter")) ||
                                                        folded(e->description()) == QLatin1String("control center"));
  });
  // An item that cannot be pressed, nor its nearest ancestors, counts as not found, and the step
  // keeps searching.
  return hit ? actionable(hit) : nullptr;
}

AccessibleRef CastAirPlay::mirroringToggle() {
  const AccessibleRef app = ccApp();
  if (!app) return nullptr;
  const auto w = anchor_.handle();
  for (const auto& win : app->windows()) {
    AccessibleRef hit = findFirst(win, 8, [w](const AccessibleRef& e) {
      if (!w) return false;
      return e->identifier().toLower().contains(QLatin1String("mirror")) ||
             folded(e->title()).contains(QLatin1String("screen mirroring")) ||
             folded(e->description()).contains(QLatin1String("screen mirroring"));
    });
    // The first window with a match decides. If nothing near the match can be pressed, the result
    // is null and the next search starts afresh.
    if (hit) return actionable(hit);
  }
  return nullptr;
}

AccessibleRef CastAirPlay::deviceRow(const QString& targetName) {
  const QString name = folded(targetName);
  // An empty name would equal any blank title.
  if (name.isEmpty()) return nullptr;
  const AccessibleRef app = ccApp();
  if (!app) return nullptr;
  const auto w = anchor_.handle();
  // A name of one or two characters would be inside too many labels: it must match a label whole.
  const bool partial = name.size() >= 3;
  for (const auto& win : app->windows()) {
    AccessibleRef hit = findFirst(win, 10, [w, &name, partial](const AccessibleRef& e) {
      if (!w) return false;
      const AccessibleRole r = e->role();
      if (r != AccessibleRole::checkBox && r != AccessibleRole::button && r != AccessibleRole::cell &&
          r != AccessibleRole::row)
        return false;
      const QString t = folded(e->title());
      const QString d = folded(e->description());
      // A target "TV" matches just the label "tv", while "Den TV" is also found inside "den tv,
      // connected".
      return t == name || d == name || (partial && (t.contains(name) || d.contains(name)));
    });
    if (hit) return actionable(hit);
  }
  return nullptr;
}

// ---- the PIN watcher

void CastAirPlay::startPinWatcher() {
  pinReported_ = false;
  pinField_.reset();
  pinTimer_ = base::mainQueue().repeating(base::seconds(0.5), [w = anchor_.handle()] {
    if (CastAirPlay* self = w.get()) self->scanForPinField();
  });
}

// Stops at the first secure text field in the listed apps' windows. pinField_ is renewed at each
// scan that finds one, while pinReported_ limits onPinRequired to one call per prompt.
void CastAirPlay::scanForPinField() {
  const auto w = anchor_.handle();
  for (const QString& id : pinBundles()) {
    for (const auto& app : tree().applications(id)) {
      for (const auto& win : app->windows()) {
        AccessibleRef field = findFirst(win, 8, [w](const AccessibleRef& e) { return w && e->isSecureTextField(); });
        if (!field) continue;
        pinField_ = field;
        if (!pinReported_) {
          // Set before the callback, so that a stopPinWatcher call made inside it is not undone.
          pinReported_ = true;
          HostLog::write(QStringLiteral("cast pin dialog"));
          if (onPinRequired) onPinRequired();
        }
        return;
      }
    }
  }
  // The prompt went away: the next one is reported again.
  if (pinField_) {
    pinField_.reset();
    pinReported_ = false;
  }
}

void CastAirPlay::stopPinWatcher() {
  QUILLORA_ON_MAIN();
  pinTimer_.cancel();
  pinField_.reset();
  pinReported_ = false;
}

// Also abandons a chain in progress, without calling onTriggerFailed.
void CastAirPlay::stopWatchers() {
  QUILLORA_ON_MAIN();
  cancelStep();
  pinTimer_.cancel();
  topoTimer_.cancel();
  displayWatch_.reset();
  pinField_.reset();
  pinReported_ = false;
}

// ---- the display topology

void CastAirPlay::startTopologyWatcher() {
  lastMirror_ = mirrorActiveNow();
  topoTimer_ = base::mainQueue().repeating(base::seconds(1.0), [w = anchor_.handle()] {
    if (CastAirPlay* self = w.get()) self->checkTopology();
  });
  // The poll alone would learn of a change up to a second late; the reconfiguration tells at once.
  if (!displayWatch_) {
    displayWatch_ = desktop_.watchDisplays([w = anchor_.handle()] {
      if (CastAirPlay* self = w.get()) self->displaysReconfigured();
    });
  }
}

void CastAirPlay::displaysReconfigured() {
  QUILLORA_ON_MAIN();
  // Queued rather than checked inside the notification, so the displays are read on a later turn
  // of the main queue.
  base::mainQueue().async([w = anchor_.handle()] {
    if (CastAirPlay* self = w.get()) self->checkTopology();
  });
}

// Both the poll and the notification end here. Whichever sees a change first stores it in
// lastMirror_, so the other finds the same value and reports nothing.
void CastAirPlay::checkTopology() {
  const bool m = mirrorActiveNow();
  // Without a baseline, the first reading becomes one and is not reported.
  if (!lastMirror_) {
    lastMirror_ = m;
    return;
  }
  if (m == *lastMirror_) return;
  lastMirror_ = m;
  HostLog::write(QStringLiteral("cast mirror ") + (m ? QStringLiteral("up") : QStringLiteral("down")));
  if (onMirrorChange) onMirrorChange(m);
}
