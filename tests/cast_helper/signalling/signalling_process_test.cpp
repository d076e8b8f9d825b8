// The real sidecar given a Cast device's address on its start line, against the fake device: it reaches
// the device, launches the named receiver application and signals with it on the receiver's namespace,
// takes the receiver's answer into its peer connection, passes the host's volume on, stops the application
// when the host stops the cast, and reports a device it cannot use with a "reachfail" and ends by itself.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "answer_for.h"
#include "fake_cast_device.h"
#include "signalling/receiver_app.h"

using namespace std::chrono_literals;
using fakecast::FakeCastDevice;
using fakecast::Message;
using sidecar::signalling::kReceiverNamespace;

namespace {

constexpr char kApp[] = "A1B2C3D4";
constexpr char kToken[] = "tok-wire-1";

// One sidecar process: control lines in, event lines out, standard error in a private file (the host's
// cast log is one, so the offer's text is logged there).
class Sidecar {
 public:
  Sidecar() {
    char tmpl[] = "/tmp/quillora-sig-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    errPath_ = dir_ + "/cast.log";
    sock_ = dir_ + "/media.sock";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execl(CAST_HELPER_BIN, CAST_HELPER_BIN, "--media-socket", sock_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(err);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Sidecar() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    ::unlink(errPath_.c_str());
    ::unlink(sock_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return pid_ > 0; }
  // Resident memory in KiB, from /proc; -1 once the process is gone.
  long residentKiB() const {
    const int fd = ::open(("/proc/" + std::to_string(pid_) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char b[4096];
    const ssize_t n = ::read(fd, b, sizeof b - 1);
    ::close(fd);
    if (n <= 0) return -1;
    const std::string status(b, size_t(n));
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  }
  void send(const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size()));
  }
  // Reads event lines until one contains want (or the limit passes); returns every line read so far.
  std::vector<std::string> eventsUntil(const std::string& want, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf_.append(chunk, size_t(n));
    }
    std::vector<std::string> lines;
    for (size_t at = 0, lf; (lf = buf_.find('\n', at)) != std::string::npos; at = lf + 1)
      lines.push_back(buf_.substr(at, lf - at));
    return lines;
  }
  // The exit status once the process ends within the limit; -1 when it does not.
  int exitStatus(std::chrono::milliseconds limit = 15s) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string log() const {
    std::string s;
    const int fd = ::open(errPath_.c_str(), O_RDONLY | O_CLOEXEC);
    char b[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, b, sizeof b)) > 0;) s.append(b, size_t(n));
    if (fd >= 0) ::close(fd);
    return s;
  }
  bool waitLog(const std::string& want, std::chrono::milliseconds limit = 10s) const {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      if (log().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return log().find(want) != std::string::npos;
  }

 private:
  std::string dir_, errPath_, sock_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

nlohmann::json startLine(uint16_t port) {
  return {{"t", "start"},  {"token", kToken}, {"castHost", "127.0.0.1"},     {"castPort", port},
          {"appID", kApp}, {"audio", true},   {"computer", "Desk <1> & Co"}, {"fps", 30}};
}

std::vector<Message> offersIn(const std::vector<Message>& ms) {
  std::vector<Message> out;
  for (const Message& m : ms)
    if (m.ns == kReceiverNamespace && m.json.value("kind", "") == "offer") out.push_back(m);
  return out;
}

}  // namespace

TEST(SignallingProcess, LaunchesOffersTakesTheAnswerPassesVolumeAndStopsTheApplication) {
  FakeCastDevice device;
  std::string err;
  ASSERT_TRUE(device.listen("127.0.0.1", 0, &err)) << err;
  Sidecar sidecar;
  ASSERT_TRUE(sidecar.ok());
  sidecar.send(startLine(device.port()));

  ASSERT_TRUE(device.waitForType("LAUNCH", 1, 20s)) << sidecar.log();
  const std::vector<Message> launches = device.received("LAUNCH");
  EXPECT_EQ(launches[0].json.value("appId", ""), kApp);
  const std::vector<Message> connects = device.received("CONNECT");
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects[0].destination, "receiver-0");

  // The first offer goes out 2 s after the launch, or at once when the receiver says it is ready.
  ASSERT_TRUE(device.waitFor([](const std::vector<Message>& ms) { return !offersIn(ms).empty(); }, 15s))
      << sidecar.log();
  const Message offer = offersIn(device.received())[0];
  EXPECT_EQ(offer.destination, device.transportId());
  EXPECT_EQ(offer.json.value("token", ""), kToken);
  EXPECT_EQ(offer.json.value("computer", ""), "Desk <1> & Co");
  ASSERT_TRUE(offer.json["data"].is_object());
  EXPECT_EQ(offer.json["data"].value("type", ""), "offer");
  const std::string sdp = offer.json["data"].value("sdp", "");
  EXPECT_NE(sdp.find("m=video "), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=audio "), std::string::npos) << sdp;
  EXPECT_NE(offer.payload.find(R"({"computer":)"), std::string::npos) << "keys in ascending order: " << offer.payload;
  EXPECT_TRUE(sidecar.waitLog("[cast] OFFER SDP >>>\n" + sdp + "\n<<< END OFFER\n"));

  // A refused answer leaves the offer standing; a good one is taken by the peer connection.
  device.sendCustom(kReceiverNamespace, {{"kind", "answer"}, {"token", kToken}, {"data", {{"sdp", "v=0\r\n"}}}});
  EXPECT_TRUE(sidecar.waitLog("[cast] bad answer SDP: ")) << sidecar.log();
  device.sendCustom(kReceiverNamespace,
                    {{"kind", "answer"}, {"token", kToken}, {"data", {{"type", "answer"}, {"sdp", answerFor(sdp)}}}});
  EXPECT_TRUE(sidecar.waitLog("[cast] ANSWER accepted: m=video ")) << sidecar.log();

  sidecar.send({{"t", "volume"}, {"level", 0.25}});
  ASSERT_TRUE(device.waitForType("SET_VOLUME", 1));
  const std::vector<Message> volumes = device.received("SET_VOLUME");
  ASSERT_EQ(volumes.size(), 1u) << "the device was audible: only the host's level";
  EXPECT_DOUBLE_EQ(volumes[0].json["volume"].value("level", -1.0), 0.25);

  const std::string session = device.runningSessionId();
  ASSERT_FALSE(session.empty());
  sidecar.send({{"t", "stop"}});
  EXPECT_EQ(sidecar.exitStatus(), 0);
  const std::vector<Message> stops = device.received("STOP");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].json.value("sessionId", ""), session);

  // The host relays nothing in this mode: the offer and candidates went to the device only.
  for (const std::string& line : sidecar.eventsUntil("read to the end")) {
    const nlohmann::json ev = nlohmann::json::parse(line);
    EXPECT_NE(ev["t"], "offer") << line;
    EXPECT_NE(ev["t"], "ice") << line;
  }
}

TEST(SignallingProcess, ADeviceThatCannotBeUsedIsReportedAndTheSidecarEnds) {
  struct Row {
    const char* name;
    bool listening;
    fakecast::LaunchReply launch;
    const char* reason;
    size_t launches;
  };
  const std::vector<Row> rows = {
      {"nothing listens", false, fakecast::LaunchReply::Launch, "connect", 0},
      {"launch refused", true, fakecast::LaunchReply::Refuse, "launch", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fakecast::Script script;
    script.launch = r.launch;
    FakeCastDevice device(script);
    ASSERT_TRUE(device.listen());
    uint16_t port = device.port();
    if (!r.listening) {
      // A port that was just free: nothing answers on it.
      FakeCastDevice gone;
      ASSERT_TRUE(gone.listen());
      port = gone.port();
    }
    Sidecar sidecar;
    ASSERT_TRUE(sidecar.ok());
    sidecar.send(startLine(port));
    const std::string want = nlohmann::json{{"msg", r.reason}, {"t", "reachfail"}}.dump();
    const std::vector<std::string> events = sidecar.eventsUntil(want);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), want) << sidecar.log();
    EXPECT_EQ(sidecar.exitStatus(), 0) << "ends without being told";
    EXPECT_EQ(device.received("LAUNCH").size(), r.launches);
    EXPECT_TRUE(offersIn(device.received()).empty());
    EXPECT_TRUE(device.received("STOP").empty()) << "nothing of ours was running";
  }
}

// A device that floods heartbeat pings and reads nothing, once the offer is out: the sidecar's memory stays
// flat (the answers it cannot write are bounded and it stops reading), it drops the link after 10 s of no
// progress, and the session goes on as with a device that stopped answering: nothing until the offer's
// 45 s limit, then "noanswer", and the sidecar ends.
TEST(SignallingProcess, ADeviceThatFloodsPingsAndReadsNothingIsDroppedAndTheOfferGoesUnanswered) {
  FakeCastDevice device;
  ASSERT_TRUE(device.listen());
  Sidecar sidecar;
  ASSERT_TRUE(sidecar.ok());
  sidecar.send(startLine(device.port()));
  ASSERT_TRUE(device.waitFor([](const std::vector<Message>& ms) { return !offersIn(ms).empty(); }, 15s))
      << sidecar.log();
  const auto firstOffer = std::chrono::steady_clock::now();
  // The bandwidth reports go on every second whatever the device does; nothing else may come.
  const auto reports = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (nlohmann::json::parse(l).value("t", "") != "bwe") out.push_back(l);
    return out;
  };
  const size_t eventsBefore = reports(sidecar.eventsUntil("none expected", 200ms)).size();
  const long before = sidecar.residentKiB();
  ASSERT_GT(before, 0);

  device.stopReading(true);
  const auto floodStart = std::chrono::steady_clock::now();
  long peak = before;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - floodStart < 12s) {
    peak = std::max(peak, sidecar.residentKiB());
    closed = device.waitClosed(100ms);
  }
  const auto closedAfter = std::chrono::steady_clock::now() - floodStart;
  RecordProperty("closed_after_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(closedAfter).count()));
  RecordProperty("rss_growth_kib", int(peak - before));
  EXPECT_TRUE(closed) << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(closedAfter).count()
                      << " ms\n"
                      << sidecar.log();
  EXPECT_GE(closedAfter, 9s) << "dropped before the 10 s without progress";
  EXPECT_LT(peak - before, 16 * 1024) << "KiB grown during the flood";
  EXPECT_TRUE(sidecar.waitLog("[cast] connection ended: the device has left what we send unread for 10 s"));

  const std::string want = nlohmann::json{{"msg", "noanswer"}, {"t", "reachfail"}}.dump();
  const std::vector<std::string> events = reports(sidecar.eventsUntil(want, 50s));
  ASSERT_EQ(events.size(), eventsBefore + 1) << sidecar.log();
  EXPECT_EQ(events.back(), want);
  EXPECT_GE(std::chrono::steady_clock::now() - firstOffer, 43s);
  EXPECT_EQ(sidecar.exitStatus(), 0);
}
