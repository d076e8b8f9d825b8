// caststatus and caststop: the platform receiver alone, over a bare channel, so they work whatever the
// device is showing and whoever launched it. caststop is the one place that sends a STOP without a session
// id: stopping whatever runs is what the person running it asked for.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "castv2/client.h"
#include "castv2/connection.h"
#include "diagnostics/modes.h"

namespace sidecar::diagnostics {

namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr auto kStatusWait = 5s;
constexpr auto kStopGrace = 600ms;

// "appId(statusText) " for each running application, or "<none — idle>".
std::string runningApps(const castv2::ReceiverStatus& rs) {
  if (rs.applications.empty()) return "<none — idle>";
  std::string list;
  for (const castv2::ReceiverApp& a : rs.applications) list += a.appId + "(" + a.statusText + ") ";
  return list;
}

// One list handed from the reader to the waiting mode; later lists are dropped while one waits.
class Mailbox {
 public:
  void offer(std::string s) {
    {
      std::lock_guard lk(mu_);
      if (value_) return;
      value_ = std::move(s);
    }
    cv_.notify_all();
  }
  std::optional<std::string> take(std::chrono::steady_clock::duration limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
};

}  // namespace

int runCastStatus(const std::string& host) {
  castv2::Connection conn;
  // A failed start is not reported: the sends below fail too and the wait ends in "no status".
  conn.start(host, kCastPort);
  Mailbox lists;
  std::thread reader([&] {
    while (auto m = conn.receive()) {
      if (m->namespace_() != castv2::kNsReceiver || !m->has_payload_utf8()) continue;
      const auto rs = castv2::parseReceiverStatus(m->payload_utf8());
      if (rs && rs->type == "RECEIVER_STATUS") lists.offer(runningApps(*rs));
    }
  });
  conn.send(0, ojson{{"type", "CONNECT"}}, castv2::kSenderId, castv2::kReceiverId, castv2::kNsConnection);
  conn.send(1, ojson{{"type", "GET_STATUS"}, {"requestId", 1}}, castv2::kSenderId, castv2::kReceiverId,
            castv2::kNsReceiver);
  if (const auto list = lists.take(kStatusWait)) {
    std::printf("running app: %s\n", list->c_str());
  } else {
    std::printf("no status\n");
  }
  conn.close();
  reader.join();
  return 0;
}

int runCastStop(const std::string& host) {
  castv2::Connection conn;
  if (std::string err = conn.start(host, kCastPort); !err.empty()) {
    std::fprintf(stderr, "connect: %s\n", err.c_str());
    return 0;
  }
  conn.send(0, ojson{{"type", "CONNECT"}}, castv2::kSenderId, castv2::kReceiverId, castv2::kNsConnection);
  conn.send(1, ojson{{"type", "STOP"}, {"requestId", 1}}, castv2::kSenderId, castv2::kReceiverId, castv2::kNsReceiver);
  std::this_thread::sleep_for(kStopGrace);
  std::printf("STOP sent\n");
  conn.close();
  return 0;
}

}  // namespace sidecar::diagnostics
