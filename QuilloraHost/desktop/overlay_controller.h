#pragma once
// The presentation overlay: a click-through panel over the display under the pointer on which the phone
// blanks the screen, spotlights part of it, shows a glowing pointer, draws ink and shows an audience timer.
// It can also move the real pointer along a smoothed path.
//
// The controller chooses the display, turns the phone's normalised coordinates (0 ... 1 of the display, y
// downwards) into positions, runs the 120 Hz smoothing loop and parses the colour; all drawing is the view's.
// The panel needs a QGuiApplication; without one (a headless host) the overlay does nothing. It never answers
// the phone and writes no log line. Main queue only.
#include <QColor>
#include <QPoint>
#include <QPointF>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/scheduler.h"
#include "platform/displays.h"

namespace platform {
class Desktop;
}

namespace desktop {

class OverlayPanel;
class OverlayView;

class OverlayController {
 public:
  // Moves the real pointer to a global position (display points); by default a pointer-moved event
  // through the event sink.
  using PointerMover = std::function<void(QPoint)>;

  // Draws on the desktop's displays and moves its pointer; the desktop outlives the controller.
  explicit OverlayController(platform::Desktop& desktop);
  ~OverlayController();
  OverlayController(const OverlayController&) = delete;
  OverlayController& operator=(const OverlayController&) = delete;

  // "ovl.mode": "off" resets; a blank, spot, pointer or ink mode shows the panel on the display under the pointer.
  void setMode(const QString& mode, double rf, int64_t dim, const std::optional<QString>& col);
  // "ovl.move" (cursor false: the drawing follows) and "ovl.cursor" (cursor true: the real pointer follows).
  void setTarget(QPointF point, bool cursor);
  // "ovl.ink": one step of a stroke; stops the smoothing loop.
  void ink(const QString& phase, double x, double y);
  // "ovl.timer".
  void setTimer(bool on, int64_t secs, bool warn);
  // Clears everything but the timer text and fades the panel out; for every change of the phone connection.
  void reset();

  // The panel's view once the panel exists ("ovl.clear" calls its clearInk), else null.
  OverlayView* view() const { return view_.get(); }

  // Exactly six hex digits give an opaque sRGB colour; anything else (absent, "#" or a sign in front, three
  // digits, other letters) gives the default blue.
  static QColor colorFromHex(const std::optional<QString>& hex);
  static QColor defaultColor();

  // State, for the menu and tests.
  bool visible() const { return visible_; }
  const OverlayPanel* panel() const { return panel_.get(); }
  std::optional<platform::Display> targetScreen() const { return targetScreen_; }
  QPointF targetN() const { return targetN_; }
  QPointF renderN() const { return renderN_; }
  bool drivingCursor() const { return drivingCursor_; }
  bool smoothing() const { return smoothTimer_.active(); }

  void setPointerMoverForTesting(PointerMover mover) { cursorSource_ = std::move(mover); }

 private:
  std::optional<platform::Display> resolveScreen() const;
  bool makePanel();
  void retarget(const platform::Display& display);
  void show();
  void hide();
  void startLoop();
  void stopLoop();
  void tick();
  void paintNow();
  void postCursor(QPointF n);
  QPointF currentCursorNormalized();

  std::unique_ptr<OverlayView> view_;
  std::unique_ptr<OverlayPanel> panel_;
  std::optional<platform::Display> targetScreen_;
  bool visible_ = false;
  QPointF targetN_{0.5, 0.5};
  QPointF renderN_{0.5, 0.5};
  bool drivingCursor_ = false;
  platform::DisplaySource& displays_;
  PointerMover cursorSource_;
  double smoothing_ = 0.5;
  // Last: cancelled before anything its handler touches goes away.
  base::Timer smoothTimer_;
};

}  // namespace desktop
