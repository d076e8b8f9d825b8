#pragma once
// The check behind the naming rule of serial_queue.h: a member function whose name ends in On<Queue> runs
// on that queue. It opens such a function:
//
//   void CaptureController::tickOnCaptureQueue() {
//     QUILLORA_ON_QUEUE(*queue_);
//
// Builds configured with QUILLORA_QUEUE_CHECKS (the ones the test command makes) abort, naming the function
// and the queue, when it is called from any other thread; in other builds the check compiles to nothing.
namespace base {

class SerialQueue;

// Aborts unless the caller is running on `queue` (SerialQueue::isCurrent).
void expectOnQueue(const SerialQueue& queue, const char* function);
// Aborts unless the caller is on the main queue's thread (mainQueueThread): the process's first
// thread, which runs the Qt event loop in the app and the test's body in tests, or the thread that
// installed a ManualClock as the main queue, which runs that clock's tasks.
void expectOnMain(const char* function);
bool onMainThread();
// The main queue's thread (its id, as gettid() gives it): the one that installed the main queue in force
// (base::setMainQueue), or the process's first thread when none was installed.
int mainQueueThread();
// Whether the host's code was built with the checks.
bool queueChecksCompiledIn();

}  // namespace base

#if defined(QUILLORA_QUEUE_CHECKS)
#define QUILLORA_ON_QUEUE(queue) ::base::expectOnQueue((queue), __func__)
#define QUILLORA_ON_MAIN() ::base::expectOnMain(__func__)
#else
// Still compiled, never run: a check that names something wrong fails every build. (Unevaluated: clang 14
// crashes generating code for __func__ in a branch that is never taken.)
#define QUILLORA_ON_QUEUE(queue) static_cast<void>(sizeof(::base::expectOnQueue((queue), __func__), 0))
#define QUILLORA_ON_MAIN() static_cast<void>(0)
#endif
