#include "platform/linux/screen_frames.h"

#include <algorithm>
#include <cstring>

#include <libyuv/scale_argb.h>

#include "base/scheduler.h"

namespace platform::frames {

int64_t nowNs() { return base::mainQueue().now().count(); }

std::chrono::nanoseconds periodOf(const ScreenStreamConfig& c) {
  return std::chrono::nanoseconds(1'000'000'000 / std::clamp(c.framesPerSecond, 1, 240));
}

void compositeCursor(const uint32_t* px, int cw, int ch, int cx, int cy, uint8_t* dst, int stride, int w, int h) {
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
        const uint32_t v = ((s >> shift) & 0xff) + (((d >> shift) & 0xff) * ia + 127) / 255;
        return std::min<uint32_t>(v, 255) << shift;
      };
      row[x] = 0xff000000u | chan(16) | chan(8) | chan(0);
    }
  }
}

ScreenFrame scaleIntoPool(const std::shared_ptr<Pool>& pool, const uint8_t* src, int srcStride, int sw, int sh,
                          int ow, int oh, int64_t grabbedAt,
                          const std::function<void(uint8_t* dst, int stride, QRect fit)>& decorate) {
  const int stride = ow * 4;
  const size_t bytes = static_cast<size_t>(stride) * oh;
  std::shared_ptr<std::vector<uint8_t>> buf;
  {
    std::lock_guard lk(pool->mu);
    while (!pool->free.empty() && !buf) {
      buf = std::move(pool->free.back());
      pool->free.pop_back();
      if (buf->size() != bytes) buf.reset();  // a buffer of an older output size
    }
    ++pool->held;
  }
  if (!buf) buf = std::make_shared<std::vector<uint8_t>>(bytes);
  uint8_t* dst = buf->data();

  const QRect fit = fitRect(QSizeF(sw, sh), QSize(ow, oh));
  if (fit.size() != QSize(ow, oh)) std::memset(dst, 0, bytes);  // letterbox bars
  uint8_t* at = dst + static_cast<size_t>(fit.y()) * stride + fit.x() * 4;
  if (fit.width() == sw && fit.height() == sh) {
    for (int y = 0; y < sh; ++y)
      std::memcpy(at + static_cast<size_t>(y) * stride, src + static_cast<size_t>(y) * srcStride, sw * 4);
  } else {
    libyuv::ARGBScale(src, srcStride, sw, sh, at, stride, fit.width(), fit.height(), libyuv::kFilterBilinear);
  }
  // Opaque output whatever the source left in the padding byte.
  for (int y = fit.y(); y < fit.y() + fit.height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * stride);
    for (int x = fit.x(); x < fit.x() + fit.width(); ++x) row[x] |= 0xff000000u;
  }
  if (decorate) decorate(dst, stride, fit);

  ScreenFrame f;
  f.width = ow;
  f.height = oh;
  f.stride = stride;
  f.data = dst;
  f.grabbedAt = grabbedAt;
  std::weak_ptr<Pool> weakPool = pool;
  f.hold = std::shared_ptr<const void>(dst, [weakPool, buf](const void*) mutable {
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

}  // namespace platform::frames
