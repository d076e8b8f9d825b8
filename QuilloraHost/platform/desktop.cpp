#include "platform/desktop.h"

#include <cstdlib>

namespace platform {

Desktop::Desktop(Backends b) : b_(std::move(b)) {
  // A desktop with a facility missing is a programming error, found at the first start.
  if (!b_.input || !b_.grabber || !b_.displays || !b_.grants || !b_.clipboard || !b_.caret || !b_.sound ||
      !b_.accessibility || !b_.advertise || !b_.watchNetwork || !b_.bluetooth || !b_.screenLock || !b_.keepAwake ||
      !b_.watchScreenLock || !b_.browseServices || !b_.apps || !b_.watchTray || !b_.stats || !b_.connectSessionBus)
    std::abort();
}

Desktop::~Desktop() {
  // The backends first, then what they share (the backends hold it by reference).
  auto shared = std::move(b_.sharedByBackends);
  b_ = Backends{};
}

std::unique_ptr<DisplayWatch> Desktop::watchDisplays(std::function<void()> onChange) {
  if (!b_.watchDisplays) return std::make_unique<DisplayWatch>();
  return b_.watchDisplays(std::move(onChange));
}

std::unique_ptr<PointerWatch> Desktop::watchPointer() {
  if (!b_.watchPointer) return std::make_unique<SourcePointerWatch>(*b_.displays);
  return b_.watchPointer();
}

}  // namespace platform
