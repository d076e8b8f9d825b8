/*
 * Polls the pointer on a private serial queue and turns its place against the armed sides of the
 * main display into contact and cancel callbacks. arm and disarm only queue work, so the armed
 * sides, the last side touched, the timer and the pointer watch change on that queue alone. park
 * and enter run on the main queue and warp the pointer through the event sink with the same edge
 * geometry.
 */
#include "desktop/edge_detector.h"

#include <algorithm>
#include <cmath>

#include "base/queue_check.h"
#include "platform/desktop.h"

namespace {

std::optional<QRectF> mainBounds(platform::DisplaySource& displays) {
  auto main = platform::mainDisplay(displays.displays());
  if (!main) return std::nullopt;
  return QRectF(main->frame);
}

// A position from the phone, kept to 0...1 before it becomes a point (NaN counts as 0).
double limitedFraction(double t) { return t > 0 ? std::min(t, 1.0) : 0.0; }

// On the display: one point short of its right and bottom ends.
QPointF insideBounds(QPointF p, const QRectF& b) {
  // The inner max keeps the upper bound from falling below the lower one on a display under one
  // point wide or high, which std::clamp does not allow.
  return QPointF(std::clamp(p.x(), b.left(), std::max(b.left(), b.right() - 1)),
                 std::clamp(p.y(), b.top(), std::max(b.top(), b.bottom() - 1)));
}

}  // namespace

EdgeDetector::EdgeDetector(EdgeCallback onEdge, CancelCallback onCancel, platform::Desktop& desktop,
                           base::SerialQueue::Runs runs)
    : onEdge_(std::move(onEdge)),
      onCancel_(std::move(onCancel)),
      desktop_(desktop),
      sink_(desktop.input()),
      queue_("quillora.edge", runs) {}

EdgeDetector::~EdgeDetector() = default;

void EdgeDetector::arm(const QStringList& sides) {
  queue_.async([this, sides] { armOnEdgeQueue(sides); });
}

void EdgeDetector::armOnEdgeQueue(const QStringList& sides) {
  QUILLORA_ON_QUEUE(queue_);
  sides_ = std::set<QString>(sides.begin(), sides.end());
  // Forgetting the last side makes a pointer already resting on an armed edge a new contact at the
  // next poll, even if the poll was running before.
  last_.clear();
  if (sides.isEmpty()) {
    disarmOnEdgeQueue();
    return;
  }
  if (poll_.active()) return;  // already running: not restarted
  pointer_ = desktop_.watchPointer();
  poll_ = queue_.repeating(base::Duration(0), kPollInterval, [this] { pollOnEdgeQueue(); });
}

void EdgeDetector::disarm() {
  queue_.async([this] { disarmOnEdgeQueue(); });
}

void EdgeDetector::park(const QString& to, double y) {
  QUILLORA_ON_MAIN();
  auto b = mainBounds(desktop_.displays());
  if (b) {
    QPointF p = edgePoint(to, limitedFraction(y), *b);
    // Moved in so the pointer no longer touches the edge: on 1920 by 1080 at the origin, right at
    // 0.5 gives (1919, 540), then (1915, 540).
    if (to == QLatin1String("left")) p.rx() += kParkInset;
    else if (to == QLatin1String("right")) p.rx() -= kParkInset;
    else if (to == QLatin1String("top")) p.ry() += kParkInset;
    else if (to == QLatin1String("bottom")) p.ry() -= kParkInset;
    sink_.warpPointer(insideBounds(p, *b));
  }
  // Queued even when no main display was found.
  disarm();
}

void EdgeDetector::enter(const QString& from, double y) {
  QUILLORA_ON_MAIN();
  auto b = mainBounds(desktop_.displays());
  if (!b) return;
  sink_.warpPointer(insideBounds(edgePoint(from, limitedFraction(y), *b), *b));
}

QPointF EdgeDetector::edgePoint(const QString& side, double t, const QRectF& r) {
  if (side == QLatin1String("left")) return QPointF(r.left(), r.top() + t * r.height());
  if (side == QLatin1String("right")) return QPointF(r.right() - 1, r.top() + t * r.height());
  if (side == QLatin1String("top")) return QPointF(r.left() + t * r.width(), r.top());
  if (side == QLatin1String("bottom")) return QPointF(r.left() + t * r.width(), r.bottom() - 1);
  return r.center();
}

bool EdgeDetector::isArmedForTesting() {
  bool armed = false;
  queue_.sync([&] { armed = poll_.active(); });
  return armed;
}

void EdgeDetector::pollOnEdgeQueue() {
  QUILLORA_ON_QUEUE(queue_);
  auto p = pointer_ ? pointer_->pointer() : std::nullopt;
  // A failed read leaves last_ alone, so it counts neither as a contact nor as a leaving.
  if (!p) return;
  const auto main = platform::mainDisplay(desktop_.displays().displays());
  if (!main) return;
  const std::optional<QRectF> b = QRectF(main->frame);
  // The desktop keeps its pointer one point short of the right and bottom ends, which are the edges there:
  // more than one global unit where its units are finer than its points (GNOME's logical layout with an
  // Xwayland that counts the monitor's pixels).
  const double point = std::max(1.0, main->unitsPerPoint);
  auto armed = [&](const char* s) { return sides_.count(QLatin1String(s)) > 0; };
  QString side;
  // The order decides a corner: at the top left with both sides armed, left wins. With two units
  // per point and a right end at 3840, contact on the right starts at 3838.
  if (armed("left") && p->x() <= b->left()) side = QStringLiteral("left");
  else if (armed("right") && p->x() >= b->right() - point) side = QStringLiteral("right");
  else if (armed("top") && p->y() <= b->top()) side = QStringLiteral("top");
  else if (armed("bottom") && p->y() >= b->bottom() - point) side = QStringLiteral("bottom");

  if (side.isEmpty()) {
    if (last_.isEmpty()) return;
    last_.clear();
    if (onCancel_) onCancel_();
    return;
  }
  // A contact is reported once while the pointer stays on that side. Going straight from left to
  // top reports top with no cancel between them.
  if (side == last_) return;
  last_ = side;
  bool vertical = side == QLatin1String("left") || side == QLatin1String("right");
  double position = vertical ? (p->y() - b->top()) / b->height() : (p->x() - b->left()) / b->width();
  position = limitedFraction(position);
  if (onEdge_) onEdge_(side, position);
}

void EdgeDetector::disarmOnEdgeQueue() {
  QUILLORA_ON_QUEUE(queue_);
  // Stopping is silent: onCancel_ is not called even if the pointer was on an edge.
  poll_.cancel();
  pointer_.reset();
  sides_.clear();
  last_.clear();
}
