// The fallback's conversation with the device through a scripted Cast link: launch tries, the events the
// host acts on, the wait for segments and the LOAD of the playlist that this process really serves.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_cast_device.h"
#include "http_from.h"
#include "hls/fallback.h"
#include "media_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar::hls::CastLink;
using sidecar::hls::Fallback;

// Everything the links were asked, in order, with a way to wait for a call.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<std::string> launchResults;  // per attempt; missing ones succeed
  int attempts = 0;
  std::string loadedURL;
  std::string peer;  // the address the links report the device at; the host they dial when empty

  void note(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
    cv.notify_all();
  }
  bool waitFor(const std::string& c, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return std::find(calls.begin(), calls.end(), c) != calls.end(); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return calls;
  }
};

class ScriptedLink : public CastLink {
 public:
  ScriptedLink(Script& s, std::string appID) : s_(s) {
    std::lock_guard lk(s_.mu);
    attempt_ = s_.attempts++;
    s_.calls.push_back("new " + appID);
  }
  std::string connect(const std::string& host, int port) override {
    s_.note("connect " + host + ":" + std::to_string(port));
    std::lock_guard lk(s_.mu);
    peer_ = s_.peer.empty() ? host : s_.peer;
    return {};
  }
  std::string launch(std::chrono::milliseconds) override {
    s_.note("launch");
    std::lock_guard lk(s_.mu);
    return size_t(attempt_) < s_.launchResults.size() ? s_.launchResults[size_t(attempt_)] : "";
  }
  std::string load(const std::string& url, const std::string& type, const std::string& stream,
                   const std::string& title) override {
    {
      std::lock_guard lk(s_.mu);
      s_.loadedURL = url;
    }
    s_.note("load " + type + " " + stream + " " + title);
    return {};
  }
  void mediaGetStatus() override { s_.note("status"); }
  void setVolume(double level) override { s_.note("volume " + std::to_string(level)); }
  void stop() override { s_.note("stop " + std::to_string(attempt_)); }
  std::string peerAddress() const override {
    std::lock_guard lk(s_.mu);
    return peer_;
  }

 private:
  Script& s_;
  int attempt_ = 0;
  std::string peer_;  // under s_.mu
};

// A fallback whose events land in a file the test reads; its links are scripted unless given.
struct Harness {
  explicit Harness(sidecar::hls::CastLinkFactory links = {})
      : fallback(
            out, links ? links
                       : [this](const std::string& appID) { return std::make_unique<ScriptedLink>(script, appID); }) {}

  // Closed only after the fallback below has joined its tasks, the last of which may still be writing.
  struct EventFile {
    FILE* f = ::tmpfile();
    ~EventFile() { ::fclose(f); }
  };

  Script script;
  EventFile eventFile;
  FILE* const events = eventFile.f;
  sidecar::EventWriter out{::fileno(events)};
  Fallback fallback;

  std::string eventText() {
    std::string text;
    ::fflush(events);
    ::rewind(events);
    char buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, events)) > 0) text.append(buf, n);
    return text;
  }
  // Waits for the first event line.
  std::string firstEvent(std::chrono::milliseconds limit = 15s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         eventText().empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    return eventText();
  }
  std::string start(const std::string& extra = "") {
    std::string err;
    const auto m = sidecar::parseControl(
        R"({"t":"start","hls":true,"castHost":"127.0.0.1","lanIP":"127.0.0.1")" + extra + "}", err);
    EXPECT_TRUE(m) << err;
    return fallback.start(*m);
  }
  // Key frames every second: two finished segments once the key frame at 4 s is in.
  void feedSegments() {
    for (int i = 0; i <= 100; ++i) {
      const std::vector<uint8_t> au = {0, 0, 0, 1, uint8_t(i % 25 == 0 ? 0x65 : 0x41), 0x88};
      fallback.sink().video(au, uint64_t(i) * 40000, i % 25 == 0);
    }
  }
};

TEST(HlsFallback, RetriesTheLaunchThenReportsConnectedAndLoadsThePlaylist) {
  Harness h;
  h.script.launchResults = {"cast LAUNCH timed out"};
  ASSERT_EQ(h.start(), "");
  ASSERT_TRUE(h.script.waitFor("launch"));
  ASSERT_TRUE(h.script.waitFor("stop 0"));
  // The second attempt launches; only then may the host start sending media.
  EXPECT_EQ(h.firstEvent(), "{\"ice\":\"connected\",\"t\":\"state\"}\n");
  h.feedSegments();
  ASSERT_TRUE(h.script.waitFor("load application/vnd.apple.mpegurl LIVE Quillora"));
  const std::vector<std::string> expected = {
      "new CC1AD845", "connect 127.0.0.1:8009", "launch", "stop 0",
      "new CC1AD845", "connect 127.0.0.1:8009", "launch", "load application/vnd.apple.mpegurl LIVE Quillora"};
  const auto calls = h.script.snapshot();
  ASSERT_GE(calls.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + long(expected.size())), expected);

  // The address handed to the device serves the playlist with the two segments.
  std::string url;
  {
    std::lock_guard lk(h.script.mu);
    url = h.script.loadedURL;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)(/[A-Za-z0-9_-]{22}/live\\.m3u8)")))
      << url;
  const int port = std::stoi(m[1]);
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(5, 0);  // newer cpp-httplib waits 300 s by default
  const auto res = cli.Get(m[2]);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("seg0.ts\n#EXTINF:2.000,\nseg1.ts\n"), std::string::npos) << res->body;

  // Volume goes to the launched receiver; stop ends its session.
  h.fallback.setVolume(0.5);
  EXPECT_TRUE(h.script.waitFor("volume 0.500000"));
  h.fallback.stop();
  EXPECT_TRUE(h.script.waitFor("stop 1"));
  // Refused by the system at once: no listener is left for a connection to wait in.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(cli.Get(m[2]));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

// The server answers the address the launched link reached the device at, and nobody before the launch.
TEST(HlsFallback, ServesOnlyTheLaunchedDevicesAddress) {
  Harness h;
  h.script.peer = "127.0.0.2";  // where the device was reached, not the 127.0.0.1 of the start line
  ASSERT_EQ(h.start(), "");
  ASSERT_EQ(h.firstEvent(), "{\"ice\":\"connected\",\"t\":\"state\"}\n");
  h.feedSegments();
  ASSERT_TRUE(h.script.waitFor("load application/vnd.apple.mpegurl LIVE Quillora"));
  std::string url;
  {
    std::lock_guard lk(h.script.mu);
    url = h.script.loadedURL;
  }
  const size_t slash = url.find('/', 17);
  ASSERT_NE(slash, std::string::npos) << url;
  const int port = std::stoi(url.substr(17, slash - 17));
  const std::string path = url.substr(slash);
  EXPECT_EQ(httpfrom::fetch("127.0.0.1", port, path), "");
  EXPECT_EQ(httpfrom::fetch("127.0.0.1", port, path.substr(0, path.size() - 9) + "seg0.ts"), "");
  const std::string res = httpfrom::fetch("127.0.0.2", port, path);
  EXPECT_EQ(res.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << res;
  EXPECT_NE(res.find("seg0.ts\n"), std::string::npos) << res;
  h.fallback.stop();
}

TEST(HlsFallback, ThreeFailedLaunchesReportLaunch) {
  Harness h;
  h.script.launchResults = {"refused", "refused", "refused"};
  ASSERT_EQ(h.start(R"(,"appID":"ABCD1234","castPort":8443,"computer":"Desk")"), "");
  EXPECT_EQ(h.firstEvent(), "{\"msg\":\"launch\",\"t\":\"reachfail\"}\n");
  const auto calls = h.script.snapshot();
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), {"new ABCD1234", "connect 127.0.0.1:8443", "launch", "stop " + std::to_string(i)});
  }
  EXPECT_EQ(calls, expected);
}

TEST(HlsFallback, StopDuringTheWaitForSegmentsSendsNoLoad) {
  Harness h;
  ASSERT_EQ(h.start(), "");
  ASSERT_TRUE(h.script.waitFor("launch"));
  ASSERT_EQ(h.firstEvent(), "{\"ice\":\"connected\",\"t\":\"state\"}\n");
  h.fallback.stop();
  ASSERT_TRUE(h.script.waitFor("stop 0"));
  h.feedSegments();  // segments now would have been reason enough to load
  EXPECT_FALSE(h.script.waitFor("load application/vnd.apple.mpegurl LIVE Quillora", 300ms));
}

// The same fallback over real Cast v2 links to the fake device on loopback.
struct DeviceHarness {
  explicit DeviceHarness(fakecast::Script script) : device(script) {
    std::string err;
    EXPECT_TRUE(device.listen("127.0.0.1", 0, &err)) << err;
  }
  std::string start() { return h.start(",\"castPort\":" + std::to_string(device.port())); }
  // The session ids of every STOP the device received; "" for a STOP without one.
  std::vector<std::string> stops() {
    std::vector<std::string> ids;
    for (const auto& m : device.received("STOP")) ids.push_back(m.json.value("sessionId", ""));
    return ids;
  }
  fakecast::FakeCastDevice device;
  Harness h{sidecar::hls::castV2Links()};
};

TEST(HlsFallbackDevice, RefusedFirstLaunchSendsNoStopAndTheSecondConnects) {
  fakecast::Script s;
  s.refuseFirst = 1;
  DeviceHarness d(s);
  ASSERT_EQ(d.start(), "");
  // The refused try waits out its 10 s limit; then the second launch is taken.
  EXPECT_EQ(d.h.firstEvent(20s), "{\"ice\":\"connected\",\"t\":\"state\"}\n");
  ASSERT_EQ(d.device.received("LAUNCH").size(), 2u);
  EXPECT_EQ(d.device.received("LAUNCH")[0].json.value("appId", ""), "CC1AD845");
  EXPECT_TRUE(d.stops().empty()) << "nothing of ours ran after the refusal";
  const std::string ours = d.device.runningSessionId();
  ASSERT_FALSE(ours.empty());
  d.h.fallback.stop();
  ASSERT_TRUE(d.device.waitForType("STOP"));
  EXPECT_EQ(d.stops(), std::vector<std::string>{ours});
}

TEST(HlsFallbackDevice, ADeviceShowingSomethingElseIsNeverStoppedByUs) {
  fakecast::Script s;
  s.runningAppId = "OTHERAPP";
  s.runningSessionId = "other-session";
  DeviceHarness d(s);
  ASSERT_EQ(d.start(), "");
  ASSERT_EQ(d.h.firstEvent(), "{\"ice\":\"connected\",\"t\":\"state\"}\n");
  // Stopped while it waits for segments: no LOAD, and the STOP names our media receiver's session only.
  d.h.fallback.stop();
  ASSERT_TRUE(d.device.waitForType("STOP"));
  for (const auto& id : d.stops()) {
    EXPECT_FALSE(id.empty());
    EXPECT_NE(id, "other-session");
  }
  EXPECT_TRUE(d.device.received("LOAD").empty());
}

TEST(HlsFallbackDevice, OnLoadTheDeviceFetchesSegmentsThatDecode) {
  fs::path dir;
  hlsfixture::make(dir);
  DeviceHarness d(fakecast::Script{});
  ASSERT_EQ(d.h.start(R"(,"computer":"Desk","castPort":)" + std::to_string(d.device.port())), "");
  ASSERT_EQ(d.h.firstEvent(), "{\"ice\":\"connected\",\"t\":\"state\"}\n");
  hlsfixture::feed(d.h.fallback.sink(), dir, 2);
  ASSERT_TRUE(d.device.waitForType("LOAD"));
  const auto load = d.device.received("LOAD").front().json;
  EXPECT_EQ(load["media"]["contentType"], "application/vnd.apple.mpegurl");
  EXPECT_EQ(load["media"]["streamType"], "LIVE");
  EXPECT_EQ(load["media"]["metadata"]["title"], "Desk");
  const std::string url = d.device.loadedUrl();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  // What a media receiver does with the address: read the playlist and its segments.
  const std::string streams =
      hlsfixture::run("timeout 60 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + url);
  EXPECT_NE(streams.find("h264\n"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac\n"), std::string::npos) << streams;
  // The status poller asks the launched application, two seconds after the LOAD.
  EXPECT_TRUE(d.device.waitFor([](const std::vector<fakecast::Message>& ms) {
    return std::any_of(ms.begin(), ms.end(), [](const auto& m) {
      return m.ns == fakecast::FakeCastDevice::kNsMedia && m.type() == "GET_STATUS";
    });
  }));
  d.h.fallback.stop();
  fs::remove_all(dir);
}

}  // namespace
