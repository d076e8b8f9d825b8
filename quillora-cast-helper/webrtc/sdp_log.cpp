/*
 * Decides from the open descriptor whether the offer may be written, then writes either the framed
 * text or a short note, giving up silently on a write error.
 */
#include "webrtc/sdp_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sidecar {

bool isPrivateLogFile(int fd) {
  struct stat st {};
  // Mode 0600 passes; 0640 has a group bit within 077 and fails.
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void logOfferSdp(int fd, const std::string& sdp) {
  const std::string text = isPrivateLogFile(fd)
                               ? "[cast] OFFER SDP >>>\n" + sdp + "\n<<< END OFFER\n"
                               : std::string("[cast] offer SDP not logged: standard error is not a private log file\n");
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the text, so the loop goes on from there.
    off += size_t(n);
  }
}

}  // namespace sidecar
