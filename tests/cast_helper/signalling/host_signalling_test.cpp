// The sidecar's own signalling with the receiver application, against the fake Cast device and a stand-in
// for the WebRTC sender, on the manual clock: when the offer goes out and how often, what an answer ends,
// which receiver messages count, the candidates handed on, the volume rule and the reasons for giving up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "fake_cast_device.h"
#include "log_capture.h"
#include "signalling/host_signalling.h"

using namespace sidecar::signalling;
using namespace std::chrono_literals;
using common::ManualQueueClock;
using fakecast::FakeCastDevice;
using fakecast::LaunchReply;
using fakecast::Message;
using fakecast::Script;
using Phase = HostSignalling::Phase;

namespace {

// Each test puts a HostSignalling between a fake Cast device on loopback and a FakePeer, then
// plays the receiver's messages by hand. Timers run on a manual clock that stands still until the
// test moves it, while sockets and threads run in real time. So a test moves the clock to a
// deadline, then waits in real time for the effect, or waits 150 ms to show there is none. The
// fixture collects what comes out: messages at the device, log lines, emitted events and requests
// to stop the session. Parameterized fixtures derive from it to vary the script or the timing.
constexpr char kApp[] = "APP12345";
constexpr char kNsApp[] = "urn:x-cast:test.receiver.cast";
constexpr char kToken[] = "session-token";
// Two media sections, so only line indexes 0 and 1 exist for a receiver's candidate. The candidate
// line is there to show that it travels inside the offer.
const std::string kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=sendonly\r\n"
    "a=candidate:1 1 UDP 2122260223 10.1.2.3 50000 typ host\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=sendonly\r\n";
// The odd lines probe the log summary of an accepted answer: the padded "a=recvonly" must appear
// trimmed, and "a=recvonlyx" must not pass for a direction line.
const std::string kAnswer =
    "v=0\r\no=- 7 2 IN IP4 10.1.2.9\r\ns=-\r\nt=0 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\n  a=recvonly \r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=inactive\r\na=recvonlyx\r\n";

// Records what the signalling hands over. The mutex guards the offer, the error and both lists,
// but audio is read without it, so a test sets audio before the signalling starts.
class FakePeer final : public OfferPeer {
 public:
  std::optional<std::string> localOffer() override {
    std::lock_guard lk(mu);
    return offer;
  }
  // An empty result means the answer was taken. A refused answer is not recorded, so
  // takenAnswers() holds accepted ones only.
  std::string setRemoteAnswer(const std::string& sdp) override {
    std::lock_guard lk(mu);
    if (!answerError.empty()) return answerError;
    answers.push_back(sdp);
    return {};
  }
  std::string addRemoteCandidate(const RemoteCandidate& c) override {
    std::lock_guard lk(mu);
    candidates.push_back(c);
    return {};
  }
  bool hasAudio() const override { return audio; }

  std::vector<std::string> takenAnswers() {
    std::lock_guard lk(mu);
    return answers;
  }
  std::vector<RemoteCandidate> takenCandidates() {
    std::lock_guard lk(mu);
    return candidates;
  }

  std::mutex mu;
  std::optional<std::string> offer = kOffer;
  std::string answerError;
  std::vector<std::string> answers;
  std::vector<RemoteCandidate> candidates;
  bool audio = true;
};

// Owns the whole setup of a test. make() builds the signalling, offering() also brings it to the
// offer loop, and advanceTo() is how a test body moves time.
class Signalling : public ::testing::Test {
 protected:
  explicit Signalling(Script s = {}) : device(std::move(s)) {}
  void SetUp() override { ASSERT_TRUE(device.listen()); }

  // A negative port stands for the fake device's own port. Passing another one points the
  // signalling away from the device.
  void make(std::string token = kToken, int64_t port = -1) {
    Config cfg{"127.0.0.1", port < 0 ? device.port() : port, kApp, kNsApp, std::move(token), "Study Mac"};
    Env env{log.fn(), &clock,
            [this](const sidecar::Event& ev) {
              std::lock_guard lk(eventsMu);
              std::string line = sidecar::formatEvent(ev);
              // Drops the line end, so that expected events can be written as bare JSON.
              line.pop_back();
              events.push_back(std::move(line));
            },
            [this] {
              // Plays the session's part when the signalling gives up by itself: the request is
              // counted, then stop() is called. A stop made by the test directly does not pass
              // here, so the count stays 0.
              ++sessionStops;
              sig->stop();
            }};
    sig = std::make_unique<HostSignalling>(peer, std::move(cfg), env);
  }
  // Polls in real time and leaves the clock alone. With a short limit it serves the opposite
  // purpose, showing that a phase is not reached. The last check covers a change during the final
  // sleep.
  bool waitPhase(Phase p, std::chrono::milliseconds limit = 10s) {
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
      if (sig->phase() == p) return true;
      std::this_thread::sleep_for(5ms);
    }
    return sig->phase() == p;
  }
  // Launched, the offer loop waiting for its first send; the clock still at 0.
  void offering(std::string token = kToken) {
    make(std::move(token));
    sig->start();
    sig->gatheringComplete();
    // A failed assertion here returns from this helper only; the calling test carries on.
    ASSERT_TRUE(waitPhase(Phase::Offering));
  }
  // For waits that end on the clock at a moment the test cannot see (the STOP's grace): keep it moving.
  bool untilAdvancing(const std::function<bool()>& done) {
    // At most 2000 rounds of 5 ms, about 10 s of real time, in which the clock moves up to 100 s.
    // As elapsed moves too, a later advanceTo() must not name a time already passed.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
      advanceTo(elapsed + 50ms);
    }
    return done();
  }
  // Takes a time counted from the start of the test, not a step: after advanceTo(2s),
  // advanceTo(7s) moves the clock by 5 s. The clock cannot go back, hence the assertion.
  void advanceTo(std::chrono::milliseconds t) {
    ASSERT_GE(t, elapsed);
    clock.advance(t - elapsed);
    elapsed = t;
  }
  static std::vector<Message> offersIn(const std::vector<Message>& ms) {
    std::vector<Message> out;
    for (const Message& m : ms)
      if (m.ns == kNsApp && m.json.value("kind", "") == "offer") out.push_back(m);
    return out;
  }
  std::vector<Message> offers() const { return offersIn(device.received()); }
  // The predicate runs under the device's lock: it may look only at what it is handed.
  bool waitOffers(size_t n, std::chrono::milliseconds limit = 10s) const {
    return device.waitFor([&](const std::vector<Message>& ms) { return offersIn(ms).size() >= n; }, limit);
  }
  // No further offer turns up while the loop has ample time to send it.
  void expectOffers(size_t n) {
    EXPECT_FALSE(waitOffers(n + 1, 150ms));
    EXPECT_EQ(offers().size(), n);
  }
  void fromReceiver(const nlohmann::json& m) { device.sendCustom(kNsApp, m); }
  // Receiver messages are handled in order: once this one is logged, the ones before it have been handled.
  void receiverCaughtUp() {
    fromReceiver({{"kind", "accepted"}});
    // The line is logged once per call, so the wait is for as many of them as there have been
    // calls. Waiting for just one would return at once on the second call, before the earlier
    // messages were handled.
    ASSERT_TRUE(log.waitFor("[cast] receiver accepted the offer", ++barriers));
  }
  std::vector<std::string> emitted() {
    std::lock_guard lk(eventsMu);
    return events;
  }
  bool waitEvents(size_t n, std::chrono::milliseconds limit = 10s) {
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
      if (emitted().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return emitted().size() >= n;
  }
  // The STOP of a known session waits its grace on the manual clock: move it along.
  void TearDown() override {
    if (!sig) return;
    // stop() can block on the manual clock, so it runs on another thread while this one moves the
    // clock. The destructor below is treated the same way.
    auto stopped = std::async(std::launch::async, [&] { sig->stop(); });
    for (int i = 0; i < 2000 && stopped.wait_for(5ms) != std::future_status::ready; ++i) clock.advance(50ms);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    auto gone = std::async(std::launch::async, [&] { sig.reset(); });
    for (int i = 0; i < 2000 && gone.wait_for(5ms) != std::future_status::ready; ++i) clock.advance(50ms);
    ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  }

  FakeCastDevice device;
  LogCapture log;
  ManualQueueClock clock;
  std::chrono::milliseconds elapsed{0};
  FakePeer peer;
  std::mutex eventsMu;
  std::vector<std::string> events;
  std::atomic<int> sessionStops{0};
  size_t barriers = 0;
  // Declared last so that it is destroyed first: it refers to the peer, the clock and the log, and
  // its callbacks write to the events.
  std::unique_ptr<HostSignalling> sig;
};

TEST_F(Signalling, TheDeviceIsNotCalledBeforeEveryCandidateIsGathered) {
  make();
  sig->start();
  // The device is already listening, so the absence of a connection shows that the signalling held
  // back, not that it failed to connect.
  EXPECT_FALSE(waitPhase(Phase::Connecting, 150ms));
  EXPECT_EQ(sig->phase(), Phase::WaitingForGathering);
  EXPECT_EQ(device.connections(), 0);
  sig->gatheringComplete();
  ASSERT_TRUE(waitPhase(Phase::Offering));
  ASSERT_TRUE(device.waitForType("LAUNCH"));
  EXPECT_EQ(device.received("LAUNCH")[0].json.value("appId", ""), kApp);
}

struct FirstOfferCase {
  const char* name;
  // Only whether this is set is looked at. The "ready" itself goes out at firstAt, so the two
  // times must agree in the table.
  std::optional<std::chrono::milliseconds> readyAt;
  std::chrono::milliseconds firstAt;
};

// GoogleTest finds this by argument type and names the case in its messages instead of dumping the
// bytes of the struct.
void PrintTo(const FirstOfferCase& c, std::ostream* os) { *os << c.name; }

class FirstOffer : public Signalling, public ::testing::WithParamInterface<FirstOfferCase> {};

// Checks both sides of each deadline, 1 ms before and on it. Without "ready" that means nothing at
// 1999 ms, one offer at 2000 ms, still one at 13999 ms and two at 14000 ms.
TEST_P(FirstOffer, GoesOutOnReadyOrAfterTwoSecondsAndAgainEveryTwelve) {
  offering();
  const auto first = GetParam().firstAt;
  advanceTo(first - 1ms);
  expectOffers(0);
  advanceTo(first);
  if (GetParam().readyAt) fromReceiver({{"kind", "ready"}, {"token", kToken}});
  ASSERT_TRUE(waitOffers(1));
  advanceTo(first + 12s - 1ms);
  expectOffers(1);
  advanceTo(first + 12s);
  ASSERT_TRUE(waitOffers(2));
  // A second "ready" neither sends nor moves the schedule.
  fromReceiver({{"kind", "ready"}});
  receiverCaughtUp();
  // Were the second "ready" to trigger a send, a third offer would be there by now; by the
  // schedule it is due 1 ms later.
  advanceTo(first + 24s - 1ms);
  expectOffers(2);
  EXPECT_TRUE(emitted().empty());
}

INSTANTIATE_TEST_SUITE_P(Timing, FirstOffer,
                         ::testing::Values(FirstOfferCase{"ReadyAtHalfASecond", 500ms, 500ms},
                                           FirstOfferCase{"NoReady", std::nullopt, 2000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Signalling, TheOfferCarriesTheWholeDescriptionAndIsLoggedOnce) {
  offering();
  fromReceiver({{"kind", "ready"}});
  ASSERT_TRUE(waitOffers(1));
  // "ready" came with the clock at 0, so the first offer went out then and the second is due at 12
  // s.
  advanceTo(12s);
  ASSERT_TRUE(waitOffers(2));
  for (const Message& m : offers()) {
    EXPECT_EQ(m.destination, "transport-1");
    EXPECT_EQ(m.source, "sender-0");
    // Comparing parsed JSON ignores the order of keys, so the check on the raw payload below is
    // what pins the order on the wire.
    EXPECT_EQ(m.json, nlohmann::json({{"computer", "Study Mac"},
                                      {"data", {{"type", "offer"}, {"sdp", kOffer}}},
                                      {"kind", "offer"},
                                      {"token", kToken}}));
    EXPECT_EQ(m.payload.rfind(R"({"computer":"Study Mac","data":{)", 0), 0u) << m.payload;
  }
  // Two offers have gone out, yet the block appears once; the second leaves only the re-sending
  // line. Counting the header alone as well rules out a second block with other text.
  EXPECT_EQ(log.count("[cast] OFFER SDP >>>\n" + kOffer + "\n<<< END OFFER"), 1u);
  EXPECT_EQ(log.count("[cast] OFFER SDP"), 1u);
  EXPECT_EQ(log.count("[cast] no answer yet — re-sending offer"), 1u);
}

TEST_F(Signalling, AnAnswerEndsTheOffersForGood) {
  offering();
  advanceTo(2s);
  ASSERT_TRUE(waitOffers(1));
  advanceTo(7s);
  fromReceiver({{"kind", "answer"}, {"token", kToken}, {"data", {{"type", "answer"}, {"sdp", kAnswer}}}});
  ASSERT_TRUE(log.waitFor("[cast] ANSWER accepted: "));
  EXPECT_EQ(log.count("[cast] ANSWER accepted: m=video 9 UDP/TLS/RTP/SAVPF 102 | a=recvonly | "
                      "m=audio 0 UDP/TLS/RTP/SAVPF 111 | a=inactive"),
            1u);
  receiverCaughtUp();
  EXPECT_EQ(peer.takenAnswers(), std::vector<std::string>{kAnswer});
  EXPECT_TRUE(sig->answered());
  // Without an answer, offers would follow at 14, 26 and 38 s, and the 45 s limit counted from the
  // first offer at 2 s would fall at 47 s. The last step looks beyond them all.
  for (auto t : {14s, 26s, 38s, 47s, 60s}) {
    advanceTo(t);
    expectOffers(1);
  }
  EXPECT_EQ(sig->phase(), Phase::Answered);
  EXPECT_TRUE(emitted().empty());
  EXPECT_EQ(sessionStops, 0);
  EXPECT_EQ(log.count("[cast] no answer"), 0u);
}

TEST_F(Signalling, AnAnswerThePeerRefusesLeavesTheOffersGoing) {
  peer.answerError = "no m-line matches";
  offering();
  fromReceiver({{"kind", "ready"}});
  ASSERT_TRUE(waitOffers(1));
  fromReceiver({{"kind", "answer"}, {"data", {{"sdp", "garbage"}}}});
  ASSERT_TRUE(log.waitFor("[cast] bad answer SDP: no m-line matches"));
  EXPECT_FALSE(sig->answered());
  // The refused answer must not have stopped or moved the schedule: the second offer is still due
  // 12 s after the first.
  advanceTo(12s);
  ASSERT_TRUE(waitOffers(2));
  {
    // The signalling reads this from a thread of its own, so the change needs the lock.
    std::lock_guard lk(peer.mu);
    peer.answerError.clear();
  }
  fromReceiver({{"kind", "answer"}, {"data", {{"sdp", kAnswer}}}});
  ASSERT_TRUE(log.waitFor("[cast] ANSWER accepted: "));
  // The third offer would be due now, so its absence shows that the later, good answer ended the
  // loop.
  advanceTo(24s);
  expectOffers(2);
}

struct TokenCase {
  const char* name;
  std::string sessionToken;
  nlohmann::json messageToken;  // null: the key is left out
  bool accepted;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class Token : public Signalling, public ::testing::WithParamInterface<TokenCase> {};

// A candidate and an answer carry the token under test. Either both must reach the peer or
// neither, and only a taken answer keeps the second offer from going out at 12 s.
TEST_P(Token, AMessageForAnotherSessionIsIgnoredWhole) {
  const TokenCase& c = GetParam();
  offering(c.sessionToken);
  fromReceiver({{"kind", "ready"}});
  ASSERT_TRUE(waitOffers(1));
  const auto withToken = [&](nlohmann::json m) {
    if (!c.messageToken.is_null()) m["token"] = c.messageToken;
    return m;
  };
  fromReceiver(withToken({{"kind", "ice"}, {"data", {{"candidate", "candidate:9 1 UDP 1 10.1.2.9 6000 typ host"}}}}));
  fromReceiver(withToken({{"kind", "answer"}, {"data", {{"type", "answer"}, {"sdp", kAnswer}}}}));
  // This message carries no token, so it is handled in every row, including those whose own
  // messages are ignored.
  receiverCaughtUp();
  EXPECT_EQ(peer.takenAnswers().size(), c.accepted ? 1u : 0u);
  EXPECT_EQ(peer.takenCandidates().size(), c.accepted ? 1u : 0u);
  EXPECT_EQ(sig->answered(), c.accepted);
  advanceTo(12s);
  if (c.accepted) {
    expectOffers(1);
  } else {
    EXPECT_TRUE(waitOffers(2));
  }
}

// A message is refused only when the session has a token and the message carries a different
// string, the empty string included. A missing token or the number 42 is let through, and a
// session without a token takes any.
INSTANTIATE_TEST_SUITE_P(
    Rule, Token,
    ::testing::Values(TokenCase{"Matching", kToken, kToken, true}, TokenCase{"Other", kToken, "other", false},
                      TokenCase{"OtherEmpty", kToken, "", false}, TokenCase{"Absent", kToken, nullptr, true},
                      TokenCase{"NotAString", kToken, 42, true}, TokenCase{"NoSessionToken", "", "other", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Signalling, ReceiverCandidatesAreHandedOnOnlyForLinesTheOfferHas) {
  offering();
  fromReceiver({{"kind", "ready"}});
  ASSERT_TRUE(waitOffers(1));
  const std::string cand = "candidate:2 1 UDP 2122260223 10.1.2.9 6000 typ host";
  struct Case {
    const char* name;
    nlohmann::json data;
    std::optional<RemoteCandidate> handedOn;
  };
  // The index must be a whole number that names a section of the offer. 65536 is there because cut
  // to 16 bits it would become 0 and look valid. A mid that is not a string is merely left out,
  // and a missing candidate text is passed on as empty.
  const std::vector<Case> cases = {
      {"Full", {{"candidate", cand}, {"sdpMid", "audio1"}, {"sdpMLineIndex", 1}}, RemoteCandidate{cand, "audio1", 1}},
      {"NoLineIndex", {{"candidate", cand}, {"sdpMid", "video0"}}, RemoteCandidate{cand, "video0", std::nullopt}},
      {"MidNotAString", {{"candidate", cand}, {"sdpMid", 7}, {"sdpMLineIndex", 0}}, RemoteCandidate{cand, {}, 0}},
      {"NoCandidateText", {{"sdpMLineIndex", 0}}, RemoteCandidate{"", {}, 0}},
      {"LinePastTheOffer", {{"candidate", cand}, {"sdpMLineIndex", 2}}, std::nullopt},
      {"WouldWrapToLineZero", {{"candidate", cand}, {"sdpMLineIndex", 65536}}, std::nullopt},
      {"Negative", {{"candidate", cand}, {"sdpMLineIndex", -1}}, std::nullopt},
      {"Fractional", {{"candidate", cand}, {"sdpMLineIndex", 0.5}}, std::nullopt},
      {"DataNotAnObject", cand, std::nullopt},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    fromReceiver({{"kind", "ice"}, {"data", c.data}});
    if (c.handedOn) want.push_back(c.name);
  }
  receiverCaughtUp();
  const auto got = peer.takenCandidates();
  ASSERT_EQ(got.size(), want.size());
  size_t i = 0;
  // Candidates arrive in the order they were sent, so i counts only the rows that are handed on
  // and skips the dropped ones.
  for (const Case& c : cases) {
    if (!c.handedOn) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got[i].candidate, c.handedOn->candidate);
    EXPECT_EQ(got[i].sdpMid, c.handedOn->sdpMid);
    EXPECT_EQ(got[i].sdpMLineIndex, c.handedOn->sdpMLineIndex);
    ++i;
  }
}

// Both counts are running totals, not increments: "Silent" has 1 and 1 because the later "audible"
// adds nothing, while "SilentWithoutSound" goes from 0 to 1.
struct VolumeCase {
  const char* name;
  std::optional<double> volume;
  bool audio;
  size_t afterAnswer, afterAudible;  // SET_VOLUME messages the device has taken
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class Audible : public Signalling, public ::testing::WithParamInterface<VolumeCase> {
 protected:
  // The device is built in the base constructor, so its script must be ready by then. GetParam()
  // is static and can be called this early.
  Audible()
      : Signalling([] {
          Script s;
          s.volume = GetParam().volume;
          return s;
        }()) {}
  void expectVolumeSets(size_t n) {
    if (n > 0) {
      ASSERT_TRUE(device.waitForType("SET_VOLUME", n));
    }
    // One more message than expected is given 150 ms to turn up, which makes the count exact; with
    // n at 0 this is the whole check.
    EXPECT_FALSE(device.waitForType("SET_VOLUME", n + 1, 150ms));
    for (const Message& m : device.received("SET_VOLUME")) {
      // Matches the raw text because the six decimals are part of what is checked; parsed JSON
      // would hide them.
      EXPECT_NE(m.payload.find(R"("volume":{"level":0.400000})"), std::string::npos) << m.payload;
      EXPECT_EQ(m.destination, "receiver-0");
    }
  }
};

TEST_P(Audible, ASilentTelevisionIsRaisedOnceWhenSoundIsSent) {
  peer.audio = GetParam().audio;
  offering();
  fromReceiver({{"kind", "ready"}});
  ASSERT_TRUE(waitOffers(1));
  fromReceiver({{"kind", "answer"}, {"data", {{"sdp", kAnswer}}}});
  receiverCaughtUp();
  expectVolumeSets(GetParam().afterAnswer);
  // The receiver asks again: only a television still silent is raised.
  fromReceiver({{"kind", "audible"}});
  receiverCaughtUp();
  expectVolumeSets(GetParam().afterAudible);
  EXPECT_EQ(log.count("[cast] sink volume is 0.00 — raising to 0.4 so audio is audible"), GetParam().afterAudible);
}

// A volume of 0.001 still counts as silent, and a device that reports none is treated as being at
// 0. When no sound is sent, the answer raises nothing, but an explicit "audible" from the receiver
// does.
INSTANTIATE_TEST_SUITE_P(Volume, Audible,
                         ::testing::Values(VolumeCase{"Silent", 0.0, true, 1, 1},
                                           VolumeCase{"NoVolumeReported", std::nullopt, true, 1, 1},
                                           VolumeCase{"AtTheThreshold", 0.001, true, 1, 1},
                                           VolumeCase{"Half", 0.5, true, 0, 0},
                                           VolumeCase{"SilentWithoutSound", 0.0, false, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoAnswerCase {
  const char* name;
  bool linkLost;  // the device drops the link after the launch: every send fails
  std::chrono::milliseconds firstAt;
};

void PrintTo(const NoAnswerCase& c, std::ostream* os) { *os << c.name; }

class NoAnswer : public Signalling, public ::testing::WithParamInterface<NoAnswerCase> {
 protected:
  // With the link gone no offer reaches the device, so failed sends are counted from the log
  // instead.
  size_t attempts() const { return GetParam().linkLost ? log.count("[cast] offer send failed: ") : offers().size(); }
  bool waitAttempts(size_t n, std::chrono::milliseconds limit = 10s) {
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
      if (attempts() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return attempts() >= n;
  }
};

// The limit runs from the first attempt, whether or not the send worked. Starting at 0 s, offers
// go out at 0, 12, 24 and 36 s and the end comes at 45 s, before a fifth would be due at 48 s.
// Starting at 2 s, they go out at 2, 14, 26 and 38 s and the end comes at 47 s.
TEST_P(NoAnswer, FourOffersThenTheSessionGivesUpAtFortyFiveSeconds) {
  const auto first = GetParam().firstAt;
  offering();
  if (GetParam().linkLost) {
    // Closed only after the launch, so the offer loop is already running. No "ready" can arrive on
    // a lost link, which is why this case starts at 2 s.
    device.closeConnection();
    ASSERT_TRUE(log.waitFor("[cast] connection ended: "));
  } else {
    fromReceiver({{"kind", "ready"}});
  }
  advanceTo(first);
  for (size_t n = 1; n < 4; ++n) {
    ASSERT_TRUE(waitAttempts(n)) << n;
    advanceTo(first + 12s * n - 1ms);
    EXPECT_FALSE(waitAttempts(n + 1, 150ms));
    advanceTo(first + 12s * n);
  }
  ASSERT_TRUE(waitAttempts(4));
  advanceTo(first + 45s - 1ms);
  EXPECT_FALSE(waitAttempts(5, 150ms));
  EXPECT_FALSE(waitEvents(1, 150ms));
  advanceTo(first + 45s);
  ASSERT_TRUE(log.waitFor("[cast] no answer within 45s — giving up"));
  ASSERT_TRUE(waitEvents(1));
  EXPECT_EQ(emitted(), std::vector<std::string>{R"({"msg":"noanswer","t":"reachfail"})"});
  EXPECT_EQ(log.count("[cast] no answer yet — re-sending offer"), 3u);
  if (!GetParam().linkLost) {
    // The session's stop ends the application we launched.
    ASSERT_TRUE(device.waitForType("STOP"));
    EXPECT_EQ(device.received("STOP")[0].json.value("sessionId", ""), "session-1");
  }
  ASSERT_TRUE(untilAdvancing([&] { return sig->phase() == Phase::Ended; }));
  EXPECT_EQ(sessionStops, 1);
  // Waiting for the end may have moved the clock past this time already, and advanceTo() refuses
  // to go back.
  advanceTo(std::max(elapsed, first + 60s));
  EXPECT_FALSE(waitAttempts(5, 150ms));
  EXPECT_EQ(attempts(), 4u);
  EXPECT_EQ(emitted().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Limit, NoAnswer,
                         ::testing::Values(NoAnswerCase{"Unanswered", false, 0ms},
                                           NoAnswerCase{"SendsFailing", true, 2000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// Binding with port 0 lets the kernel pick a free port, which getsockname() then reads. The socket
// never listens and is closed, so a connection to that port is refused.
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Unlaunched : public Signalling {
 protected:
  Unlaunched()
      : Signalling([] {
          Script s;
          s.launch = LaunchReply::Refuse;
          return s;
        }()) {}
};

TEST_F(Unlaunched, ARefusedLaunchIsReportedAtEightSecondsAndStopsTheSession) {
  make();
  sig->start();
  sig->gatheringComplete();
  ASSERT_TRUE(waitPhase(Phase::Launching));
  ASSERT_TRUE(log.waitFor("[cast] LAUNCH_ERROR from sink: "));
  // The refusal is logged as soon as it arrives, but the phase stays at Launching and the report
  // waits for the 8 s launch limit.
  advanceTo(8s - 1ms);
  EXPECT_FALSE(waitEvents(1, 150ms));
  EXPECT_EQ(sig->phase(), Phase::Launching);
  advanceTo(8s);
  ASSERT_TRUE(waitPhase(Phase::Ended));
  EXPECT_EQ(emitted(), std::vector<std::string>{R"({"msg":"launch","t":"reachfail"})"});
  EXPECT_EQ(sessionStops, 1);
  advanceTo(20s);
  expectOffers(0);
}

TEST_F(Signalling, AnUnreachableDeviceIsReportedAndStopsTheSession) {
  make(kToken, closedPort());
  sig->start();
  sig->gatheringComplete();
  // The clock never moves in this test: a refused connection is reported at once, not on a timer.
  ASSERT_TRUE(waitPhase(Phase::Ended));
  EXPECT_EQ(emitted(), std::vector<std::string>{R"({"msg":"connect","t":"reachfail"})"});
  EXPECT_EQ(sessionStops, 1);
}

TEST_F(Signalling, VolumeLinesReachTheDeviceOnceTheClientExists) {
  make();
  sig->setVolume(0.25);  // nothing to send it through yet
  sig->start();
  sig->gatheringComplete();
  ASSERT_TRUE(waitPhase(Phase::Offering));
  sig->setVolume(0.25);
  ASSERT_TRUE(device.waitForType("SET_VOLUME"));
  const auto sets = device.received("SET_VOLUME");
  // Exactly one message shows that the level set before the start was dropped, not kept and sent
  // later.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_NE(sets[0].payload.find(R"("volume":{"level":0.250000})"), std::string::npos) << sets[0].payload;
}

TEST_F(Signalling, StoppingEndsTheOffersAndTheApplicationWithoutAReport) {
  offering();
  auto stopped = std::async(std::launch::async, [&] { sig->stop(); });
  ASSERT_TRUE(device.waitForType("STOP"));
  EXPECT_EQ(device.received("STOP")[0].json.value("sessionId", ""), "session-1");
  ASSERT_TRUE(untilAdvancing([&] { return stopped.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(waitPhase(Phase::Ended));
  // 50 s lies past both the first offer due at 2 s and the give-up that would follow at 47 s, so
  // neither survived the stop.
  advanceTo(std::max(elapsed, std::chrono::milliseconds(50s)));
  expectOffers(0);
  EXPECT_TRUE(emitted().empty());
  EXPECT_EQ(sessionStops, 0);
}

}  // namespace
