#include "capture/stream_watchdog.h"

namespace capture {

StreamWatchdog::Restart StreamWatchdog::tick(double now, bool fed) {
  const bool spaced = now - lastRestartAt_ > kRestartSpacing;
  // A stream that stalls while the lens stands still is left alone: a still screen may send nothing.
  if (fed && now - lastConfigAt_ < kNoFramesAfter && now - lastFrameAt_ > kNoFramesAfter && spaced) {
    lastRestartAt_ = now;
    return Restart::NoFrames;
  }
  if (stopRestartPending_ && spaced) {
    lastRestartAt_ = now;
    return Restart::StoppedBySystem;
  }
  return Restart::None;
}

bool StreamWatchdog::stoppedBySystem(double now) {
  if (now - lastRestartAt_ > kRestartSpacing) {
    lastRestartAt_ = now;
    return true;
  }
  // Too soon after the last restart: restart once the spacing allows, rather than never.
  stopRestartPending_ = true;
  return false;
}

bool StreamWatchdog::pointerElsewhere(double now, bool elsewhere) {
  if (!elsewhere) {
    offDisplaySince_.reset();
    return false;
  }
  if (!offDisplaySince_) offDisplaySince_ = now;
  if (now - *offDisplaySince_ < kOffDisplayRestartAfter) return false;
  offDisplaySince_.reset();
  return true;
}

}  // namespace capture
