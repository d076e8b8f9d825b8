// quillora-cast-helper: the cast sidecar the host starts for each direct cast.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diagnostics/modes.h"
#include "events.h"
#include "options.h"
#include "session.h"

namespace {

int runMode(const sidecar::Options& o) {
  namespace diag = sidecar::diagnostics;
  if (o.selftest) return diag::runSelftest(o.addr, o.file);
  if (!o.castprobe.empty()) return diag::runCastProbe(o.castprobe, o.appid);
  if (!o.castload.empty()) return diag::runCastLoad(o.castload, o.url, o.streamtype);
  if (!o.caststatus.empty()) return diag::runCastStatus(o.caststatus);
  if (!o.caststop.empty()) return diag::runCastStop(o.caststop);
  if (!o.hlstest.empty()) return diag::runHLSTest(o.hlstest, o.file);
  if (o.mediaSocket.empty()) {
    std::fputs("quillora-cast-helper: need --media-socket <path> (or --selftest)\n", stderr);
    return 2;
  }
  static sidecar::EventWriter out(STDOUT_FILENO);
  static sidecar::Session session(STDIN_FILENO, out);
  return session.run(o.mediaSocket);
}

}  // namespace

int main(int argc, char** argv) {
  // A host that went away must turn writes into errors, not kill the sidecar mid-stop.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string program = argc > 0 ? argv[0] : "quillora-cast-helper";
  const sidecar::ParseResult r = sidecar::parseOptions(args);
  int status = 0;
  if (r.outcome == sidecar::ParseResult::help) {
    std::fputs(sidecar::usage(program).c_str(), stderr);
  } else if (r.outcome == sidecar::ParseResult::bad) {
    std::fprintf(stderr, "%s\n%s", r.complaint.c_str(), sidecar::usage(program).c_str());
    status = 2;
  } else {
    status = runMode(r.options);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The session has joined its threads; GLib's and GStreamer's own are not ours to end, so no static
  // teardown runs under them.
  ::_exit(status);
}
