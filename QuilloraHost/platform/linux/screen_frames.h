#pragma once
// What the screen grabbers share: the pool of output buffers that frames hold, the cursor's source-over, and
// the step that crops, scales to fit and letterboxes a grabbed picture into one delivered ScreenFrame.
#include <QRect>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/screen_grabber.h"

namespace platform::frames {

// base::mainQueue().now(), nanoseconds: the clock of ScreenFrame::grabbedAt.
int64_t nowNs();
std::chrono::nanoseconds periodOf(const ScreenStreamConfig& c);

// Frames in the consumer's hands; shared with every frame so a frame may outlive its stream.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> free;
  // Called (under mu) each time a frame is let go.
  std::function<void()> onRelease;
};

// Source-over of a premultiplied BGRA image (cw x ch, tightly packed) at (cx, cy) onto an opaque BGRA image.
void compositeCursor(const uint32_t* px, int cw, int ch, int cx, int cy, uint8_t* dst, int stride, int w, int h);

// Scales the sw x sh BGRA picture to fit ow x oh (aspect kept, black bars) into a buffer of the pool, made
// opaque; `decorate` (if any) then draws on the output, given where the picture landed. Counts the frame as
// held until its last copy goes.
ScreenFrame scaleIntoPool(const std::shared_ptr<Pool>& pool, const uint8_t* src, int srcStride, int sw, int sh,
                          int ow, int oh, int64_t grabbedAt,
                          const std::function<void(uint8_t* dst, int stride, QRect fit)>& decorate = {});

}  // namespace platform::frames
