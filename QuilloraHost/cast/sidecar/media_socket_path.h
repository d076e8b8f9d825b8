#pragma once
// Where the media socket of one direct cast lives, and the host's connection to it. The socket sits in a
// fresh directory that only this user can enter, so no other user can guess, pre-create or connect to it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace media_socket {

// A new directory of mode 0700 in $XDG_RUNTIME_DIR (when that is an absolute directory of this user that
// no one else may enter), else in $TMPDIR or /tmp, holding the socket path. Empty strings when no such
// directory can be made or the path would not fit a Unix socket address.
struct Place {
  std::string dir;
  std::string socketPath;
};
Place makePlace();
// Removes the socket (only a socket) and the directory, when empty.
void removePlace(const Place& place);

// At start, once this host is the user's only one: removes the empty cast directories that a host which
// ended mid-cast (its display gone, killed) left in $XDG_RUNTIME_DIR. Only directories of this user with the
// cast directory's name; one that is not empty, or that a live process names on its command line (a sidecar
// still running), stays. Returns how many went.
int sweepStalePlaces();

// True when path and its terminating zero fit sockaddr_un::sun_path.
bool fitsAddress(const std::string& path);

// A blocking, close-on-exec stream connection to the socket at path; -1 on failure.
int connectTo(const std::string& path);

// Writes one media frame (header and payload in one sendmsg, continuing after partial writes and EINTR,
// never raising SIGPIPE). False when the socket failed.
bool sendFrame(int fd, uint8_t kind, uint64_t ptsUS, const void* payload, size_t size);

}  // namespace media_socket
