// selftest: the cast session's WebRTC sender with a browser on the other end instead of a Cast device. A
// small HTTP harness hands the browser the complete offer (no trickling: the page has nothing to send
// candidates back on) and takes its answer, and a file plays into the video track once ICE connects.
// Every address of this machine may become a candidate, loopback included, so a browser on the same
// machine or on the LAN can reach it.
#include <httplib.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "diagnostics/h264_feed.h"
#include "diagnostics/modes.h"
#include "webrtc/webrtc_sender.h"

namespace sidecar::diagnostics {

namespace {

using namespace std::chrono_literals;

constexpr int kFps = 24;
// A browser's answer is a few kilobytes; anything near this is not one.
constexpr size_t kMaxAnswerBytes = 256 * 1024;
constexpr auto kGatheringLimit = 20s;

// Fired from the stack's thread, waited for by the mode; shared, since the stack may fire it late.
class OneWait {
 public:
  void fire() {
    {
      std::lock_guard lk(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

constexpr char kPage[] = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Quillora selftest answerer</title>
<style>
html,body{margin:0;height:100%;background:#000;overflow:hidden}
video{position:fixed;inset:0;width:100%;height:100%;object-fit:contain;background:#000}
#status{position:fixed;top:8px;left:8px;padding:4px 8px;font:13px monospace;color:#4f4;background:rgba(0,0,0,.6)}
</style></head>
<body><video id="v" muted autoplay playsinline></video><div id="status">starting…</div>
<script>
"use strict";
const statusEl = document.getElementById("status");
window.statusLog = [statusEl.textContent];
function show(text) { statusEl.textContent = text; window.statusLog.push(text); }
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  window.pc = pc;
  pc.ontrack = (e) => {
    const v = document.getElementById("v");
    if (v.srcObject) return;
    v.srcObject = e.streams[0] || new MediaStream([e.track]);
    show("track received");
  };
  pc.oniceconnectionstatechange = () => show("ICE: " + pc.iceConnectionState);
  try {
    const offer = await (await fetch("/offer")).json();
    await pc.setRemoteDescription(offer);
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((done) => {
      if (pc.iceGatheringState === "complete") return done();
      pc.addEventListener("icegatheringstatechange", () => { if (pc.iceGatheringState === "complete") done(); });
    });
    const r = await fetch("/answer", {method: "POST", headers: {"Content-Type": "application/json"},
                                      body: JSON.stringify(pc.localDescription)});
    show(r.ok ? "answer sent — waiting for video" : "answer refused: " + await r.text());
  } catch (e) {
    show("error: " + e);
  }
})();
</script></body></html>
)html";

// Every IPv4 address of this machine's interfaces that are up.
std::vector<std::string> allLocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) {
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Waits until the sender has gathered every candidate, so the offer the page fetches is complete.
bool waitGatheringComplete(WebRTCSender& sender, std::chrono::seconds limit) {
  auto w = std::make_shared<OneWait>();
  sender.onGatheringComplete([w] { w->fire(); });
  return w->wait(limit);
}

// The answer the page posts: a session description of type "answer". The error text, empty when it is one.
std::string decodeAnswer(const std::string& body, std::string& sdp) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  if (!j.is_object()) return "answer: not a session description object";
  const auto type = j.find("type");
  const auto text = j.find("sdp");
  if (type == j.end() || !type->is_string() || *type != "answer") return "answer: type is not \"answer\"";
  if (text == j.end() || !text->is_string()) return "answer: sdp is not a string";
  sdp = text->get<std::string>();
  return {};
}

bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.empty()) host = "0.0.0.0";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    size_t used = 0;
    port = std::stoi(addr.substr(colon + 1), &used);
    return used == addr.size() - colon - 1 && port >= 0 && port <= 65535;
  } catch (const std::exception&) {
    return false;
  }
}

int setupFailed(const std::string& err) {
  std::fprintf(stderr, "%s\n", err.c_str());
  return 2;
}

}  // namespace

int runSelftest(const std::string& addr, const std::string& file) {
  std::string host;
  int port = 0;
  if (!splitHostPort(addr, host, port)) return setupFailed("selftest: bad listen address " + addr);

  struct Playback {
    std::once_flag started;
    std::unique_ptr<H264FileFeeder> feeder;
    std::thread task;
  } playback;
  std::unique_ptr<WebRTCSender> sender;
  WebRTCSenderConfig config;
  config.hostDriven = true;  // the offer goes out whole through the harness, never as events
  config.fps = kFps;
  config.localAddresses = allLocalAddresses();
  sender = std::make_unique<WebRTCSender>(
      config,
      [&](const Event& ev) {
        if (ev.value("t", "") != "state") return;
        const std::string state = ev.value("ice", "");
        std::fprintf(stderr, "selftest ICE: %s\n", state.c_str());
        if (state != "connected") return;
        std::call_once(playback.started, [&] {
          playback.feeder = feedH264File(*sender, file, kFps);
          playback.task = std::thread([f = playback.feeder.get()] { f->run(); });
        });
      },
      [] {});
  if (std::string err = sender->start(); !err.empty()) return setupFailed(err);
  if (!waitGatheringComplete(*sender, kGatheringLimit)) return setupFailed("selftest: ICE gathering did not complete");
  const std::string offer = nlohmann::json{{"type", "offer"}, {"sdp", sender->localDescription()}}.dump();

  httplib::Server http;
  http.set_payload_max_length(kMaxAnswerBytes);
  http.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
  http.Get("/offer",
           [&](const httplib::Request&, httplib::Response& res) { res.set_content(offer, "application/json"); });
  http.Post("/answer", [&](const httplib::Request& req, httplib::Response& res) {
    std::string sdp;
    std::string err = decodeAnswer(req.body, sdp);
    if (err.empty()) err = sender->setRemoteAnswer(sdp);
    if (!err.empty()) {
      res.status = 400;
      res.set_content(err + "\n", "text/plain; charset=utf-8");
      return;
    }
    std::fputs("selftest: answer applied\n", stderr);
  });
  std::fprintf(stderr, "selftest harness: open http://%s/ in Chrome\n", addr.c_str());
  if (!http.bind_to_port(host, port)) return setupFailed("selftest: listen tcp " + addr + ": cannot bind");
  http.listen_after_bind();

  if (playback.feeder) {
    playback.feeder->stop();
    playback.task.join();
  }
  sender->close();
  return 0;
}

}  // namespace sidecar::diagnostics
