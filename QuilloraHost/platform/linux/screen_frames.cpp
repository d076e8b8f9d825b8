/*
 * Turns grabbed BGRA pictures into ScreenFrames whose pixels sit in pooled, reusable buffers.
 * scaleIntoPool does it in one step and remembers nothing of the picture. ScaledPicture works in
 * three: take() notes the source rows that differ, redraw() rescales the output rows they reach
 * and stamps them with a version, and frame() copies what a buffer lacks and reports what changed.
 * Both paths get a buffer from takeBuffer and end in frameOver, whose release handler returns it
 * under the pool's mutex.
 */
#include "platform/linux/screen_frames.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <libyuv/scale_argb.h>

#include "base/scheduler.h"

namespace platform::frames {

namespace {

// A buffer of `bytes` from the pool (one of an older output size is dropped), counted as held.
std::shared_ptr<PoolBuffer> takeBuffer(Pool& pool, size_t bytes) {
  // Free buffers are popped until one has the right size, so buffers of an old size disappear as
  // they are met. A new buffer is allocated after the lock is let go, but it is already counted in
  // held; the handler set in frameOver takes that count back.
  std::shared_ptr<PoolBuffer> buf;
  {
    std::lock_guard lk(pool.mu);
    while (!pool.free.empty() && !buf) {
      buf = std::move(pool.free.back());
      pool.free.pop_back();
      if (buf->px.size() != bytes) buf.reset();
    }
    ++pool.held;
  }
  if (!buf) {
    buf = std::make_shared<PoolBuffer>();
    buf->px.resize(bytes);
  }
  return buf;
}

// The frame over buf's pixels; the buffer goes back to the pool when its last copy goes.
ScreenFrame frameOver(const std::shared_ptr<Pool>& pool, std::shared_ptr<PoolBuffer> buf, int w, int h,
                      int64_t grabbedAt) {
  ScreenFrame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  const uint8_t* px = buf->px.data();
  f.data = px;
  f.grabbedAt = grabbedAt;
  std::weak_ptr<Pool> weakPool = pool;
  // The handler owns the buffer, so the pixels live as long as any copy of the frame. It holds the
  // pool only weakly: if the pool is gone first, the buffer is simply freed with the handler.
  // onRelease runs with mu locked and must not lock it again.
  f.hold = std::shared_ptr<const void>(px, [weakPool, buf = std::move(buf)](const void*) mutable {
    if (auto p = weakPool.lock()) {
      {
        std::lock_guard lk(p->mu);
        --p->held;
        if (p->free.size() < 4) p->free.push_back(std::move(buf));
        if (p->onRelease) p->onRelease();
      }
      p->cv.notify_all();
    }
  });
  return f;
}

// Opaque whatever the source left in the padding byte; four pixels a step.
void makeOpaque(uint8_t* row, int n) {
  using V4 = uint32_t __attribute__((vector_size(16)));
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    V4 v;
    // memcpy in and out because a row need not be 16-byte aligned.
    std::memcpy(&v, row + x * 4, sizeof v);
    v |= 0xff000000u;
    std::memcpy(row + x * 4, &v, sizeof v);
  }
  for (; x < n; ++x) row[x * 4 + 3] = 0xff;
}

// Spans must come in ascending order, since only the last one is looked at. Touching spans merge:
// {2, 5} followed by 5, 7 becomes {2, 7}.
void addSpan(std::vector<RowSpan>& spans, int first, int last) {
  if (first >= last) return;
  if (!spans.empty() && spans.back().last >= first) {
    spans.back().last = std::max(spans.back().last, last);
    return;
  }
  spans.push_back({first, last});
}

// Incremented before use, so the first id is 1 and 0 stays free to mean no picture.
std::atomic<uint64_t> g_pictureIds{0};

}  // namespace

int64_t nowNs() { return base::mainQueue().now().count(); }

std::chrono::nanoseconds periodOf(const ScreenStreamConfig& c) {
  // The clamp also keeps a rate of zero from dividing by zero; 60 frames a second gives 16,666,666
  // ns.
  return std::chrono::nanoseconds(1'000'000'000 / std::clamp(c.framesPerSecond, 1, 240));
}

void compositeCursor(const uint32_t* px, int cw, int ch, int cx, int cy, uint8_t* dst, int stride, int w, int h) {
  // Clips the cursor to the picture. With cx = -3 drawing starts at x0 = 0, which reads cursor
  // column 3.
  const int x0 = std::max(0, cx), y0 = std::max(0, cy);
  const int x1 = std::min(w, cx + cw), y1 = std::min(h, cy + ch);
  for (int y = y0; y < y1; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * stride);
    const uint32_t* src = px + static_cast<size_t>(y - cy) * cw;
    for (int x = x0; x < x1; ++x) {
      const uint32_t s = src[x - cx];
      const uint32_t a = s >> 24;
      if (a == 0) continue;
      if (a == 255) {
        row[x] = s | 0xff000000u;
        continue;
      }
      const uint32_t d = row[x];
      const uint32_t ia = 255 - a;
      auto chan = [&](int shift) {
        // The source is premultiplied, so only the destination is weighted; 127 makes the division
        // round to nearest. With alpha 128, source 128 and destination 100: 128 + (100 * 127 +
        // 127) / 255 = 178. The cap stops a channel larger than its alpha from spilling into the
        // next one.
        const uint32_t v = ((s >> shift) & 0xff) + (((d >> shift) & 0xff) * ia + 127) / 255;
        return std::min<uint32_t>(v, 255) << shift;
      };
      row[x] = 0xff000000u | chan(16) | chan(8) | chan(0);
    }
  }
}

ScreenFrame scaleIntoPool(const std::shared_ptr<Pool>& pool, const uint8_t* src, int srcStride, int sw, int sh, int ow,
                          int oh, int64_t grabbedAt,
                          const std::function<void(uint8_t* dst, int stride, QRect fit)>& decorate) {
  const int stride = ow * 4;
  const size_t bytes = static_cast<size_t>(stride) * oh;
  std::shared_ptr<PoolBuffer> buf = takeBuffer(*pool, bytes);
  // A reused buffer may still carry a ScaledPicture's id; clearing it makes that picture copy the
  // buffer whole next time instead of trusting its old rows.
  buf->picture = 0;
  uint8_t* dst = buf->px.data();

  const QRect fit = fitRect(QSizeF(sw, sh), QSize(ow, oh));
  if (fit.size() != QSize(ow, oh)) std::memset(dst, 0, bytes);  // letterbox bars
  uint8_t* at = dst + static_cast<size_t>(fit.y()) * stride + fit.x() * 4;
  if (fit.width() == sw && fit.height() == sh) {
    for (int y = 0; y < sh; ++y)
      std::memcpy(at + static_cast<size_t>(y) * stride, src + static_cast<size_t>(y) * srcStride, sw * 4);
  } else {
    libyuv::ARGBScale(src, srcStride, sw, sh, at, stride, fit.width(), fit.height(), libyuv::kFilterBilinear);
  }
  for (int y = 0; y < fit.height(); ++y) makeOpaque(at + static_cast<size_t>(y) * stride, fit.width());
  if (decorate) decorate(dst, stride, fit);
  ScreenFrame f = frameOver(pool, std::move(buf), ow, oh, grabbedAt);
  f.picture = fit;
  return f;
}

// ---- ScaledPicture

ScaledPicture::ScaledPicture() : id_(++g_pictureIds) {}

void ScaledPicture::markRows(int first, int last) {
  for (int y = std::max(0, first); y < std::min(oh_, last); ++y) rowVersion_[y] = version_;
}

bool ScaledPicture::take(const uint8_t* src, int srcStride, int sw, int sh, const std::vector<RowSpan>* mayDiffer) {
  const size_t rowBytes = static_cast<size_t>(sw) * 4;
  // A new size leaves nothing to compare with: the whole picture is copied, and newSource_ makes
  // the next redraw a full one.
  if (sw != sw_ || sh != sh_) {
    sw_ = sw, sh_ = sh;
    last_.resize(rowBytes * sh);
    noted_.assign(sh, 1);
    notedBefore_.assign(sh + 1, 0);
    newSource_ = true;
    for (int y = 0; y < sh; ++y)
      std::memcpy(last_.data() + y * rowBytes, src + static_cast<size_t>(y) * srcStride, rowBytes);
    return true;
  }
  bool any = false;
  auto compare = [&](int first, int last) {
    // Spans are clamped to the picture. Overlapping ones do no harm, as a row already copied
    // compares equal the second time.
    for (int y = std::max(0, first); y < std::min(sh, last); ++y) {
      const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
      uint8_t* l = last_.data() + y * rowBytes;
      if (std::memcmp(s, l, rowBytes) != 0) {
        std::memcpy(l, s, rowBytes);
        // Flags stay set until a redraw clears them, so several takes may precede one redraw.
        noted_[y] = 1;
        any = true;
      }
    }
  };
  if (!mayDiffer) {
    compare(0, sh);
  } else {
    for (const RowSpan& r : *mayDiffer) compare(r.first, r.last);
  }
  return any;
}

bool ScaledPicture::redraw(int ow, int oh, bool fresh) {
  if (ow != ow_ || oh != oh_ || newSource_) {
    ow_ = ow, oh_ = oh;
    fit_ = fitRect(QSizeF(sw_, sh_), QSize(ow, oh));
    out_.assign(static_cast<size_t>(ow) * 4 * oh, 0);  // the bars stay black
    rowVersion_.assign(oh, 0);
    newSource_ = false;
    fresh = true;
  }
  const size_t rowBytes = static_cast<size_t>(sw_) * 4;
  const int stride = ow_ * 4;
  uint8_t* at = out_.data() + static_cast<size_t>(fit_.y()) * stride + fit_.x() * 4;
  const bool sameSize = fit_.width() == sw_ && fit_.height() == sh_;
  // Output rows [y0, y1) of the picture's area, from last_.
  auto draw = [&](int y0, int y1) {
    if (sameSize) {
      for (int y = y0; y < y1; ++y)
        std::memcpy(at + static_cast<size_t>(y) * stride, last_.data() + y * rowBytes, rowBytes);
    } else {
      // Scales as if for the whole fitted area but writes only the clipped rows, so a partial
      // redraw lines up with the rows left alone.
      libyuv::ARGBScaleClip(last_.data(), static_cast<int>(rowBytes), sw_, sh_, at, stride, fit_.width(), fit_.height(),
                            0, y0, fit_.width(), y1 - y0, libyuv::kFilterBilinear);
    }
    for (int y = y0; y < y1; ++y) makeOpaque(at + static_cast<size_t>(y) * stride, fit_.width());
  };

  // Running totals let a range be tested with one subtraction: flags 0, 1, 1, 0 give 0, 0, 1, 2,
  // 2, and rows [1, 3) hold 2 - 0 = 2 noted rows.
  int noted = 0;
  for (int y = 0; y < sh_; ++y) {
    notedBefore_[y] = noted;
    noted += noted_[y];
  }
  notedBefore_[sh_] = noted;
  std::fill(noted_.begin(), noted_.end(), 0);
  if (fresh) {
    ++version_;
    freshAt_ = version_;
    if (!fit_.isEmpty()) draw(0, fit_.height());
    markRows(0, oh_);
    return true;
  }
  if (!noted || fit_.isEmpty()) return false;

  // An output row reads the source rows around where it falls (two on each side cover the bilinear
  // filter's reach, up or down): it is drawn again when any of them changed.
  ++version_;
  const double scale = double(sh_) / fit_.height();
  int runFrom = -1;
  for (int y = 0; y <= fit_.height(); ++y) {
    bool dirty = false;
    if (y < fit_.height()) {
      // For 1080 source rows on 720 output rows the scale is 1.5, so output row 10 depends on
      // source rows 13 to 18: floor(15) - 2 up to, not including, ceil(16.5) + 2.
      const int lo = std::max(0, int(std::floor(y * scale)) - 2);
      const int hi = std::min(sh_, int(std::ceil((y + 1) * scale)) + 2);
      dirty = notedBefore_[hi] - notedBefore_[lo] > 0;
    }
    // Neighbouring dirty rows are drawn as one run. The loop goes one row past the end, where
    // dirty is false, to close a run that reaches the bottom.
    if (dirty && runFrom < 0) runFrom = y;
    if (!dirty && runFrom >= 0) {
      draw(runFrom, y);
      markRows(fit_.y() + runFrom, fit_.y() + y);
      runFrom = -1;
    }
  }
  return true;
}

ScreenFrame ScaledPicture::frame(const std::shared_ptr<Pool>& pool, int64_t grabbedAt, const Decorate& decorate) {
  const int stride = ow_ * 4;
  const size_t bytes = static_cast<size_t>(stride) * oh_;
  std::shared_ptr<PoolBuffer> buf = takeBuffer(*pool, bytes);
  uint8_t* dst = buf->px.data();
  // Rows [first, last) from the picture.
  auto copy = [&](int first, int last) {
    if (first < last)
      std::memcpy(dst + static_cast<size_t>(first) * stride, out_.data() + static_cast<size_t>(first) * stride,
                  static_cast<size_t>(last - first) * stride);
  };
  // Row versions tell what a buffer lacks only if it was filled by this picture at or after the
  // last full redraw; otherwise it is copied whole.
  if (buf->picture == id_ && buf->version >= freshAt_) {
    // The buffer showed this picture at an older version: what changed since, and what was drawn on it.
    const RowSpan d = buf->decorated;
    int runFrom = -1;
    for (int y = 0; y <= oh_; ++y) {
      // Decorated rows are restored even if the picture did not change there, or the old cursor
      // would remain in the reused buffer.
      const bool stale = y < oh_ && (rowVersion_[y] > buf->version || (y >= d.first && y < d.last));
      if (stale && runFrom < 0) runFrom = y;
      if (!stale && runFrom >= 0) {
        copy(runFrom, y);
        runFrom = -1;
      }
    }
  } else {
    copy(0, oh_);
  }
  buf->picture = id_;
  buf->version = version_;
  buf->decorated = decorate ? decorate(dst, stride, fit_) : RowSpan{};
  buf->decorated.first = std::clamp(buf->decorated.first, 0, oh_);
  buf->decorated.last = std::clamp(buf->decorated.last, buf->decorated.first, oh_);

  auto changed = std::make_shared<std::vector<RowSpan>>();
  const RowSpan now = buf->decorated;
  int runFrom = -1;
  for (int y = 0; y <= oh_; ++y) {
    // Measured from the previous frame, not from this buffer's content. If the buffer held version
    // 3 and the previous frame showed 5, a row stamped 4 is copied above but not reported here.
    // Rows decorated last time count too, because the cursor may have left them.
    const bool c = y < oh_ && (rowVersion_[y] > framedAt_ || (y >= decorated_.first && y < decorated_.last) ||
                               (y >= now.first && y < now.last));
    if (c && runFrom < 0) runFrom = y;
    if (!c && runFrom >= 0) {
      addSpan(*changed, runFrom, y);
      runFrom = -1;
    }
  }
  framedAt_ = version_;
  decorated_ = now;

  ScreenFrame f = frameOver(pool, std::move(buf), ow_, oh_, grabbedAt);
  f.picture = fit_;
  f.streamId = id_;
  f.serial = ++serial_;
  f.changedRows = std::move(changed);
  return f;
}

}  // namespace platform::frames
