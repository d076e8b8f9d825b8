#include "base/queue_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/serial_queue.h"

namespace base {

namespace {

[[noreturn]] void fail(const char* function, const char* where) {
  std::fprintf(stderr, "queue check: %s called off %s\n", function, where);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// The checks stand at every entry point, and gettid() is a system call each time; a thread's id never changes.
bool onMainThread() {
  thread_local const int self = gettid();
  return self == mainQueueThread();
}

bool queueChecksCompiledIn() {
#if defined(QUILLORA_QUEUE_CHECKS)
  return true;
#else
  return false;
#endif
}

void expectOnQueue(const SerialQueue& queue, const char* function) {
  if (!queue.isCurrent()) fail(function, queue.label().c_str());
}

void expectOnMain(const char* function) {
  if (!onMainThread()) fail(function, "the main queue");
}

}  // namespace base
