#pragma once
// The three coordinate spaces of a Wayland session, and the one place that converts between them:
// - global units: Xwayland's RandR monitors and pointer, what the host's displays, overlay, edges and lens use;
// - the desktop's layout, in which the portal gives each shared stream's position and size;
// - a stream's buffer pixels, the size negotiated on its PipeWire format (the cursor metadata is in these).
// On GNOME in its default (physical) layout all three agree at any integer scale; in its logical layout
// (fractional scaling) the layout and the global units are logical pixels and the buffer is the scale times
// larger. A desktop whose Xwayland is scaled up (KDE's "applied by the X11 apps") has global units that
// are a multiple of the layout's. The desktop's own scale of a monitor (pixels per logical pixel), which no
// portal value tells in GNOME's physical layout, comes from the desktop where it says it.
//
// A pure value: built from what the portal, RandR, the streams and the desktop said, any thread.
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/portal_screen_cast.h"

namespace platform::wayland {

// What a desktop's absolute pointer motion (NotifyPointerMotionAbsolute) is measured in.
enum class AbsoluteRule : uint8_t {
  streamPixels,   // GNOME: the stream's buffer pixels (mutter divides by the monitor's scale)
  logicalPixels,  // KDE: the layout's logical pixels
};
// The rule of a compositor: KDE takes logical pixels, GNOME (and any other) stream pixels.
AbsoluteRule absoluteRuleOf(Compositor compositor);

// A monitor as the desktop's display configuration lists it: its rectangle in the layout and its scale.
struct DesktopMonitor {
  QRect layout;
  double scale = 1.0;
};
struct DesktopLayout {
  // Layout coordinates are physical pixels (GNOME's default): a scale then does not show in any size.
  bool physical = false;
  std::vector<DesktopMonitor> monitors;
};

// A point of one stream, as the absolute motion takes it, and a relative move to send after it (the
// desktop's logical pixels; zero when the absolute motion gets there by itself).
struct StreamPoint {
  uint32_t nodeId = 0;
  QPointF at;
  QPointF then;
};

// One shared monitor in the three spaces.
struct SharedMonitor {
  uint32_t nodeId = 0;
  QString mappingId;             // the stream's EIS region (empty when the portal names none)
  QRect global;                  // the RandR monitor that shows it
  QRectF layout;                 // the portal's position and size
  QSize buffer;                  // buffer pixels (estimated from the scale until a stream negotiated its size)
  double unitsPerLayout = 1.0;   // global units per layout unit
  double pointsPerLayout = 1.0;  // logical pixels per layout unit (1 but in a physical layout at a scale)
  // Buffer pixels per global unit.
  double pixelsPerUnit() const;
  // Global units per logical pixel.
  double unitsPerPoint() const { return unitsPerLayout / pointsPerLayout; }
  // The desktop's scale of the monitor: buffer pixels per logical pixel.
  double backingScale() const { return pixelsPerUnit() * unitsPerPoint(); }
};

class Coordinates {
 public:
  Coordinates() = default;
  // streams: the portal's; randr: the global monitor frames; buffers: negotiated sizes by node; layout: what
  // the desktop said of its monitors, when it did.
  Coordinates(const std::vector<portal::CastStream>& streams, const std::vector<QRect>& randr,
              const std::map<uint32_t, QSize>& buffers, const std::optional<DesktopLayout>& layout,
              AbsoluteRule rule = AbsoluteRule::streamPixels);

  const std::vector<SharedMonitor>& monitors() const { return monitors_; }
  const SharedMonitor* byNode(uint32_t node) const;
  // The shared monitor a global display frame shows, if one does.
  const SharedMonitor* forDisplay(const QRect& display) const;

  // The absolute motion to a global point: on the shared monitor that shows it, else the nearest, kept on
  // it (0 to one pixel short of its end). Nullopt without streams. The portal (xdg-desktop-portal 1.16 and
  // later) refuses a point outside the stream's portal size ("Invalid position") while GNOME wants buffer
  // pixels, so on its logical layout a scaled point beyond that size goes as the farthest point allowed
  // and the rest as a relative move.
  std::optional<StreamPoint> absolute(QPointF global) const;
  // A rectangle local to `display` (global units) in the buffer pixels of the node's stream, whole pixels
  // that cover it, clipped to the buffer.
  QRect bufferRect(uint32_t node, const QRect& display, const QRectF& local, QSize buffer) const;
  // A point of the node's buffer as a global point.
  QPointF globalFromBuffer(uint32_t node, QPointF px, QSize buffer) const;

 private:
  std::vector<SharedMonitor> monitors_;
  AbsoluteRule rule_ = AbsoluteRule::streamPixels;
};

// Reads GNOME's display configuration (org.gnome.Mutter.DisplayConfig GetCurrentState) on the session bus;
// nothing on failure. Blocks for the call (a few ms): not for the GUI thread. Any other thread.
std::optional<DesktopLayout> readGnomeLayout();

// What the mapping in force is made of beyond the portal and RandR, kept for the desktop's life (the desktop
// owns one): the compositor, its layout (GNOME's, read again at most every 0.5 s) and the buffer sizes the
// streams negotiated. Thread-safe.
class Mapping {
 public:
  explicit Mapping(Compositor compositor);
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  Compositor compositor() const { return compositor_; }
  // The session's streams over Xwayland's RandR monitors. On the GUI thread the layout is the one last read
  // (a fresh read is asked for meanwhile); any other thread waits for the read.
  Coordinates current(const portal::ScreenCast& cast, DisplaySource& xwayland) const;
  // The same over the given RandR monitor frames (the portal's display source builds its list with it).
  Coordinates currentFor(const portal::ScreenCast& cast, const std::vector<QRect>& randr) const;
  // A stream's negotiated size (the stream's thread).
  void noteBufferSize(uint32_t node, QSize size);

 private:
  struct State;
  std::optional<DesktopLayout> layoutNow() const;

  const Compositor compositor_;
  // Shared with a read still on its way when the mapping goes.
  std::shared_ptr<State> state_;
};

}  // namespace platform::wayland
