#pragma once
// A named worker thread with its own FIFO of tasks: the unit of work off the main queue.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/scheduler.h"

namespace base {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs what was already queued, then joins the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(Task task);
  // Runs task on the queue and waits for it. Never call from the queue itself.
  void sync(const Task& task);
  // True when called from this queue's thread.
  bool isCurrent() const;

 private:
  void run();
  std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace base
