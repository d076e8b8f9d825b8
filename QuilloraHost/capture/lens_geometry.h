#pragma once
// Where the lens sits and what it shows, as a plain value: no threads, clock or desktop behind it. Three
// units meet here. Global units: display frames and the pointer. Points (logical pixels): the lens is 360
// points wide at zoom 1. Pixels of the display's picture: backingScale per point. On X11 all three are one;
// on a scaled Wayland desktop global units are pixels or points depending on how Xwayland counts them
// (unitsPerPoint), and the native detent is a zoom that captures exactly as many pixels as the output has.
#include <QPointF>
#include <QRectF>
#include <cstdint>
#include <functional>
#include <optional>

#include "capture/tv_lens.h"

namespace capture {

// The lens shows something only with a region of positive width and height.
inline bool hasRegion(const QRectF& r) { return r.width() > 0 && r.height() > 0; }
// Regions whose edges and sides each differ by less than one global unit: the stream is not reconfigured.
bool nearlySameRegion(const QRectF& a, const QRectF& b);

// The fields are public for reading; the changes go through the functions, which keep the rules.
struct LensGeometry {
  static constexpr int kMaxOutputSide = 4096;
  static constexpr int kMinOutputSide = 120;
  static constexpr double kWidthPoints = 360.0;  // the lens's width at zoom 1

  QRectF displayFrame;         // the captured display's frame, global units
  double backingScale = 2.0;   // pixels per point of the captured display
  double unitsPerPoint = 1.0;  // global units per point of the captured display
  int outW = 360, outH = 480;  // output pixels
  double zoom = 2.0;
  bool nativeDetent = false;
  TVFollow follow = TVFollow::Auto;
  QPointF panCenter;  // display-local; where manual and off follow hold the lens
  QRectF region;      // display-local: what the stream shows; empty while none runs

  // A start's request: the output size (each side clamped, before any buffer is sized), the zoom (<= 0: the
  // native detent, whose zoom comes with the display; not finite: 2; else 0.4 to 8) and the follow mode.
  void start(int64_t w, int64_t h, double requestedZoom, TVFollow mode);
  // The display being captured. A frame of no width keeps the last scales.
  void setDisplay(const QRectF& frame, double pixelsPerPoint, double globalUnitsPerPoint);
  // The phone's zoom: <= 0 the native detent, else 0.2 to 8 (lower than a start allows); not finite: no change.
  void setZoom(double z);
  // Switching to manual or off from a following mode freezes the lens where it is.
  void setFollow(TVFollow mode);
  // Moves the pan centre by fractions of the display (not finite: 0), keeping it on the display; a lens
  // that was following something freezes first and turns manual.
  void pan(double dx, double dy);
  // Pointing at the lens makes it manual, frozen where it is. False when it was manual already.
  bool freezeManual();
  // A pointer move while manual: the lens follows the pointer again. False when it was not manual.
  bool leaveManual();

  bool manual() const { return follow == TVFollow::Manual; }
  bool frozen() const { return follow == TVFollow::Manual || follow == TVFollow::Off; }
  bool followsPointerOrCaret() const {
    return follow == TVFollow::Auto || follow == TVFollow::Cursor || follow == TVFollow::Caret;
  }
  // The global point is on the captured display (its right and bottom edges excluded).
  bool onDisplay(QPointF global) const;

  // The lens's size placed with p (display-local) at biasX of its width and half its height, inside the
  // display. A lens wider or taller than the display shrinks to fit, keeping the output's aspect.
  QRectF regionAround(QPointF p, double biasX) const;
  QRectF fullRegion() const { return QRectF(0, 0, displayFrame.width(), displayFrame.height()); }
  // The region of the follow mode. The caret (display-local) is asked only in auto and caret follow, and
  // the pointer (global) only when the mode needs it: both are queries of the desktop.
  QRectF focusRegion(const std::function<std::optional<QPointF>()>& caretLocal,
                     const std::function<QPointF()>& pointerGlobal) const;

  // The lens showing `region` (seq not set). In auto follow `caretKnown` says what it resolves to.
  TVLens lens(bool caretKnown) const;
  // JPEG quality 1 to 100: higher the more the output magnifies the captured pixels.
  int jpegQuality() const;
  // Where leaving manual follow puts the pointer: the pan centre, global.
  QPointF manualTarget() const { return displayFrame.topLeft() + panCenter; }

  // The global pointer's place in l, as fractions of its region (0 to 1, edges included); none outside it.
  static std::optional<QPointF> pointerIn(const TVLens& l, QPointF pointerGlobal);
  // The global point at fractions (x, y) of l's region, each clamped to 0 to 1 (not finite: 0); none when
  // l has no region.
  static std::optional<QPointF> pointTarget(const TVLens& l, double x, double y);

 private:
  double detentZoom() const;
};

}  // namespace capture
