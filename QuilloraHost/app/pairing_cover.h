#pragma once
// Keeps the pairing window's code out of every capture of the screen: while the window shows a code, its
// area (with a margin for the frame and shadow the window manager adds) is published as the captures'
// privacy mask, filled with the window's background. The window on the screen is left as it is.
//
// Order matters both ways. The mask goes out before the window is shown or a code is drawn in it, so no
// frame grabbed once the code can be on the screen goes out uncovered; it is taken back only a while after
// the window hid or the code went, when the screen no longer shows it. Main thread only.
#include <QObject>
#include <QPointer>
#include <QRectF>

#include "base/scheduler.h"

class PairingCode;
class QWindow;
namespace capture {
class PrivacyMask;
}

class PairingCover : public QObject {
  Q_OBJECT

 public:
  // Device pixels around the window that are covered too.
  static constexpr int kMarginPixels = 24;
  // How long the mask outlives the code on the screen: the window system's unmap and the renderer's next
  // picture without the code.
  static constexpr double kLingerSeconds = 0.5;

  // The window's area in global units (its frame, in device pixels, grown by the margin).
  static QRectF coverFor(const QRect& frameGeometry, double devicePixelRatio);

  // Follows the window and the code for as long as the window lives; parented to the window.
  PairingCover(QWindow* window, PairingCode& code, capture::PrivacyMask& mask);
  ~PairingCover() override;
  // Main thread, right before the window is shown: the mask is in place first.
  void aboutToShow();

 private:
  void update(bool showing);

  QPointer<QWindow> window_;
  PairingCode& code_;
  capture::PrivacyMask& mask_;
  bool published_ = false;
  QRectF last_;
  base::Timer linger_;
};
