#pragma once
// An answer a receiving browser could give to the sender's offer: the same sections and codecs, taken
// receive-only, with its own ICE credentials and the DTLS client role. No candidates: the tests that use it
// check what the sender accepts, not a connection.
#include <sstream>
#include <string>

inline std::string answerFor(const std::string& offer) {
  std::istringstream in(offer);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=candidate:", 0) == 0 || line.rfind("a=end-of-candidates", 0) == 0 ||
        line.rfind("a=ssrc", 0) == 0 || line.rfind("a=msid", 0) == 0)
      continue;
    if (line == "a=sendonly") line = "a=recvonly";
    if (line == "a=setup:actpass") line = "a=setup:active";
    if (line.rfind("a=ice-ufrag:", 0) == 0) line = "a=ice-ufrag:rcvr";
    if (line.rfind("a=ice-pwd:", 0) == 0) line = "a=ice-pwd:receiverpasswordof24chars";
    out += line + "\r\n";
  }
  return out;
}
