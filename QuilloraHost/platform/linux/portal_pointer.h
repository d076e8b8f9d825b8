#pragma once
// Where a global point lies on the portal session's screen-cast streams. The portal moves the pointer to a
// point only in a stream's own pixels (NotifyPointerMotionAbsolute), so a warp to a desktop point goes to the
// stream that shows it, at the point relative to that stream's top left.
#include <QPointF>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/portal_remote_desktop.h"

namespace platform::portal {

struct StreamPoint {
  uint32_t nodeId = 0;
  QPointF at;  // in the stream's pixels
};

// The stream that shows `p` (its position and size in global pixels), else the nearest one, and the point in
// its pixels, kept on the stream (0 to one pixel short of its width and height). A stream without a size is
// taken to reach as far as the point. Nullopt without streams.
std::optional<StreamPoint> streamPointFor(QPointF p, const std::vector<CastStream>& streams);

}  // namespace platform::portal
