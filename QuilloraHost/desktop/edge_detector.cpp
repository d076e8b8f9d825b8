#include "desktop/edge_detector.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "platform/displays.h"

namespace {

std::optional<QRectF> mainBounds() {
  auto main = platform::mainDisplay(platform::displays());
  if (!main) return std::nullopt;
  return QRectF(main->frame);
}

// A position from the phone, kept to 0...1 before it becomes a point (NaN counts as 0).
double limitedFraction(double t) { return t > 0 ? std::min(t, 1.0) : 0.0; }

// On the display: one point short of its right and bottom ends.
QPointF insideBounds(QPointF p, const QRectF& b) {
  return QPointF(std::clamp(p.x(), b.left(), std::max(b.left(), b.right() - 1)),
                 std::clamp(p.y(), b.top(), std::max(b.top(), b.bottom() - 1)));
}

}  // namespace

EdgeDetector::EdgeDetector(EdgeCallback onEdge, CancelCallback onCancel, platform::EventSink* sink)
    : onEdge_(std::move(onEdge)), onCancel_(std::move(onCancel)), sink_(sink ? *sink : platform::eventSink()) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "quillora.edge");
    run();
  });
}

EdgeDetector::~EdgeDetector() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void EdgeDetector::arm(const QStringList& sides) {
  post([this, sides] {
    sides_ = std::set<QString>(sides.begin(), sides.end());
    last_.clear();
    if (sides.isEmpty()) {
      stopLocked();
      return;
    }
    std::lock_guard lk(mu_);
    if (polling_) return;  // already running: not restarted
    polling_ = true;
    nextPoll_ = std::chrono::steady_clock::now();
  });
}

void EdgeDetector::disarm() {
  post([this] { stopLocked(); });
}

void EdgeDetector::park(const QString& to, double y) {
  auto b = mainBounds();
  if (b) {
    QPointF p = edgePoint(to, limitedFraction(y), *b);
    if (to == QLatin1String("left"))
      p.rx() += kParkInset;
    else if (to == QLatin1String("right"))
      p.rx() -= kParkInset;
    else if (to == QLatin1String("top"))
      p.ry() += kParkInset;
    else if (to == QLatin1String("bottom"))
      p.ry() -= kParkInset;
    sink_.warpPointer(insideBounds(p, *b));
  }
  disarm();
}

void EdgeDetector::enter(const QString& from, double y) {
  auto b = mainBounds();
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

void EdgeDetector::tickNowForTesting() {
  runSync([this] { tick(); });
}

bool EdgeDetector::isArmedForTesting() {
  bool armed = false;
  runSync([&] {
    std::lock_guard lk(mu_);
    armed = polling_;
  });
  return armed;
}

void EdgeDetector::post(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void EdgeDetector::runSync(const std::function<void()>& task) {
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void EdgeDetector::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      task();
      lk.lock();
      continue;
    }
    if (stopping_) return;
    if (!polling_) {
      cv_.wait(lk);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now < nextPoll_) {
      cv_.wait_until(lk, nextPoll_);
      continue;
    }
    // A late poll does not make up for missed ones.
    nextPoll_ = std::max(nextPoll_ + kPollInterval, now);
    lk.unlock();
    tick();
    lk.lock();
  }
}

void EdgeDetector::tick() {
  auto p = platform::pointerLocation();
  if (!p) return;
  auto b = mainBounds();
  if (!b) return;
  auto armed = [&](const char* s) { return sides_.count(QLatin1String(s)) > 0; };
  QString side;
  if (armed("left") && p->x() <= b->left())
    side = QStringLiteral("left");
  else if (armed("right") && p->x() >= b->right() - 1)
    side = QStringLiteral("right");
  else if (armed("top") && p->y() <= b->top())
    side = QStringLiteral("top");
  else if (armed("bottom") && p->y() >= b->bottom() - 1)
    side = QStringLiteral("bottom");

  if (side.isEmpty()) {
    if (last_.isEmpty()) return;
    last_.clear();
    if (onCancel_) onCancel_();
    return;
  }
  if (side == last_) return;
  last_ = side;
  bool vertical = side == QLatin1String("left") || side == QLatin1String("right");
  double position = vertical ? (p->y() - b->top()) / b->height() : (p->x() - b->left()) / b->width();
  position = limitedFraction(position);
  if (onEdge_) onEdge_(side, position);
}

void EdgeDetector::stopLocked() {
  {
    std::lock_guard lk(mu_);
    polling_ = false;
  }
  sides_.clear();
  last_.clear();
}
