#include "desktop/overlay_panel.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QSurfaceFormat>
#include <algorithm>

#include "desktop/overlay_view.h"

namespace desktop {

namespace {
// Fade steps: smooth enough for 0.15 s, and cheap (a property change per step).
constexpr double kFadeStep = 1.0 / 60.0;
}  // namespace

class OverlayWindow final : public QRasterWindow {
 public:
  explicit OverlayWindow(OverlayView* view) : view_(view) {
    setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
             Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    QSurfaceFormat f = format();
    f.setAlphaBufferSize(8);
    setFormat(f);
    setTitle(QStringLiteral("Quillora overlay"));
  }

 protected:
  // The backing store clears the repainted area to transparent before this runs (the window has alpha).
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    view_->paint(p, e->region());
    ++paints;
  }

 public:
  uint64_t paints = 0;

 private:
  OverlayView* view_;
};

OverlayPanel::OverlayPanel(OverlayView* view) : view_(view), window_(std::make_unique<OverlayWindow>(view)) {
  window_->setOpacity(0);
  view_->setDamageHandler([w = window_.get()](const QRegion& r) { w->update(r); });
}

OverlayPanel::~OverlayPanel() { view_->setDamageHandler({}); }

void OverlayPanel::setFrame(const QRect& frame) {
  frame_ = frame;
  // Display frames are in device pixels; Qt places windows in its own (possibly scaled) points.
  qreal dpr = window_->devicePixelRatio();
  QRect logical = dpr == 1.0 ? frame : QRect((QPointF(frame.topLeft()) / dpr).toPoint(), (QSizeF(frame.size()) / dpr).toSize());
  window_->setGeometry(logical);
}

void OverlayPanel::orderFront() {
  onScreen_ = true;
  window_->show();
  window_->raise();
}

void OverlayPanel::orderOut() {
  onScreen_ = false;
  window_->hide();
}

void OverlayPanel::setAlpha(double a) {
  alpha_ = std::clamp(a, 0.0, 1.0);
  window_->setOpacity(alpha_);
}

void OverlayPanel::fadeTo(double to, base::Duration duration, std::function<void()> done) {
  auto replaced = std::move(fadeDone_);
  fadeDone_ = std::move(done);
  fadeFrom_ = alpha_;
  fadeTo_ = to;
  fadeStart_ = base::mainQueue().now();
  fadeDuration_ = duration;
  fade_ = base::mainQueue().repeat(base::seconds(kFadeStep), [this] { stepFade(); });
  if (replaced) replaced();
}

void OverlayPanel::stepFade() {
  double t = fadeDuration_.count() <= 0 ? 1.0
                                         : base::toSeconds(base::mainQueue().now() - fadeStart_) /
                                               base::toSeconds(fadeDuration_);
  if (t < 1.0) {
    setAlpha(fadeFrom_ + (fadeTo_ - fadeFrom_) * t);
    return;
  }
  setAlpha(fadeTo_);
  fade_.cancel();
  if (auto done = std::move(fadeDone_)) {
    fadeDone_ = {};
    done();
  }
}

uint64_t OverlayPanel::paintCount() const { return window_->paints; }

unsigned long OverlayPanel::nativeId() const { return window_->handle() ? window_->winId() : 0; }

}  // namespace desktop
