#pragma once
// Real-time waiting for something another thread or process does. Never for the code's own timers: those run on
// the manual clock (support/manual_clock.h).
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <functional>

// What the calling thread does between two looks at the predicate.
enum class WaitBetween {
  Sleep,   // nothing runs on this thread: the awaited work happens on another thread or in another process
  Events,  // this thread's Qt events are run, so signals and replies queued to it arrive
};

// How long to wait and how; a test names the one its waits share.
struct WaitPolicy {
  std::chrono::milliseconds limit = std::chrono::seconds(5);
  WaitBetween between = WaitBetween::Sleep;
  // The time between two looks: longer where a look is costly (it runs a process).
  std::chrono::milliseconds step = std::chrono::milliseconds(20);
};

// Looks at pred until it holds or the limit passes; returns its last answer, so a late success still counts.
inline bool waitFor(const std::function<bool()>& pred, const WaitPolicy& policy) {
  const QDeadlineTimer deadline(policy.limit);
  while (!deadline.hasExpired()) {
    if (pred()) return true;
    if (policy.between == WaitBetween::Events) {
      // A loop for one step rather than processEvents(): that returns at once when nothing is queued and
      // would spin the CPU the awaited process needs.
      QEventLoop loop;
      QTimer::singleShot(policy.step, &loop, &QEventLoop::quit);
      loop.exec();
    } else {
      QThread::msleep(static_cast<unsigned long>(policy.step.count()));
    }
  }
  return pred();
}

inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                    WaitBetween between = WaitBetween::Sleep) {
  return waitFor(pred, WaitPolicy{limit, between});
}
