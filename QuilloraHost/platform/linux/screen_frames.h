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

// An output buffer, and what of a ScaledPicture it last showed (so that reusing it copies only what changed).
struct PoolBuffer {
  std::vector<uint8_t> px;
  uint64_t picture = 0;  // the ScaledPicture that filled it, 0 none
  uint64_t version = 0;  // that picture's version it holds
  RowSpan decorated;     // rows drawn on after the copy (the cursor)
};

// Frames in the consumer's hands; shared with every frame so a frame may outlive its stream.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  std::vector<std::shared_ptr<PoolBuffer>> free;
  // Called (under mu) each time a frame is let go.
  std::function<void()> onRelease;
};

// Source-over of a premultiplied BGRA image (cw x ch, tightly packed) at (cx, cy) onto an opaque BGRA image.
void compositeCursor(const uint32_t* px, int cw, int ch, int cx, int cy, uint8_t* dst, int stride, int w, int h);

// Scales the sw x sh BGRA picture to fit ow x oh (aspect kept, black bars) into a buffer of the pool, made
// opaque; `decorate` (if any) then draws on the output, given where the picture landed. Counts the frame as
// held until its last copy goes.
ScreenFrame scaleIntoPool(const std::shared_ptr<Pool>& pool, const uint8_t* src, int srcStride, int sw, int sh, int ow,
                          int oh, int64_t grabbedAt,
                          const std::function<void(uint8_t* dst, int stride, QRect fit)>& decorate = {});

// Draws on a frame's pixels, given where the picture landed; returns the rows it drew on.
using Decorate = std::function<RowSpan(uint8_t* dst, int stride, QRect fit)>;

// A picture scaled to fit an output and kept from frame to frame, for a source that hands over whole
// pictures without telling what changed (the compositor's stream). Each picture taken in is compared with
// the last one, row by row, and the rows that differ are noted; a redraw scales again only the output rows
// that a noted row reaches. Frames made from it tell which rows changed (ScreenFrame::changedRows), and an
// output buffer that comes back to the pool is brought up to date by copying only the rows changed since
// it was filled. One thread.
class ScaledPicture {
 public:
  ScaledPicture();
  // Takes in the sw x sh BGRA picture at src; true when any row differs from the picture taken last (always
  // for the first picture of a size). `mayDiffer` (any order), when given, are the only rows the source
  // says can have changed: the others are not compared. A row left out that did change is found by a later
  // take whose rows include it.
  bool take(const uint8_t* src, int srcStride, int sw, int sh, const std::vector<RowSpan>* mayDiffer = nullptr);
  // Brings the output (ow x oh: the picture scaled to fit, aspect kept, black bars, opaque) up to the
  // picture taken last; `fresh`: every row is drawn again. True when any output row changed.
  bool redraw(int ow, int oh, bool fresh);
  // A frame in a buffer of the pool showing the output as the last redraw left it, `decorate` (if any)
  // drawing on it. Its changedRows: the rows that redraws changed since the previous frame, and those
  // decorated then or now.
  ScreenFrame frame(const std::shared_ptr<Pool>& pool, int64_t grabbedAt, const Decorate& decorate = {});
  QRect fit() const { return fit_; }

 private:
  void markRows(int first, int last);

  const uint64_t id_;
  int sw_ = 0, sh_ = 0, ow_ = 0, oh_ = 0;
  QRect fit_;
  std::vector<uint8_t> last_;         // the picture taken last, sw_ * 4 bytes a row
  std::vector<uint8_t> noted_;        // per source row: changed since the last redraw
  bool newSource_ = true;             // the picture's size changed since the last redraw
  std::vector<uint8_t> out_;          // ow_ x oh_, stride ow_ * 4
  std::vector<uint64_t> rowVersion_;  // per output row: the version that last changed it
  std::vector<int> notedBefore_;      // scratch: noted source rows before each row
  uint64_t version_ = 0;
  uint64_t freshAt_ = 0;   // version of the last full redraw: older buffers are copied whole
  uint64_t framedAt_ = 0;  // version the previous frame showed
  RowSpan decorated_;      // rows the previous frame's decoration drew on
  uint64_t serial_ = 0;
};

}  // namespace platform::frames
