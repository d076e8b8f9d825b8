/*
 * Runs an AudioStream against a fake capture source, so that a test decides when a chunk arrives
 * and can compare the exact line and connection number that come out. The stream reports through
 * two callbacks, which the fixture records in lines and messages under its own mutex; the fake
 * source guards its state with another. Starting, stopping and delivering are queued work, so a
 * test calls drain() before it looks at the outcome.
 */
#include "server/audio_stream.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <mutex>
#include <vector>

#include "platform/audio_source.h"

namespace {

// Stands in for the sound server: the test decides when a chunk is captured.
class FakeSource final : public platform::AudioSource {
 public:
  // The object's lifetime is the capture: record() counts it in, the destructor counts it out. It
  // reaches back through src, so the source must outlive it.
  struct Rec final : platform::AudioRecording {
    Rec(FakeSource* s, ChunkFn fn) : src(s), onChunk(std::move(fn)) {}
    ~Rec() override {
      std::lock_guard<std::mutex> l(src->mu);
      // A newer recording may already have taken over live; clearing it unconditionally would cut
      // off the newer one.
      if (src->live == this) src->live = nullptr;
      --src->running;
    }
    FakeSource* src;
    ChunkFn onChunk;
  };
  // The failure callback is ignored, so this fake never reports a capture that breaks.
  std::unique_ptr<platform::AudioRecording> record(int channels, ChunkFn onChunk, FailFn) override {
    auto r = std::make_unique<Rec>(this, std::move(onChunk));
    std::lock_guard<std::mutex> l(mu);
    live = r.get();
    ++records;
    ++running;
    lastChannels = channels;
    return r;
  }
  // Delivers one chunk from the running recording, if any.
  bool capture(const QByteArray& chunk) {
    // Held across the callback, so the recording cannot finish its destructor during a delivery. A
    // callback that destroyed the recording on this thread would deadlock, as the mutex is not
    // recursive.
    std::lock_guard<std::mutex> l(mu);
    if (!live) return false;
    live->onChunk(chunk);
    return true;
  }
  std::mutex mu;
  Rec* live = nullptr;
  // Counts the recordings made so far, while running counts those still alive; comparing the two
  // shows that a replaced capture was released.
  int records = 0;
  int running = 0;
  int lastChannels = 0;
};

class AudioStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The grant is read through the fixture at call time, so a test can clear granted after
    // set-up.
    stream = std::make_unique<AudioStream>(
        source, [this] { return granted; },
        [this](const QJsonObject& m, quint64 from) {
          std::lock_guard<std::mutex> l(mu);
          messages.emplace_back(m, from);
        },
        [this](const QByteArray& line, quint64 from) {
          std::lock_guard<std::mutex> l(mu);
          lines.emplace_back(line, from);
        });
  }
  // The stream goes first, while the mutex and vectors its callbacks use still exist; they are
  // declared after it and would otherwise be destroyed before it.
  void TearDown() override { stream.reset(); }
  void drain() { stream->capture().drain(); }

  FakeSource source;
  bool granted = true;
  std::unique_ptr<AudioStream> stream;
  std::mutex mu;
  std::vector<std::pair<QByteArray, quint64>> lines;
  std::vector<std::pair<QJsonObject, quint64>> messages;
};

}  // namespace

TEST(AudioLine, IsTheFixedCompactForm) {
  // Base64 works in groups of three bytes: 01 02 03 gives AQID, and the 04 left over gives BA==.
  EXPECT_EQ(AudioStream::line(QByteArray("\x01\x02\x03\x04", 4)),
            QByteArray("{\"t\":\"aud\",\"r\":48000,\"d\":\"AQIDBA==\"}\n"));
  // 960 divides by 3, so there is no padding: 320 groups of 4 characters make the 1280.
  const QByteArray chunk(960, '\x7f');
  const QByteArray line = AudioStream::line(chunk);
  EXPECT_EQ(line.size(), 1309);  // 26 before the base64, 1280 of it, 3 after
  const QJsonObject o = QJsonDocument::fromJson(line).object();
  // QJsonObject returns its keys sorted, so this checks which keys exist and not the order they
  // were written in.
  EXPECT_EQ(o.keys(), (QStringList{"d", "r", "t"}));
  EXPECT_EQ(o.value("r").toInteger(), 48000);
  EXPECT_EQ(QByteArray::fromBase64(o.value("d").toString().toLatin1()), chunk);
}

TEST_F(AudioStreamTest, SendsEachChunkToTheSubscriberAndNothingAfterStop) {
  stream->start(7);
  drain();
  EXPECT_EQ(source.lastChannels, 1);
  ASSERT_TRUE(source.capture(QByteArray(960, '\x01')));
  ASSERT_TRUE(source.capture(QByteArray(4, '\x02')));
  drain();
  {
    // Scoped, because the callbacks take the same mutex and the later drain must not run while the
    // test holds it.
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(AudioStream::line(QByteArray(960, '\x01')), quint64(7)));
    EXPECT_EQ(lines[1], std::make_pair(AudioStream::line(QByteArray(4, '\x02')), quint64(7)));
    EXPECT_TRUE(messages.empty());
  }
  stream->stop();
  drain();
  // False means that no recording is live, so the capture itself has ended and its chunks are not
  // merely filtered out.
  EXPECT_FALSE(source.capture(QByteArray(4, '\x03')));
  EXPECT_EQ(stream->subscriber(), 0u);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(AudioStreamTest, ASecondSubscriptionReplacesTheFirst) {
  stream->start(1);
  drain();
  ASSERT_TRUE(source.capture("old"));  // still queued for connection 1 when connection 2 subscribes
  stream->start(2);
  drain();
  ASSERT_TRUE(source.capture("new"));
  drain();
  EXPECT_EQ(source.records, 2);
  EXPECT_EQ(source.running, 1);  // never more than one capture
  EXPECT_EQ(stream->subscriber(), 2u);
  std::lock_guard<std::mutex> l(mu);
  // The old chunk stays addressed to its own connection, which the sender drops once it is replaced.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(AudioStream::line("old"), quint64(1)));
  EXPECT_EQ(lines[1], std::make_pair(AudioStream::line("new"), quint64(2)));
}

TEST_F(AudioStreamTest, WithoutTheGrantOneErrorAndNoCapture) {
  granted = false;
  stream->start(5);
  drain();
  EXPECT_EQ(source.records, 0);
  EXPECT_FALSE(source.capture(QByteArray(4, '\0')));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, (QJsonObject{{"t", "aud.err"}, {"err", "noperm"}}));
  EXPECT_EQ(messages[0].second, 5u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(AudioStreamTest, NoLiveConnectionStartsNothing) {
  // Connection 0 stands for nobody, the value subscriber() gives after a stop, so there is no one
  // to send even an error to.
  stream->start(0);
  drain();
  EXPECT_EQ(source.records, 0);
  EXPECT_TRUE(messages.empty());
}
