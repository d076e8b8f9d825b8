#include "platform/displays.h"

#include <atomic>
#include <cmath>

namespace platform {

DisplaySource& liveDisplaySource();  // platform/linux
std::unique_ptr<DisplayWatch> watchLiveDisplays(std::function<void()> onChange);  // platform/linux
std::unique_ptr<PointerWatch> watchLivePointer();  // platform/linux

namespace {
std::atomic<DisplaySource*> g_override{nullptr};
}

DisplaySource& displaySource() {
  if (auto* s = g_override.load(std::memory_order_acquire)) return *s;
  return liveDisplaySource();
}

void setDisplaySourceForTesting(DisplaySource* s) { g_override.store(s, std::memory_order_release); }

std::unique_ptr<DisplayWatch> watchDisplays(std::function<void()> onChange) {
  if (g_override.load(std::memory_order_acquire)) return std::make_unique<DisplayWatch>();
  return watchLiveDisplays(std::move(onChange));
}

std::optional<QPointF> PointerWatch::pointer() { return pointerLocation(); }

std::unique_ptr<PointerWatch> watchPointer() {
  if (g_override.load(std::memory_order_acquire)) return std::make_unique<PointerWatch>();
  return watchLivePointer();
}

QSize Display::pixelSize() const {
  const double f = unitsPerPoint > 0 ? backingScale / unitsPerPoint : 1.0;
  return QSize(int(std::lround(frame.width() * f)), int(std::lround(frame.height() * f)));
}

std::vector<Display> displays() { return displaySource().displays(); }
std::optional<QPointF> pointerLocation() { return displaySource().pointer(); }

std::optional<Display> displayContaining(const std::vector<Display>& ds, QPointF p) {
  for (const auto& d : ds) {
    const QRect& f = d.frame;
    if (p.x() >= f.x() && p.x() < f.x() + f.width() && p.y() >= f.y() && p.y() < f.y() + f.height()) return d;
  }
  return std::nullopt;
}

std::optional<Display> mainDisplay(const std::vector<Display>& ds) {
  for (const auto& d : ds)
    if (d.isMain) return d;
  if (!ds.empty()) return ds.front();
  return std::nullopt;
}

}  // namespace platform
