#pragma once
// What no capture may copy off this computer's screen: rectangles of it (global units, as display frames)
// that every outgoing frame shows filled with one colour, before any coding. The app publishes them while a
// window shows a secret (the pairing code); the capture controllers read them for each frame.
//
// A frame grabbed before the mask last changed is dropped rather than masked with rectangles that were
// not in force when it was grabbed: it might show a window where the older mask did not cover it. A window
// the window system may move before the host hears of it is watched by the streams as well (see
// platform::WatchedWindow); one whose place the host cannot know at all has every frame covered whole.
#include <QRect>
#include <QRectF>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/screen_grabber.h"

namespace capture {

// 0xAARRGGBB, the layout of Qt Gui's QRgb, which this library does not link.
using Rgb = uint32_t;
constexpr Rgb rgb(int r, int g, int b) {
  return 0xff000000u | (uint32_t(r & 0xff) << 16) | (uint32_t(g & 0xff) << 8) | uint32_t(b & 0xff);
}

struct MaskValue {
  std::vector<QRectF> rects;  // global units
  Rgb fill = rgb(0, 0, 0);
  int64_t since = 0;               // when it took effect, on the clock of ScreenFrame::grabbedAt
  bool whole = false;              // every frame is filled whole
  platform::WatchedWindow window;  // the window the rectangles cover, for the streams to check (id 0: none)
  bool empty() const { return rects.empty() && !whole; }
};

class PrivacyMask {
 public:
  // The one the host's windows publish to and its captures read.
  static PrivacyMask& shared();

  // Any thread. Each change, a clear included, stamps the value with the time of the change.
  void publish(std::vector<QRectF> rects, Rgb fill, platform::WatchedWindow window = {});
  // Nothing of any frame may show: the secret is in a window whose place on the screen is not known.
  void publishWhole(Rgb fill);
  void clear();
  MaskValue current() const;
  // The window the streams check at each grab (id 0: none).
  platform::WatchedWindow watched() const;
  // When it last changed (0: never): a capture that saw another time asks its stream for a fresh frame.
  int64_t changedAt() const;

 private:
  mutable std::mutex mu_;
  MaskValue value_;
};

// The pixels of a frame that cover the global rectangle r, when the frame's picture shows the global
// rectangle `shows` scaled into `picture` (frame pixels): edges rounded outwards, clipped to the picture.
// Empty when r misses what the picture shows.
QRect framePixels(const QRectF& r, const QRectF& shows, const QRect& picture);

// The frame as it may leave: with every rectangle of the mask, and the frame's own covers, filled in a copy
// of its pixels (the stream's buffer stays as grabbed). A mask that covers all, a frame that does not tell
// what it shows or one whose stream could not tell where the watched window was is filled whole. *covered
// gets the pixel rectangles that were filled. A frame the mask misses, or any frame while there is no mask,
// is returned as it is.
platform::ScreenFrame applyMask(const platform::ScreenFrame& f, const MaskValue& mask, std::vector<QRect>* covered);

}  // namespace capture
