#include "desktop/overlay_panel.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QBackingStore>
#include <QExposeEvent>
#include <QResizeEvent>
#include <QWindow>
#include <QSurfaceFormat>
#include <algorithm>

#include "desktop/overlay_view.h"

namespace desktop {

namespace {
// Fade steps: smooth enough for 0.15 s, and cheap (a property change per step).
constexpr double kFadeStep = 1.0 / 60.0;
}  // namespace

// A plain window with its own backing store, so that a change is painted and flushed the moment it is made:
// update() would leave it to Qt's update timer, which merges changes and caps the rate below the 120 Hz
// smoothing loop.
class OverlayWindow final : public QWindow {
 public:
  explicit OverlayWindow(OverlayView* view) : view_(view), store_(this) {
    setSurfaceType(QSurface::RasterSurface);
    setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
             Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    QSurfaceFormat f = format();
    f.setAlphaBufferSize(8);
    setFormat(f);
    setTitle(QStringLiteral("Quillora overlay"));
  }

  void damage(const QRegion& r) { pending_ += r; }
  bool hasPending() const { return !pending_.isEmpty(); }

  // Paints what changed since the last paint, now. A window that is not on screen paints nothing: its
  // expose repaints it whole.
  void paintPending() {
    if (pending_.isEmpty()) return;
    QRegion r = pending_ & QRect(QPoint(0, 0), size());
    pending_ = QRegion();
    if (isExposed() && !r.isEmpty()) paint(r);
  }

  uint64_t paints = 0;

 protected:
  void exposeEvent(QExposeEvent*) override {
    pending_ = QRegion();
    if (isExposed()) paint(QRect(QPoint(0, 0), size()));
  }
  // An expose of a window that already shows arrives as a paint event.
  void paintEvent(QPaintEvent* e) override {
    if (isExposed()) paint(e->region() & QRect(QPoint(0, 0), size()));
  }
  void resizeEvent(QResizeEvent*) override { store_.resize(size()); }

 private:
  void paint(const QRegion& r) {
    if (r.isEmpty()) return;
    if (store_.size() != size()) store_.resize(size());
    store_.beginPaint(r);
    if (QPaintDevice* device = store_.paintDevice()) {
      QPainter p(device);
      // The window has alpha: what was drawn there before becomes transparent first.
      p.setCompositionMode(QPainter::CompositionMode_Source);
      for (const QRect& rect : r) p.fillRect(rect, Qt::transparent);
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      view_->paint(p, r);
    }
    store_.endPaint();
    store_.flush(r);
    ++paints;
  }

  OverlayView* view_;
  QBackingStore store_;
  QRegion pending_;
};

OverlayPanel::OverlayPanel(OverlayView* view) : view_(view), window_(std::make_unique<OverlayWindow>(view)) {
  window_->setOpacity(0);
  view_->setDamageHandler([this](const QRegion& r) {
    window_->damage(r);
    // Changes made outside the controller's own calls (the dispatcher clears ink on the view) are painted
    // once the current work is done; flush() paints sooner and leaves this with nothing to do.
    if (flushPosted_) return;
    flushPosted_ = true;
    base::mainQueue().async([panel = anchor_.handle()] {
      OverlayPanel* p = panel.get();
      if (!p) return;
      p->flushPosted_ = false;
      p->flush();
    });
  });
}

OverlayPanel::~OverlayPanel() { view_->setDamageHandler({}); }

void OverlayPanel::flush() { window_->paintPending(); }

void OverlayPanel::setFrame(const QRect& frame) {
  frame_ = frame;
  // Display frames are in device pixels; Qt places windows in its own (possibly scaled) points.
  qreal dpr = window_->devicePixelRatio();
  QRect logical =
      dpr == 1.0 ? frame : QRect((QPointF(frame.topLeft()) / dpr).toPoint(), (QSizeF(frame.size()) / dpr).toSize());
  window_->setGeometry(logical);
}

QSizeF OverlayPanel::drawingSize() const { return QSizeF(frame_.size()) / window_->devicePixelRatio(); }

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
  fade_ = base::mainQueue().repeating(base::seconds(kFadeStep), [this] { stepFade(); });
  if (replaced) replaced();
}

void OverlayPanel::stepFade() {
  double t = fadeDuration_.count() <= 0
                 ? 1.0
                 : base::toSeconds(base::mainQueue().now() - fadeStart_) / base::toSeconds(fadeDuration_);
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
