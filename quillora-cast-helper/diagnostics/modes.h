#pragma once
// The hand-run checks, one layer at a time: the WebRTC sender against a browser on this machine, a Cast
// device launching an application, a LOAD on the Default Media Receiver, the HLS window played by a
// device, what a device is running, and a STOP of it. The host never runs them. Each runs once on the
// calling thread and returns the process's exit status: 0 for a finished run, 1 for a failed check, 2 when
// the self-test cannot be set up. Lines for the person running the check go to standard output, progress
// notes to standard error. None of them retries.
#include <string>

namespace sidecar::diagnostics {

// Every mode that talks to a device uses the Cast port.
inline constexpr int kCastPort = 8009;

int runSelftest(const std::string& addr, const std::string& file);
int runCastProbe(const std::string& host, const std::string& appID);
int runCastLoad(const std::string& host, const std::string& url, const std::string& streamType);
int runHLSTest(const std::string& deviceIP, const std::string& file);
int runCastStatus(const std::string& host);
int runCastStop(const std::string& host);

}  // namespace sidecar::diagnostics
