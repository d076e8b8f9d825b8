/*
 * Asks procfs for the running binary's path; readlink adds no terminator, so the string is built
 * from the returned length.
 */
#include "base/this_app.h"

#include <unistd.h>

namespace base {

QString ownExecutablePath() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? QString::fromLocal8Bit(exe, int(n)) : QString();
}

}  // namespace base
