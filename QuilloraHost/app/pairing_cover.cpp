/*
 * Keeps a privacy mask in step with a window and its pairing code. The signals of both, and
 * aboutToShow(), end in update(), which sees to it that the mask is out while a code can be seen
 * and otherwise starts a delayed withdrawal through takeBackSoon(). Both sides share published_,
 * linger_ and drawn_: a code that returns during the wait cancels the withdrawal, so the mask
 * stays up without a gap.
 */
#include "app/pairing_cover.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QWindow>
#include <cmath>

#include "app/host_deck.h"
#include "capture/privacy_mask.h"
#include "protocol/pairing_code.h"

// The margin is added after scaling, so it stays 24 device pixels at any ratio: a frame at (100,
// 50) of 400x300 at ratio 2 gives (176, 76) of 848x648.
QRectF PairingCover::coverFor(const QRect& frameGeometry, double devicePixelRatio) {
  if (frameGeometry.isEmpty()) return {};
  const double r = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  // Qt's device-independent pixels are the X root's pixels divided by one ratio for the whole screen.
  const QRectF px(frameGeometry.x() * r, frameGeometry.y() * r, frameGeometry.width() * r, frameGeometry.height() * r);
  return px.adjusted(-kMarginPixels, -kMarginPixels, kMarginPixels, kMarginPixels);
}

PairingCover::Placement PairingCover::placementOn(const QString& platformName) {
  if (platformName == QLatin1String("xcb")) return Placement::XWindow;
  if (platformName.startsWith(QLatin1String("wayland"))) return Placement::Unknown;
  return Placement::Geometry;
}

QRect PairingCover::placeOf(const QRect& geometry, double devicePixelRatio) {
  const double r = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  // Halves round away from zero: 333 at ratio 1.5 is 499.5 and becomes 500.
  const auto px = [r](int v) { return static_cast<int>(std::lround(v * r)); };
  return QRect(px(geometry.x()), px(geometry.y()), px(geometry.width()), px(geometry.height()));
}

PairingCover::PairingCover(QWindow* window, PairingCode& code, capture::PrivacyMask& mask)
    : PairingCover(window, code, mask, placementOn(QGuiApplication::platformName())) {}

PairingCover::PairingCover(QWindow* window, PairingCode& code, capture::PrivacyMask& mask, Placement placement)
    : QObject(window), window_(window), code_(code), mask_(mask), placement_(placement) {
  // The code's change is seen here before the window's renderer draws it (that waits for the event loop).
  connect(&code, &PairingCode::codeChanged, this, [this] { update(false); });
  connect(window, &QWindow::visibleChanged, this, [this] { update(false); });
  for (auto sig : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
    connect(window, sig, this, [this] { update(false); });
}

PairingCover::~PairingCover() {
  // A window that goes takes its code off the screen with it.
  if (published_) mask_.clear();
}

void PairingCover::aboutToShow() { update(true); }

void PairingCover::update(bool showing) {
  QWindow* w = window_.data();
  const bool visible = w && (showing || w->isVisible());
  if (visible && code_.code().has_value()) {
    // This comes before the early return below, or a withdrawal left over from the last code would
    // clear the mask under the new one.
    linger_.cancel();
    disconnect(drawn_);
    if (placement_ == Placement::Unknown) {
      if (!published_) mask_.publishWhole(QRgb(HostDeck::deck));
      published_ = true;
      return;
    }
    const QRectF area = coverFor(w->frameGeometry(), w->devicePixelRatio());
    const QRect place = placeOf(w->geometry(), w->devicePixelRatio());
    if (published_ && area == last_ && place == lastPlace_) return;
    platform::WatchedWindow watched;
    if (placement_ == Placement::XWindow) watched = {static_cast<uint64_t>(w->winId()), place, area};
    mask_.publish({area}, QRgb(HostDeck::deck), watched);
    published_ = true;
    last_ = area;
    lastPlace_ = place;
    return;
  }
  // A running delay is left alone, so a move of the window does not start it afresh.
  if (!published_ || linger_.active()) return;
  auto* quick = qobject_cast<QQuickWindow*>(w);
  if (visible && quick) {
    // The code left the open window: it is on the screen until the window has drawn its next picture.
    if (drawn_) return;
    // With Qt's threaded render loop frameSwapped comes from the render thread; the queued
    // connection runs the slot on this object's thread.
    drawn_ = connect(
        quick, &QQuickWindow::frameSwapped, this,
        [this] {
          disconnect(drawn_);
          takeBackSoon();
        },
        Qt::QueuedConnection);
    quick->update();
    return;
  }
  // A hidden window has no next picture to wait for, so only the delay is left.
  disconnect(drawn_);
  takeBackSoon();
}

void PairingCover::takeBackSoon() {
  linger_ = base::mainQueue().after(base::seconds(kSettleSeconds), [this] {
    mask_.clear();
    published_ = false;
    last_ = QRectF();
    lastPlace_ = QRect();
  });
}
