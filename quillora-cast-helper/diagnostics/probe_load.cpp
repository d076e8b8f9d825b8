// castprobe and castload: can the device launch an application, and will its Default Media Receiver take a
// URL. Both go through the same Cast v2 client the sessions use, so a pass here means the session's
// connect and launch work against this device.
#include <chrono>
#include <cstdio>
#include <thread>

#include "castv2/client.h"
#include "diagnostics/modes.h"
#include "signalling/receiver_app.h"

namespace sidecar::diagnostics {

namespace {

using namespace std::chrono_literals;

constexpr auto kLaunchLimit = 10s;

int fail(const char* label, const std::string& err) {
  std::printf("%s %s\n", label, err.c_str());
  return 1;
}

// Connects and launches; the failure line's exit status, or 0.
int connectAndLaunch(castv2::CastV2& client, const std::string& host, const std::string& appID, bool announce) {
  if (std::string err = client.connect(host, kCastPort); !err.empty()) return fail("FAIL connect:", err);
  if (announce) std::fprintf(stderr, "[probe] connected, launching %s\n", appID.c_str());
  if (std::string err = client.launch(kLaunchLimit); !err.empty()) return fail("FAIL launch:", err);
  return 0;
}

}  // namespace

int runCastProbe(const std::string& host, const std::string& appID) {
  castv2::CastV2 client(appID, signalling::kReceiverNamespace, [](const nlohmann::json& m) {
    std::fprintf(stderr, "[probe] custom msg: %s\n",
                 m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  });
  if (int status = connectAndLaunch(client, host, appID, true)) return status;
  std::printf("PASS: launched %s → transportId=%s sessionId=%s\n", appID.c_str(), client.transportID().c_str(),
              client.sessionID().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(2s);
  client.stop();
  return 0;
}

int runCastLoad(const std::string& host, const std::string& url, const std::string& streamType) {
  castv2::CastV2 client(castv2::kDefaultMediaReceiver, "");
  if (int status = connectAndLaunch(client, host, castv2::kDefaultMediaReceiver, false)) return status;
  std::fprintf(stderr, "[probe] launched, LOADing %s\n", url.c_str());
  if (std::string err = client.load(url, "application/x-mpegurl", streamType, "Quillora test"); !err.empty())
    return fail("FAIL load:", err);
  std::this_thread::sleep_for(12s);
  client.stop();
  return 0;
}

}  // namespace sidecar::diagnostics
