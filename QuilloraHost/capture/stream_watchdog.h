#pragma once
// When a running capture stream is started again: frames stopped while the lens was moving, the system
// stopped the stream, or the pointer stayed on another display. Seconds on the capture queue's clock.
#include <optional>

namespace capture {

class StreamWatchdog {
 public:
  enum class Restart { None, NoFrames, StoppedBySystem };

  static constexpr double kNoFramesAfter = 2.0;   // without frames while the lens moved within as long
  static constexpr double kRestartSpacing = 5.0;  // between two restarts of these watchdogs
  // On another display for as long, from the first tick that saw it there, before capture moves there: the
  // twelfth tick at 30 a second. Between two ticks' times, so tick jitter does not change the count.
  static constexpr double kOffDisplayRestartAfter = 0.35;

  // A new stream has had no time to send a frame: the no-frames time counts from its start.
  void streamStarted(double now) { lastFrameAt_ = now; }
  // The stream went: a stop, and before every start.
  void streamEnded() { stopRestartPending_ = false; }
  void frameArrived(double now) { lastFrameAt_ = now; }
  void lensMoved(double now) { lastConfigAt_ = now; }
  // Any restart, by these watchdogs or by the pointer's move.
  void restarting(double now) {
    lastFrameAt_ = now;
    lastConfigAt_ = 0;
    stopRestartPending_ = false;
  }

  // At each tick of a stream with a frame or sample handler (`fed`). A restart it names is counted for
  // the spacing.
  Restart tick(double now, bool fed);
  // The system stopped the stream: true to restart now, else once the spacing allows (from tick).
  bool stoppedBySystem(double now);
  // At each tick of a lens that follows the pointer or caret: whether the pointer is on another display
  // that a stream can show. True, once it stayed there long enough, to restart on that display.
  bool pointerElsewhere(double now, bool elsewhere);

 private:
  double lastConfigAt_ = 0, lastFrameAt_ = 0, lastRestartAt_ = 0;
  bool stopRestartPending_ = false;
  std::optional<double> offDisplaySince_;
};

}  // namespace capture
