// Linked into every test program of the ThreadSanitizer build (see quillora_gtest).
//
// QProcess starts children with clone(CLONE_VM | CLONE_VFORK). GCC 12's sanitizer intercepts clone() as a fork:
// it runs its after-fork bookkeeping in the child, which with CLONE_VM is the parent's own memory, so the parent
// is left with runtime locks released under it and interceptors switched off: later mutex operations go
// unrecorded (false races on every serial queue), tests hang, and a thread started later dies with "starting
// new threads after multi-threaded fork". Such a clone made without CLONE_VM | CLONE_VFORK is a plain fork, which
// the sanitizer handles; the child only execs, so nothing else changes.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  pid_t* parentTid = va_arg(ap, pid_t*);
  void* tls = va_arg(ap, void*);
  pid_t* childTid = va_arg(ap, pid_t*);
  va_end(ap);
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
  constexpr int kVfork = CLONE_VM | CLONE_VFORK;
  if ((flags & kVfork) == kVfork && !(flags & CLONE_THREAD)) flags &= ~kVfork;
  return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
