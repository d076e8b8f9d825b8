/*
 * Two paths run through the controller. setMode and a timer turned on find the display under the
 * pointer, create the panel on first need, fit it to that display and fade it in. setTarget stores
 * a goal and starts a repeating timer, whose ticks ease renderN_ towards targetN_ and send the
 * result either to the view or to the real pointer. ink and reset stop that timer, and reset also
 * fades the panel out.
 */
#include "desktop/overlay_controller.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <cmath>

#include "base/queue_check.h"
#include "desktop/overlay_geometry.h"
#include "desktop/overlay_panel.h"
#include "desktop/overlay_view.h"
#include "platform/desktop.h"

namespace desktop {

namespace {
constexpr double kFadeSeconds = 0.15;
constexpr double kSmoothPeriod = 1.0 / 120.0;
// In fractions of the display: 0.0003 of a 1920-pixel width is about 0.6 pixel, so a smaller
// remainder counts as arrived.
constexpr double kSnap = 0.0003;
constexpr double kResetSpotFactor = 0.12;

// std::clamp would hand NaN through, and a NaN in renderN_ would make the smoothing steps after it
// NaN as well.
double clampUnit(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }
}  // namespace

OverlayController::OverlayController(platform::Desktop& desktop)
    : displays_(desktop.displays()), cursorSource_([&sink = desktop.input()](QPoint p) {
        sink.movePointer(QPointF(p));
        sink.settle();
      }) {}

OverlayController::~OverlayController() {
  smoothTimer_.cancel();
  panel_.reset();  // before the view it shows
}

QColor OverlayController::defaultColor() { return QColor::fromRgb(61, 91, 255); }

QColor OverlayController::colorFromHex(const std::optional<QString>& hex) {
  if (!hex || hex->size() != 6) return defaultColor();
  uint32_t v = 0;
  for (QChar c : *hex) {
    int d;
    if (c >= u'0' && c <= u'9') d = c.unicode() - u'0';
    else if (c >= u'a' && c <= u'f') d = c.unicode() - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c.unicode() - u'A' + 10;
    else return defaultColor();
    // Each digit shifts the earlier ones up four bits: "3d5bff" becomes 0x3d5bff, which splits
    // into 61, 91 and 255.
    v = v << 4 | uint32_t(d);
  }
  return QColor::fromRgb(int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff));
}

std::optional<platform::Display> OverlayController::resolveScreen() const {
  auto ds = displays_.displays();
  if (ds.empty()) return std::nullopt;
  if (auto p = displays_.pointer())
    if (auto d = platform::displayContaining(ds, *p)) return d;
  return platform::mainDisplay(ds);
}

bool OverlayController::makePanel() {
  if (panel_) return true;
  // A window needs the GUI application; a headless host has no overlay.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  view_ = std::make_unique<OverlayView>();
  panel_ = std::make_unique<OverlayPanel>(view_.get());
  panel_->setAlpha(0);
  return true;
}

void OverlayController::retarget(const platform::Display& display) {
  if (!panel_) return;
  // Driving the pointer may have set targetScreen_ without moving the panel, so the panel's own
  // frame is compared as well as the display's id.
  if (targetScreen_ && targetScreen_->id == display.id && panel_->frame() == display.frame) return;
  targetScreen_ = display;
  panel_->setFrame(display.frame);
  view_->setSize(panel_->drawingSize());
  view_->layoutLayers();
}

void OverlayController::show() {
  if (!panel_) return;
  panel_->orderFront();
  if (!visible_) {
    visible_ = true;
    panel_->fadeTo(1.0, base::seconds(kFadeSeconds));
  }
}

void OverlayController::hide() {
  if (!panel_ || !visible_) return;
  visible_ = false;
  // A show during the fade replaces it; this completion then finds the panel not transparent and keeps it.
  panel_->fadeTo(0.0, base::seconds(kFadeSeconds), [this] {
    if (panel_ && panel_->alpha() == 0.0) panel_->orderOut();
  });
}

void OverlayController::setMode(const QString& mode, double rf, int64_t dim, const std::optional<QString>& col) {
  QUILLORA_ON_MAIN();
  if (mode == QLatin1String("off")) {
    reset();
    return;
  }
  auto display = resolveScreen();
  if (!display) return;
  if (!makePanel()) return;
  retarget(*display);
  if (view_) {
    rf = std::isnan(rf) ? 0.02 : std::clamp(rf, 0.02, 0.5);
    dim = std::clamp<int64_t>(dim, 0, 100);
    view_->configure(mode, rf, int(dim), colorFromHex(col));
  }
  show();
  paintNow();
}

void OverlayController::setTarget(QPointF point, bool cursor) {
  QUILLORA_ON_MAIN();
  targetN_ = boundNormalized(point);
  drivingCursor_ = cursor;
  // Only an idle loop picks a new starting point, which for the cursor is where the real pointer
  // stands; a running one keeps renderN_ and bends towards the new goal.
  if (!smoothTimer_.active()) {
    if (cursor) {
      if (!targetScreen_) targetScreen_ = resolveScreen();
      renderN_ = currentCursorNormalized();
    } else {
      renderN_ = targetN_;
      if (view_) view_->moveTo(renderN_);
    }
  }
  startLoop();
  // Needed for the jump above: the first tick then finds no distance left and returns without
  // painting.
  paintNow();
}

void OverlayController::startLoop() {
  if (smoothTimer_.active()) return;
  smoothTimer_ = base::mainQueue().repeating(base::seconds(kSmoothPeriod), [this] { tick(); });
  tick();  // the first tick is due at once
}

void OverlayController::stopLoop() { smoothTimer_.cancel(); }

// A tick covers half the remaining way (smoothing_ is 0.5): a distance of 0.4 goes to 0.2, 0.1 and
// so on, is below kSnap after 11 ticks, about 0.09 s, and the next tick snaps. The timer keeps
// running after that, ready for a new target.
void OverlayController::tick() {
  QPointF d = targetN_ - renderN_;
  if (std::abs(d.x()) < kSnap && std::abs(d.y()) < kSnap) {
    renderN_ = targetN_;
    return;
  }
  renderN_ += smoothing_ * d;
  if (drivingCursor_) {
    postCursor(renderN_);
  } else if (view_) {
    view_->moveTo(renderN_);
    // One paint per tick that moved something, at the tick: the loop's rate is the paint rate.
    paintNow();
  }
}

void OverlayController::paintNow() {
  if (panel_) panel_->flush();
}

void OverlayController::postCursor(QPointF n) {
  if (!targetScreen_) targetScreen_ = resolveScreen();
  if (!targetScreen_) return;
  const QRect f = targetScreen_->frame;
  // An empty frame would give std::clamp an upper bound below its lower one, and lround has no
  // meaningful result for infinity or NaN.
  if (f.isEmpty() || !std::isfinite(n.x()) || !std::isfinite(n.y())) return;
  // Kept on the display: X carries pointer positions as 16-bit values, and a far-off point would wrap.
  double x = std::clamp(f.x() + f.width() * n.x(), double(f.left()), double(f.right()));
  // QRect::bottom() is the last row inside: 1.0 on a display 1080 high at 0 gives 1080, held to
  // 1079.
  double y = std::clamp(f.y() + f.height() * n.y(), double(f.top()), double(f.bottom()));
  if (cursorSource_) cursorSource_(QPoint(int(std::lround(x)), int(std::lround(y))));
}

QPointF OverlayController::currentCursorNormalized() {
  auto display = targetScreen_ ? targetScreen_ : resolveScreen();
  if (!display) return QPointF(0.5, 0.5);
  QPointF p = displays_.pointer().value_or(QPointF(0, 0));
  const QRect f = display->frame;
  // On a display that starts at x 1920 and is 1920 wide, a pointer at 2400 gives 0.25; one on
  // another display is held to the nearest edge.
  return QPointF(clampUnit((p.x() - f.x()) / f.width()), clampUnit((p.y() - f.y()) / f.height()));
}

void OverlayController::ink(const QString& phase, double x, double y) {
  QUILLORA_ON_MAIN();
  // The next setTarget() then finds the loop idle and picks its starting point afresh.
  stopLoop();
  if (!view_) return;
  view_->ink(phase, x, y);
  paintNow();
}

void OverlayController::setTimer(bool on, int64_t secs, bool warn) {
  QUILLORA_ON_MAIN();
  if (on) {
    auto display = resolveScreen();
    if (!display) return;
    if (!makePanel()) return;
    retarget(*display);
    view_->setTimer(true, secs, warn);
    show();
  } else if (view_) {
    view_->setTimer(false, secs, warn);
  }
  paintNow();
}

void OverlayController::reset() {
  QUILLORA_ON_MAIN();
  stopLoop();
  if (view_) {
    view_->clearInk();
    view_->configure(QStringLiteral("off"), kResetSpotFactor, 0, Qt::white);
  }
  hide();
  paintNow();
}

}  // namespace desktop
