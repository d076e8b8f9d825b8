/*
 * Runs a VitalsStream over a VitalsSampler fed with faked sources, with the main queue's time
 * moved by hand. What the stream sends lands in `sent` with its connection number, and its time
 * since construction in `times`, which the tests compare after advancing the clock. The
 * now-playing answer comes from the sampler's own queue, so that test also waits in real time.
 */
#include "server/vitals_stream.h"

#include <gtest/gtest.h>

#include <QThread>
#include <mutex>
#include <vector>

#include "base/scheduler.h"

namespace {

class VitalsStreamTest : public ::testing::Test {
 protected:
  VitalsStreamTest()
      : sampler(sources()), stream(sampler, [this](const QJsonObject& m, quint64 from) {
          sent.emplace_back(m, from);
          times.push_back(base::toSeconds(clock.clock.now() - start));
        }) {}

  VitalsSampler::Sources sources() {
    VitalsSampler::Sources s;
    s.cpuTicks = [this] {
      // Each read adds 1000 ticks, 250 of them busy, so the difference between two reads gives the
      // 25 expected as "cpu".
      ticks += 1000;
      return platform::CpuTicks{ticks / 4, ticks};  // a steady quarter busy
    };
    s.memory = [] { return platform::MemoryInfo{1000, 400}; };
    s.volume = [this] { return volume; };
    s.nowPlaying = [this] {
      std::lock_guard lk(playingMu);
      return platform::NowPlayingAnswer{true, title, artist};
    };
    return s;
  }

  // Declared before the sampler and the stream, so that both are built under the manual clock and
  // destroyed before it.
  base::ScopedManualClock clock;
  base::Instant start = clock.clock.now();
  uint64_t ticks = 0;
  std::optional<double> volume = 0.5;
  // Read by the sampler's queue while a query may be under way.
  std::mutex playingMu;
  QString title, artist;
  VitalsSampler sampler;
  std::vector<std::pair<QJsonObject, quint64>> sent;
  std::vector<double> times;
  VitalsStream stream;
};

}  // namespace

TEST_F(VitalsStreamTest, FirstMessageAfterOneAndAHalfSecondsThenSteadily) {
  stream.start(3);
  clock.clock.advanceSeconds(1.4);
  EXPECT_TRUE(sent.empty());
  clock.clock.advanceSeconds(4.6);  // to 6.0 s
  ASSERT_EQ(times, (std::vector<double>{1.5, 3.0, 4.5, 6.0}));
  EXPECT_EQ(sent[0].first, (QJsonObject{{"t", "vitals"}, {"cpu", 25}, {"ram", 60}, {"vol", 50}}));
  EXPECT_EQ(sent[0].second, 3u);

  // Subscribing again restarts the rhythm from that moment.
  clock.clock.advanceSeconds(0.5);  // 6.5 s
  stream.start(3);
  // Counted from 6.5 s, the ticks fall at 8.0 and 9.5; the old rhythm would have given 7.5 and
  // 9.0.
  clock.clock.advanceSeconds(3.0);  // 9.5 s
  EXPECT_EQ(times, (std::vector<double>{1.5, 3.0, 4.5, 6.0, 8.0, 9.5}));

  stream.stop();
  clock.clock.advanceSeconds(10);
  EXPECT_EQ(sent.size(), 6u);
  EXPECT_FALSE(stream.running());
}

TEST_F(VitalsStreamTest, NowPlayingOnlyWhenKnownAndVolumeMinusOneWithoutOutput) {
  volume = std::nullopt;
  {
    std::lock_guard lk(playingMu);
    artist = "A";
    title = "B";
  }
  stream.start(1);
  // The priming request is answered before the first tick.
  for (int i = 0; i < 200 && !sampler.cachedNowPlaying(); ++i) {
    // Delivers what the sampler's queue has posted without moving the clock, so no tick comes
    // early.
    clock.clock.runPending();
    QThread::msleep(5);
  }
  clock.clock.advanceSeconds(1.5);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first.value("np").toString(), QStringLiteral("A \u2014 B"));
  EXPECT_EQ(sent[0].first.value("vol").toInteger(), -1);

  {
    std::lock_guard lk(playingMu);
    title.clear();
    artist.clear();
  }
  for (int i = 0; i < 200 && sampler.cachedNowPlaying(); ++i) {
    // Asked again each round, as a query begun before the strings were cleared may still bring the
    // old title.
    sampler.requestNowPlaying();
    clock.clock.runPending();
    QThread::msleep(5);
  }
  clock.clock.advanceSeconds(1.5);
  ASSERT_EQ(sent.size(), 2u);
  // keys() is sorted; what matters is that "np" is absent.
  EXPECT_EQ(sent[1].first.keys(), (QStringList{"cpu", "ram", "t", "vol"}));
}

TEST_F(VitalsStreamTest, NoLiveConnectionSendsNothing) {
  stream.start(0);
  clock.clock.advanceSeconds(5);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(stream.running());
}
