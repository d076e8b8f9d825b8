#pragma once
// Keeps the pairing window's code out of every capture of the screen: while the window shows a code, its
// area (with a margin for the frame and shadow the window manager adds) is published as the captures'
// privacy mask, filled with the window's background. The window on the screen is left as it is.
//
// Order matters both ways. The mask goes out before the window is shown or a code is drawn in it, so no
// frame grabbed once the code can be on the screen goes out uncovered. It is taken back once the screen no
// longer shows the code: a code that left the open window, after the window has drawn a picture without it;
// a window that hid, after the window system had time to take it off the screen. Main thread only.
//
// The window manager moves the window before Qt hears of it. On X11 the window is published with its cover,
// so that each grab checks where the window really is; where the host cannot know its window's place at all
// (a Wayland client), every frame is covered whole while the code shows.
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
  // How long the mask outlives the code's last picture: a compositor shows a window's last picture, or one
  // that hid, for a few of its frames more.
  static constexpr double kSettleSeconds = 0.15;

  // What the host knows of its window's place, by the windowing platform Qt runs on.
  enum class Placement {
    Geometry,  // Qt's geometry, which follows the window system's moves
    XWindow,   // Qt's geometry, and an X window whose real place the X11 streams read at each grab
    Unknown,   // nothing (a Wayland client): the whole screen is covered
  };
  static Placement placementOn(const QString& platformName);

  // The window's area in global units (its frame, in device pixels, grown by the margin).
  static QRectF coverFor(const QRect& frameGeometry, double devicePixelRatio);
  // The window's own area in global units (device pixels), as the window system measures it.
  static QRect placeOf(const QRect& geometry, double devicePixelRatio);

  // Follows the window and the code for as long as the window lives; parented to the window.
  PairingCover(QWindow* window, PairingCode& code, capture::PrivacyMask& mask);
  PairingCover(QWindow* window, PairingCode& code, capture::PrivacyMask& mask, Placement placement);
  ~PairingCover() override;
  // Main thread, right before the window is shown: the mask is in place first.
  void aboutToShow();

 private:
  void update(bool showing);
  void takeBackSoon();

  QPointer<QWindow> window_;
  PairingCode& code_;
  capture::PrivacyMask& mask_;
  const Placement placement_;
  bool published_ = false;
  QRectF last_;
  QRect lastPlace_;
  base::Timer linger_;
  QMetaObject::Connection drawn_;  // waits for the window's next picture
};
