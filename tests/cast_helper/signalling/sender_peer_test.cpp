// The real WebRTC sender behind the signalling's view of it: the offer it shows, the answers and candidates
// it takes, the end of its ICE gathering (which the signalling waits for before it calls the device), and
// where the offer's text is logged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "answer_for.h"
#include "signalling/sender_peer.h"

using namespace sidecar;
using namespace sidecar::signalling;
using namespace std::chrono_literals;

namespace {

// Runs a WebRTCSender in its host-driven mode with no remote side, so the checks rest on return
// values and callbacks rather than on a connection. Events collects the types of what the sender
// emits; its sink holds a pointer to it, so a test declares it before the sender and it is
// destroyed after. The log test needs no sender: it points standard error at files of different
// modes and compares what sessionLog() wrote.
struct Events {
  std::mutex mu;
  std::vector<std::string> types;
  // The sender's callbacks run on GStreamer's threads, which GLib joins where the sanitizer cannot see it.
  ~Events() { std::lock_guard lk(mu); }
  WebRTCSender::Emit sink() {
    return [this](const Event& e) {
      std::lock_guard lk(mu);
      types.push_back(e["t"]);
    };
  }
};

std::string readAll(const std::string& path) {
  std::string s;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char b[4096];
  for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) s.append(b, size_t(n));
  ::close(fd);
  return s;
}

}  // namespace

TEST(SenderPeer, GatheringCompleteReachesAListenerWhetherItCameBeforeOrAfter) {
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "listening before start" : "listening after start");
    Events events;
    WebRTCSender s({.audio = false, .hostDriven = true, .localAddresses = {}}, events.sink(), [] {});
    std::atomic<int> calls{0};
    std::promise<void> done;
    const auto listen = [&] {
      s.onGatheringComplete([&] {
        // Only the first call sets the promise, as setting it twice would throw. A repeated call
        // is thus counted and shows up in the check after close().
        if (++calls == 1) done.set_value();
      });
    };
    if (early) listen();
    ASSERT_EQ(s.start(), "");
    if (!early) listen();
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    s.close();
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(SenderPeer, ShowsTheOfferAndHandsAnswersAndCandidatesToTheSender) {
  Events events;
  WebRTCSender s({.audio = true, .hostDriven = true, .localAddresses = {}}, events.sink(), [] {});
  SenderPeer peer(s, true);
  EXPECT_EQ(peer.localOffer(), std::nullopt) << "no description before start";
  ASSERT_EQ(s.start(), "");
  EXPECT_TRUE(peer.hasAudio());
  const std::optional<std::string> offer = peer.localOffer();
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("m=video "), std::string::npos);
  EXPECT_NE(offer->find("m=audio "), std::string::npos);
  EXPECT_NE(offer->find("a=sendonly"), std::string::npos);
  {
    std::lock_guard lk(events.mu);
    EXPECT_TRUE(events.types.empty()) << "the signalling carries the offer, not the host";
  }

  // The offer has a video and an audio section, so indexes 0 and 1 are taken and 2 is refused. A
  // mid the offer does not contain, given without an index, is refused too.
  const std::vector<std::pair<signalling::RemoteCandidate, bool>> candidates = {
      {{"candidate:1 1 udp 2122260223 10.77.0.2 5000 typ host", std::nullopt, 0}, true},
      {{"candidate:1 1 udp 2122260223 10.77.0.2 5000 typ host", std::nullopt, 1}, true},
      {{"candidate:1 1 udp 2122260223 10.77.0.2 5000 typ host", std::nullopt, 2}, false},
      {{"candidate:1 1 udp 2122260223 10.77.0.2 5000 typ host", std::string("nosuchmid"), std::nullopt}, false},
  };
  for (const auto& [c, taken] : candidates)
    EXPECT_EQ(peer.addRemoteCandidate(c).empty(), taken)
        << c.sdpMLineIndex.value_or(-1) << " " << c.sdpMid.value_or("");

  // An answer without media sections is refused with a reason. The good answer after it shows that
  // the refusal left the offer open.
  EXPECT_NE(peer.setRemoteAnswer("v=0\r\n"), "");
  EXPECT_EQ(peer.setRemoteAnswer(answerFor(*offer)), "");
  s.close();
}

TEST(SessionLog, TheOffersTextGoesOnlyToAPrivateLogFile) {
  char dir[] = "/tmp/quillora-sessionlog-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string sdp = "v=0\r\na=ice-pwd:secret\r\n";
  const std::string block = "[cast] OFFER SDP >>>\n" + sdp + "\n<<< END OFFER";
  struct Row {
    mode_t mode;
    std::string expected;
  };
  // Mode 0600 lets only the owner read the file, so the offer is written in full. With 0644 others
  // could read it, so one line replaces the whole block, while ordinary lines are logged either
  // way.
  const std::vector<Row> rows = {
      {0600, "[cast] launched\n" + block + "\n"},
      {0644, "[cast] launched\n[cast] offer SDP not logged: standard error is not a private log file\n"},
  };
  // Keeps the real standard error so that it can be put back after each row, before the result is
  // checked.
  const int saved = ::dup(STDERR_FILENO);
  for (const Row& r : rows) {
    const std::string path = std::string(dir) + "/log" + std::to_string(r.mode);
    // The umask can take bits away from the mode given here, so fchmod() then sets exactly the
    // mode the row asks for.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, r.mode);
    ::fchmod(fd, r.mode);
    ::dup2(fd, STDERR_FILENO);
    // Created only once standard error points at the row's file, since that file decides what may
    // be logged.
    const castv2::LogFn log = sessionLog();
    log("[cast] launched");
    log(block);
    ::dup2(saved, STDERR_FILENO);
    ::close(fd);
    EXPECT_EQ(readAll(path), r.expected) << std::oct << r.mode;
    ::unlink(path.c_str());
  }
  ::close(saved);
  ::rmdir(dir);
}
