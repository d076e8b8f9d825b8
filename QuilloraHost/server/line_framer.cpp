/*
 * Bounds the whole buffer, complete lines included, so a caller drains first when only the
 * unfinished line should count.
 */
#include "server/line_framer.h"

#include "protocol/host_log.h"

bool LineFramer::withinLimit(bool sessionOpen) {
  if (sessionOpen) {
    // Both limits are inclusive: here 4194304 held bytes pass and one more fails.
    if (buffer_.size() <= kMaxSessionLine) return true;
    HostLog::write(QStringLiteral("receive: a line passed 4 MiB without a newline — closing the connection"));
  } else {
    if (buffer_.size() <= kMaxPreSessionLine) return true;
    HostLog::write(QStringLiteral("receive: a line passed 64 KiB before the session opened — closing the connection"));
  }
  buffer_.clear();
  return false;
}
