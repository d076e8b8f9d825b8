#pragma once
// The overlay's window: frameless, above everything, outside the window manager's control, translucent and
// transparent to input, so clicks reach the windows below. It shows an OverlayView and repaints only the
// areas the view reports as changed, as soon as they change.
//
// Its alpha is the window opacity, which a compositor applies; without a compositor the window still shows,
// just without the fade. Fades run on the main queue's timers so that tests can step them.
#include <QRect>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/scheduler.h"
#include "base/weak_handle.h"

namespace desktop {

class OverlayView;
class OverlayWindow;

class OverlayPanel {
 public:
  // Needs a QGuiApplication. The view must outlive the panel.
  explicit OverlayPanel(OverlayView* view);
  ~OverlayPanel();
  OverlayPanel(const OverlayPanel&) = delete;
  OverlayPanel& operator=(const OverlayPanel&) = delete;

  // The frame in global display points (the display server's pixels).
  void setFrame(const QRect& frame);
  QRect frame() const { return frame_; }
  // The window's size in the points it is drawn in: the frame's size over the window's pixel ratio.
  QSizeF drawingSize() const;

  // Puts the window on screen above everything (again, every time).
  void orderFront();
  // Takes it off the screen.
  void orderOut();
  bool onScreen() const { return onScreen_; }

  double alpha() const { return alpha_; }
  void setAlpha(double a);
  // Moves alpha to `to` over `duration`; `done` runs when it got there. A new fade replaces a running one,
  // whose `done` then runs at once (it finds whatever alpha is current).
  void fadeTo(double to, base::Duration duration, std::function<void()> done = {});
  bool fading() const { return fade_.active(); }

  // Paints and shows, now, what the view changed since the last paint. Changes are also painted by
  // themselves once the current work on the main queue is done.
  void flush();
  // Repaints of the window so far (each one draws the areas that changed since the last).
  uint64_t paintCount() const;

  // The native window, for tests that look at it on the X server; 0 before it was first shown.
  unsigned long nativeId() const;

 private:
  void stepFade();

  OverlayView* view_;
  std::unique_ptr<OverlayWindow> window_;
  QRect frame_;
  bool onScreen_ = false;
  double alpha_ = 0;

  base::Timer fade_;
  base::Instant fadeStart_{};
  base::Duration fadeDuration_{};
  double fadeFrom_ = 0, fadeTo_ = 0;
  std::function<void()> fadeDone_;

  bool flushPosted_ = false;
  base::WeakAnchor<OverlayPanel> anchor_{this};  // guards the posted flush against a panel that went away
};

}  // namespace desktop
