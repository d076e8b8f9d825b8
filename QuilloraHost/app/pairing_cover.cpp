#include "app/pairing_cover.h"

#include <QQuickWindow>
#include <QWindow>
#include <cmath>

#include "app/host_deck.h"
#include "capture/privacy_mask.h"
#include "protocol/pairing_code.h"

QRectF PairingCover::coverFor(const QRect& frameGeometry, double devicePixelRatio) {
  if (frameGeometry.isEmpty()) return {};
  const double r = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  // Qt's device-independent pixels are the X root's pixels divided by one ratio for the whole screen.
  const QRectF px(frameGeometry.x() * r, frameGeometry.y() * r, frameGeometry.width() * r, frameGeometry.height() * r);
  return px.adjusted(-kMarginPixels, -kMarginPixels, kMarginPixels, kMarginPixels);
}

PairingCover::PairingCover(QWindow* window, PairingCode& code, capture::PrivacyMask& mask)
    : QObject(window), window_(window), code_(code), mask_(mask) {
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
    linger_.cancel();
    disconnect(drawn_);
    const QRectF area = coverFor(w->frameGeometry(), w->devicePixelRatio());
    if (published_ && area == last_) return;
    mask_.publish({area}, QRgb(HostDeck::deck));
    published_ = true;
    last_ = area;
    return;
  }
  if (!published_ || linger_.active()) return;
  auto* quick = qobject_cast<QQuickWindow*>(w);
  if (visible && quick) {
    // The code left the open window: it is on the screen until the window has drawn its next picture.
    if (drawn_) return;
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
  disconnect(drawn_);
  takeBackSoon();
}

void PairingCover::takeBackSoon() {
  linger_ = base::mainQueue().after(base::seconds(kSettleSeconds), [this] {
    mask_.clear();
    published_ = false;
    last_ = QRectF();
  });
}
