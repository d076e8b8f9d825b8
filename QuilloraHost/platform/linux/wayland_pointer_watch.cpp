// The pointer on a Wayland session, for a caller that polls it: the compositor reports it in the cursor
// metadata of the portal's screen streams (each of its own monitor) and nowhere else (Xwayland sees it only over its own windows). A
// stream of the smallest size, one picture a second at most and without the cursor drawn keeps that
// metadata coming while nothing else captures; the metadata of every buffer counts, whatever the picture
// rate. The stream starts once the desktop shares its screen and again after the desktop stopped it.
#include <QRect>
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/displays.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/portal_screen_cast.h"
#include "platform/linux/wayland_coordinates.h"
#include "platform/linux/wayland_cursor.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
// A stream that cannot start (no screen shared yet) is tried again after this long.
constexpr auto kRetryAfter = std::chrono::seconds(1);

class CursorStreamWatch final : public PointerWatch {
 public:
  CursorStreamWatch(const portal::ScreenCast& cast, ScreenGrabber& grabber, DisplaySource& xwayland,
                    wayland::CursorState& cursor, const wayland::Mapping& mapping)
      : cast_(cast), grabber_(grabber), xwayland_(xwayland), cursor_(cursor), mapping_(mapping) {}
  std::optional<QPointF> pointer() override {
    keepRunning();
    return cursor_.position();
  }

 private:
  void keepRunning() {
    if (stream_ && !*stopped_) return;
    const auto now = Clock::now();
    if (triedAt_ && now - *triedAt_ < kRetryAfter) return;
    triedAt_ = now;
    stream_.reset();
    const wayland::Coordinates coords = mapping_.current(cast_, xwayland_);
    if (coords.monitors().empty()) return;
    // The grabber adds cursor-only streams of the other shared monitors.
    ScreenStreamConfig c;
    c.display = coords.monitors().front().global;
    c.sourceRect = QRectF(0, 0, c.display.width(), c.display.height());
    c.width = 16;
    c.height = 16;
    c.framesPerSecond = 1;
    c.queueDepth = 1;
    c.showsCursor = false;
    stopped_ = std::make_shared<std::atomic<bool>>(false);
    ScreenStreamHandlers h;
    h.onFrame = [](ScreenFrame) {};  // only the cursor metadata counts
    h.onStopped = [stopped = stopped_](QString) { *stopped = true; };
    stream_ = grabber_.startStream(c, std::move(h), nullptr);
  }

  const portal::ScreenCast& cast_;
  ScreenGrabber& grabber_;
  DisplaySource& xwayland_;
  wayland::CursorState& cursor_;
  const wayland::Mapping& mapping_;
  std::unique_ptr<ScreenStream> stream_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<Clock::time_point> triedAt_;
};

}  // namespace

std::unique_ptr<PointerWatch> watchWaylandPointer(const portal::ScreenCast& cast, ScreenGrabber& pipewire,
                                                  DisplaySource& xwayland, wayland::CursorState& cursor,
                                                  const wayland::Mapping& mapping) {
  return std::make_unique<CursorStreamWatch>(cast, pipewire, xwayland, cursor, mapping);
}

}  // namespace platform
