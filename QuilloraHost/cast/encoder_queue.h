#pragma once
// Where an encoder's serial queue runs. Under a test's manual clock it runs on the main queue, so its timers
// are measured on the same clock as the capture's grab times and advance with it; otherwise on its own
// thread.
#include "base/scheduler.h"
#include "base/serial_queue.h"

inline base::SerialQueue::Runs encoderQueueRuns() {
  return dynamic_cast<base::ManualClock*>(&base::mainQueue()) ? base::SerialQueue::Runs::onMainQueue
                                                               : base::SerialQueue::Runs::onOwnThread;
}
