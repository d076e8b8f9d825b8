#pragma once
// Hand-offs between threads whose ordering comes from a library built without ThreadSanitizer: Qt's posted
// events and GLib's main contexts lock with futexes it cannot see. The sender publishes what it hands over,
// the receiver takes it before touching it, so the sanitizer build sees the order the library really gives.
// In other builds these are empty.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin(void);
extern "C" void __tsan_ignore_thread_end(void);
#endif

namespace base::handoff {

#if defined(__SANITIZE_THREAD__)
inline void publish(const void* p) { __tsan_release(const_cast<void*>(p)); }
inline void take(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
// For what the library's own inline code writes while it queues a published object: those writes are read
// on the other side with nothing the sanitizer can see between them.
struct Unrecorded {
  Unrecorded() { __tsan_ignore_thread_begin(); }
  ~Unrecorded() { __tsan_ignore_thread_end(); }
  Unrecorded(const Unrecorded&) = delete;
  Unrecorded& operator=(const Unrecorded&) = delete;
};
#else
inline void publish(const void*) {}
inline void take(const void*) {}
struct Unrecorded {
  Unrecorded() = default;
  Unrecorded(const Unrecorded&) = delete;
  Unrecorded& operator=(const Unrecorded&) = delete;
};
#endif

}  // namespace base::handoff
