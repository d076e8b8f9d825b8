#pragma once
// The displays of this desktop and the pointer, in global display points: origin at the top left of the
// main display, y downwards. On X11 these are RandR monitors in root-window pixels.
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

struct Display {
  uint32_t id = 0;  // stable while the display stays connected
  QRect frame;      // global points
  bool isMain = false;
  QString name;
  // Shows the same picture as another display: a monitor driven by several outputs, or two monitors with
  // one frame.
  bool mirrored = false;
  // Pixels of the display's picture per point (logical pixel), and global units per point: both 1 on X11.
  // On a scaled Wayland desktop the first is the desktop's scale; the second is that scale too where
  // Xwayland counts physical pixels (GNOME's default layout), 1 where it counts logical ones.
  double backingScale = 1.0;
  double unitsPerPoint = 1.0;
  // The display's size in pixels of its picture.
  QSize pixelSize() const;
  bool operator==(const Display&) const = default;
};

class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  // Main display first; empty when no display server is reachable.
  virtual std::vector<Display> displays() = 0;
  virtual std::optional<QPointF> pointer() = 0;
};

// Watches the display configuration while it lives.
class DisplayWatch {
 public:
  virtual ~DisplayWatch() = default;
};

// Where the pointer is, for a caller that polls it (the screen-edge watcher), kept current while the object
// lives. On a Wayland session the desktop tells a program where the pointer is only through a screen stream's
// cursor metadata, so there the watch keeps a small stream of its own running (once the desktop shares its
// screen) and knows nothing before its first report. Elsewhere it reads the display source. Used on one thread.
class PointerWatch {
 public:
  virtual ~PointerWatch() = default;
  virtual std::optional<QPointF> pointer() = 0;
};
// A watch that asks a display source at each read (X11, and fakes).
class SourcePointerWatch final : public PointerWatch {
 public:
  explicit SourcePointerWatch(DisplaySource& source) : source_(source) {}
  std::optional<QPointF> pointer() override { return source_.pointer(); }

 private:
  DisplaySource& source_;
};
// The display containing p (frames are half-open), if any.
std::optional<Display> displayContaining(const std::vector<Display>& ds, QPointF p);
// The main display, or nullopt when there is none.
std::optional<Display> mainDisplay(const std::vector<Display>& ds);

}  // namespace platform
