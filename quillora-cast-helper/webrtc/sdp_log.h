#pragma once
// The offer's text holds the ICE credentials and the DTLS fingerprint of the cast. It is written to standard
// error only when that is the host's private cast log (a regular file of this user, closed to group and
// others); a terminal, a pipe or a shared file gets a note that it was left out.
#include <string>

namespace sidecar {

bool isPrivateLogFile(int fd);

// "[cast] OFFER SDP >>>", the text, "<<< END OFFER", each on its own line, to fd when it is a private log.
void logOfferSdp(int fd, const std::string& sdp);

}  // namespace sidecar
