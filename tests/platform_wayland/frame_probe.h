#pragma once
// What a test keeps of a screen stream's frames: how many came, the last one's pixels, why the stream stopped;
// with the known colours the observer window paints.
#include <QRect>
#include <QSize>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/screen_grabber.h"

struct Rgb {
  int r, g, b;
};
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};

inline bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12;
}

// The frames of one stream, copied out on its thread.
class Frames {
 public:
  platform::ScreenStreamHandlers handlers() {
    platform::ScreenStreamHandlers h;
    h.onFrame = [this](platform::ScreenFrame f) {
      std::lock_guard lk(mu_);
      ++count_;
      w_ = f.width;
      h_ = f.height;
      px_.assign(f.data, f.data + size_t(f.stride) * f.height);
      stride_ = f.stride;
      if (holding_) held_.push_back(std::move(f));
      cv_.notify_all();
    };
    h.onStopped = [this](QString why) {
      std::lock_guard lk(mu_);
      stops_.push_back(why);
      countAtStop_ = count_;
      cv_.notify_all();
    };
    return h;
  }
  int count() {
    std::lock_guard lk(mu_);
    return count_;
  }
  // Waits for more than `after` frames; the last one is then the one to look at.
  bool waitForFrameAfter(int after, int timeoutMs) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return count_ > after; });
  }
  bool waitForStop(int timeoutMs) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !stops_.empty(); });
  }
  Rgb at(int x, int y) {
    std::lock_guard lk(mu_);
    const uint8_t* p = px_.data() + size_t(y) * stride_ + x * 4;
    return {p[2], p[1], p[0]};
  }
  // Pixels of the last frame within r that are not near `c`.
  int differing(QRect r, Rgb c) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += !near(at(x, y), c);
    return n;
  }
  QSize size() {
    std::lock_guard lk(mu_);
    return {w_, h_};
  }
  void hold(bool on) {
    std::lock_guard lk(mu_);
    holding_ = on;
    if (!on) held_.clear();
  }
  std::vector<QString> stops() {
    std::lock_guard lk(mu_);
    return stops_;
  }
  int countAtStop() {
    std::lock_guard lk(mu_);
    return countAtStop_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0, countAtStop_ = -1;
  int w_ = 0, h_ = 0, stride_ = 0;
  std::vector<uint8_t> px_;
  bool holding_ = false;
  std::vector<platform::ScreenFrame> held_;
  std::vector<QString> stops_;
};
