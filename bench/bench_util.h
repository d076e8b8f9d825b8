#pragma once
// What the whole-process benches measure alike: CPU time, and a screen stream of a whole display.
#include <sys/resource.h>

#include <QRect>

#include "platform/screen_grabber.h"

// User and system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children (RUSAGE_CHILDREN).
inline double cpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The stream of one display at its own size: every pixel, unscaled.
inline platform::ScreenStreamConfig wholeDisplayStream(const QRect& display, int framesPerSecond) {
  platform::ScreenStreamConfig config;
  config.display = display;
  config.sourceRect = QRectF(0, 0, display.width(), display.height());
  config.width = display.width();
  config.height = display.height();
  config.framesPerSecond = framesPerSecond;
  return config;
}
