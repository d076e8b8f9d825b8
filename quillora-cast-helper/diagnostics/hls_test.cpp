// hlstest: the HLS window end to end without a host: a file packaged as live HLS, served from this
// computer and played by the device's Default Media Receiver. The server is kept as the fallback
// session's: on the LAN address the playlist names, under this run's token, for the device alone.
#include <chrono>
#include <cstdio>
#include <thread>

#include "castv2/client.h"
#include "diagnostics/h264_feed.h"
#include "diagnostics/modes.h"
#include "hls/fallback.h"
#include "hls/packager.h"
#include "hls/segment_server.h"
#include "lan_route.h"

namespace sidecar::diagnostics {

namespace {

using namespace std::chrono_literals;

constexpr int kFps = 24;
constexpr int kReadyChecks = 100;
constexpr auto kReadyCheckEvery = 100ms;
constexpr auto kLaunchLimit = 10s;
constexpr int kStatusPolls = 6;
constexpr auto kStatusPollEvery = 3s;

// Runs the feeder on a task of its own and ends it with the mode, before the packager goes.
class FeederTask {
 public:
  explicit FeederTask(std::unique_ptr<H264FileFeeder> f) : feeder_(std::move(f)), task_([this] { feeder_->run(); }) {}
  ~FeederTask() {
    feeder_->stop();
    task_.join();
  }

 private:
  std::unique_ptr<H264FileFeeder> feeder_;
  std::thread task_;
};

int fail(const char* label, const std::string& err) {
  std::printf("%s %s\n", label, err.c_str());
  return 1;
}

}  // namespace

int runHLSTest(const std::string& deviceIP, const std::string& file) {
  hls::Packager packager;
  hls::SegmentServer server(packager);
  const std::string lan = lan_route::primaryRouteIPv4().value_or("");
  std::string err;
  // Without a LAN address the device cannot fetch anything; nothing is offered beyond this computer then.
  const std::string host = lan.empty() ? "127.0.0.1" : lan;
  const int port = server.listen(host, err);
  if (port < 0) return fail("FAIL listen:", err);
  const std::string url = "http://" + lan + ":" + std::to_string(port) + server.playlistPath();
  std::fprintf(stderr, "[hls] serving on %s:%d\n", host.c_str(), port);
  FeederTask feeder(feedH264ToHLS(packager, file, kFps));

  for (int i = 0; i < kReadyChecks && !packager.ready(); ++i) std::this_thread::sleep_for(kReadyCheckEvery);

  castv2::CastV2 client(castv2::kDefaultMediaReceiver, "");
  if (err = client.connect(deviceIP, kCastPort); !err.empty()) return fail("FAIL connect:", err);
  if (err = client.launch(kLaunchLimit); !err.empty()) return fail("FAIL launch:", err);
  server.admit(client.peerAddress());
  if (err = client.load(url, "application/vnd.apple.mpegurl", "LIVE", "Quillora HLS"); !err.empty())
    return fail("FAIL load:", err);
  for (int i = 0; i < kStatusPolls; ++i) {
    std::this_thread::sleep_for(kStatusPollEvery);
    client.mediaGetStatus();
  }
  client.stop();
  return 0;
}

}  // namespace sidecar::diagnostics
