/*
 * Keeps one mutex-guarded mask value, stamped from the main queue's clock at each publish, and
 * paints masks into frames. A copy taken with current() goes to applyMask, which has framePixels
 * turn global rectangles into frame pixels and then fills them in a new copy of the picture. When
 * nothing needs filling, the frame is returned without copying its pixels.
 */
#include "capture/privacy_mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/scheduler.h"

namespace capture {

PrivacyMask& PrivacyMask::shared() {
  static PrivacyMask m;
  return m;
}

void PrivacyMask::publish(std::vector<QRectF> rects, Rgb fill, platform::WatchedWindow window) {
  std::lock_guard lk(mu_);
  // The clock is read under the lock, so value and stamp change together, in the order the
  // publishers got the lock.
  value_ = MaskValue{std::move(rects), fill, base::mainQueue().now().count(), false, window};
}

void PrivacyMask::publishWhole(Rgb fill) {
  std::lock_guard lk(mu_);
  value_ = MaskValue{{}, fill, base::mainQueue().now().count(), true, {}};
}

void PrivacyMask::clear() { publish({}, rgb(0, 0, 0)); }

MaskValue PrivacyMask::current() const {
  std::lock_guard lk(mu_);
  return value_;
}

platform::WatchedWindow PrivacyMask::watched() const {
  std::lock_guard lk(mu_);
  return value_.window;
}

int64_t PrivacyMask::changedAt() const {
  std::lock_guard lk(mu_);
  return value_.since;
}

QRect framePixels(const QRectF& r, const QRectF& shows, const QRect& picture) {
  if (r.isEmpty() || shows.isEmpty() || picture.isEmpty()) return {};
  const QRectF on = r.intersected(shows);
  if (on.isEmpty()) return {};
  const double sx = picture.width() / shows.width(), sy = picture.height() / shows.height();
  // A hair of rounding (a scaled edge at 199.9999) costs no pixel more, but any real part of one is covered.
  const auto lo = [](double v) { return static_cast<int>(std::floor(v + 1e-6)); };
  const auto hi = [](double v) { return static_cast<int>(std::ceil(v - 1e-6)); };
  // With 1000 units shown in 500 pixels, a rectangle from 101 to 203 scales to 50.5 and 101.5, so
  // x0 is 50 and x1 is 102.
  const int x0 = picture.x() + lo((on.left() - shows.left()) * sx);
  const int y0 = picture.y() + lo((on.top() - shows.top()) * sy);
  const int x1 = picture.x() + hi((on.right() - shows.left()) * sx);
  const int y1 = picture.y() + hi((on.bottom() - shows.top()) * sy);
  // QRect's corner constructor counts the bottom right pixel as inside, hence the minus 1.
  return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1)).intersected(picture);
}

platform::ScreenFrame applyMask(const platform::ScreenFrame& f, const MaskValue& mask, std::vector<QRect>* covered) {
  covered->clear();
  if (mask.empty() || !f.data || f.width <= 0 || f.height <= 0) return f;
  const QRect whole(0, 0, f.width, f.height);
  // Without shows or picture no rectangle can be placed, so the frame is filled whole rather than
  // let through.
  if (mask.whole || f.coverWhole || f.shows.isEmpty() || f.picture.isEmpty()) {
    covered->push_back(whole);
  } else {
    for (const auto* rects : {&mask.rects, &f.covers})
      for (const QRectF& r : *rects) {
        const QRect px = framePixels(r, f.shows, f.picture);
        if (!px.isEmpty()) covered->push_back(px);
      }
  }
  if (covered->empty()) return f;

  const int stride = f.width * 4;
  auto px = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(stride) * f.height);
  // Copied row by row, because the source stride may exceed width * 4 while the copy has no
  // padding.
  for (int y = 0; y < f.height; ++y)
    std::memcpy(px->data() + static_cast<size_t>(y) * stride, f.data + static_cast<size_t>(y) * f.stride, stride);
  // BGRA, as the streams deliver, opaque.
  const uint8_t bgra[4] = {static_cast<uint8_t>(mask.fill), static_cast<uint8_t>(mask.fill >> 8),
                           static_cast<uint8_t>(mask.fill >> 16), 0xff};
  for (const QRect& r : *covered) {
    for (int y = r.top(); y <= r.bottom(); ++y) {
      uint8_t* row = px->data() + static_cast<size_t>(y) * stride + static_cast<size_t>(r.left()) * 4;
      for (int x = 0; x < r.width(); ++x) std::memcpy(row + static_cast<size_t>(x) * 4, bgra, 4);
    }
  }
  platform::ScreenFrame out = f;
  // Read before px is moved into hold, which then keeps these bytes alive.
  out.data = px->data();
  out.stride = stride;
  out.hold = std::move(px);  // the stream's buffer goes back with the last copy of `f`
  return out;
}

}  // namespace capture
