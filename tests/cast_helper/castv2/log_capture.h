#pragma once
// The Cast link's free-text lines, kept for the test to look at from any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "castv2/connection.h"

class LogCapture {
 public:
  sidecar::castv2::LogFn fn() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Waits (bounded, real time) for `count` lines that start with prefix.
  bool waitFor(const std::string& prefix, size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t n = 0;
      for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};
