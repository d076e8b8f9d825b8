// The displays of a Wayland desktop: Xwayland's RandR monitors, with the scale of each shared monitor, and
// the pointer from the screen streams' cursor metadata (Xwayland sees the pointer only over its own windows).
#include <QRect>
#include <memory>
#include <vector>

#include "platform/linux/linux_backends.h"
#include "platform/linux/portal_screen_cast.h"
#include "platform/linux/wayland_coordinates.h"
#include "platform/linux/wayland_cursor.h"

namespace platform {

namespace {

std::vector<QRect> framesOf(const std::vector<Display>& ds) {
  std::vector<QRect> frames;
  for (const auto& d : ds) frames.push_back(d.frame);
  return frames;
}

class PortalDisplays final : public DisplaySource {
 public:
  PortalDisplays(const portal::ScreenCast& cast, std::shared_ptr<DisplaySource> xwayland,
                 std::shared_ptr<wayland::CursorState> cursor, std::shared_ptr<const wayland::Mapping> mapping)
      : cast_(cast), xwayland_(std::move(xwayland)), cursor_(std::move(cursor)), mapping_(std::move(mapping)) {}

  std::vector<Display> displays() override {
    std::vector<Display> out = xwayland_->displays();
    // A scaled desktop: what a point and a pixel are on each shared monitor.
    const wayland::Coordinates c = mapping_->currentFor(cast_, framesOf(out));
    for (auto& d : out)
      if (const wayland::SharedMonitor* m = c.forDisplay(d.frame)) {
        d.backingScale = m->backingScale();
        d.unitsPerPoint = m->unitsPerPoint();
      }
    return out;
  }

  std::optional<QPointF> pointer() override {
    if (auto p = cursor_->position()) return p;
    if (cursor_->offSharedMonitors()) {
      // On a monitor that is not shared, which one nothing tells: the first such (Xwayland's own idea is
      // where the pointer last crossed an X window).
      const auto ds = xwayland_->displays();
      const wayland::Coordinates c = mapping_->currentFor(cast_, framesOf(ds));
      for (const auto& d : ds)
        if (!c.forDisplay(d.frame)) return QPointF(d.frame.center());
    }
    return xwayland_->pointer();
  }

 private:
  const portal::ScreenCast& cast_;
  const std::shared_ptr<DisplaySource> xwayland_;
  const std::shared_ptr<wayland::CursorState> cursor_;
  const std::shared_ptr<const wayland::Mapping> mapping_;
};

}  // namespace

std::unique_ptr<DisplaySource> makePortalDisplaySource(const portal::ScreenCast& cast,
                                                       std::shared_ptr<DisplaySource> xwayland,
                                                       std::shared_ptr<wayland::CursorState> cursor,
                                                       std::shared_ptr<const wayland::Mapping> mapping) {
  return std::make_unique<PortalDisplays>(cast, std::move(xwayland), std::move(cursor), std::move(mapping));
}

}  // namespace platform
