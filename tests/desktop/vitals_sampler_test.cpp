/*
 * Tests VitalsSampler in two ways. Scripted sources give exact figures for CPU, memory, volume and
 * the now-playing text, including what is shown when a source has no value. The live tests then
 * connect it to this machine's statistics, a test sound server and a media player on a private
 * bus, where changes arrive late and have to be polled for. The parsers behind the statistics are
 * checked on fixed text in between.
 */
#include "desktop/vitals_sampler.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "base/scheduler.h"
#include "platform/linux/linux_backends.h"
#include "support/dbus_test_bus.h"
#include "support/fake_desktop.h"
#include "support/pulse_server.h"
#include "support/wait_for.h"

using platform::CpuTicks;

namespace {

VitalsSampler::Sources ticks(std::deque<std::optional<CpuTicks>> seq) {
  VitalsSampler::Sources s;
  // Shared, so that copies of the function draw from the same queue instead of each replaying it
  // from the start.
  auto q = std::make_shared<std::deque<std::optional<CpuTicks>>>(std::move(seq));
  s.cpuTicks = [q]() -> std::optional<CpuTicks> {
    // A script that has run out looks like an unreadable source.
    if (q->empty()) return std::nullopt;
    auto v = q->front();
    q->pop_front();
    return v;
  };
  return s;
}

}  // namespace

TEST(VitalsSampler, CpuIsTheBusyShareOfTicksSinceTheLastCall) {
  VitalsSampler v(ticks({CpuTicks{100, 1000}, CpuTicks{350, 2000}, CpuTicks{683, 3000}, std::nullopt,
                         CpuTicks{600, 4000},  // used went back: keep the last value
                         CpuTicks{700, 4000},  // no tick passed
                         CpuTicks{1700, 5000}, CpuTicks{1700, 6000}}));
  EXPECT_EQ(v.cpuPercent(), 0);   // first call primes
  EXPECT_EQ(v.cpuPercent(), 25);  // 250 of 1000
  EXPECT_EQ(v.cpuPercent(), 33);  // 333 of 1000, rounded down
  EXPECT_EQ(v.cpuPercent(), 33);  // unreadable
  EXPECT_EQ(v.cpuPercent(), 33);
  EXPECT_EQ(v.cpuPercent(), 33);
  // The baseline had moved on to the sample at 4000 although that one gave no new value. Counted
  // from 683 of 3000, this would be 1017 of 2000, about 50.
  EXPECT_EQ(v.cpuPercent(), 100);  // 1000 of 1000
  // A real zero: 1000 ticks passed and none were busy, unlike the kept values above.
  EXPECT_EQ(v.cpuPercent(), 0);
}

TEST(VitalsSampler, MemoryAndVolumeFallBackWhenUnreadable) {
  // Memory is given as total and available, and the result is the share in use, rounded down: (3 -
  // 2) of 3 gives 33. More available than total, a zero total and no reading all give 0, while an
  // unknown volume gives -1 to tell it from silence.
  struct Row {
    std::optional<platform::MemoryInfo> mem;
    int ram;
    std::optional<double> vol;
    int volPct;
  };
  const Row rows[] = {
      {platform::MemoryInfo{1000, 250}, 75, 0.125, 13},  // 12.5 rounds away from zero
      {platform::MemoryInfo{3, 2}, 33, 0.004, 0},
      {platform::MemoryInfo{1000, 2000}, 0, 1.5, 100},  // amplified volume caps at 100
      {platform::MemoryInfo{0, 0}, 0, -0.2, 0},
      {std::nullopt, 0, std::nullopt, -1},
      {platform::MemoryInfo{16'000'000'000ull, 4'000'000'000ull}, 75, 0.4, 40},
  };
  for (const Row& r : rows) {
    VitalsSampler::Sources s;
    s.memory = [m = r.mem] { return m; };
    s.volume = [v = r.vol] { return v; };
    VitalsSampler v(s);
    EXPECT_EQ(v.ramPercent(), r.ram);
    EXPECT_EQ(v.volumePercent(), r.volPct);
  }
}

TEST(VitalsSampler, NowPlayingJoinsAndCutsByGrapheme) {
  EXPECT_EQ(VitalsSampler::nowPlayingText("B", "A"), QStringLiteral("A \u2014 B"));
  EXPECT_EQ(VitalsSampler::nowPlayingText("B", ""), QStringLiteral("B"));
  EXPECT_EQ(VitalsSampler::nowPlayingText("", "A"), QStringLiteral("A"));
  EXPECT_EQ(VitalsSampler::nowPlayingText("", ""), std::nullopt);

  // The limit is 120 characters as a reader sees them, not 120 UTF-16 units; the cases below tell
  // the two apart.
  EXPECT_EQ(VitalsSampler::nowPlayingText(QString(130, 'x'), "")->size(), 120);
  // e + combining acute is one character of two code points; a flag is two surrogate pairs.
  const QString accented = QString(130, 'e').replace(QStringLiteral("e"), QStringLiteral("e\u0301"));
  // 120 characters of two units each.
  EXPECT_EQ(*VitalsSampler::nowPlayingText(accented, ""), accented.left(240));
  QString flags;
  for (int i = 0; i < 125; ++i) flags += QStringLiteral("\U0001F1EB\U0001F1F7");
  const QString cut = *VitalsSampler::nowPlayingText(flags, "");
  // 125 flags are cut to 120, each of four units.
  EXPECT_EQ(cut.size(), 120 * 4);
  // Ending on a low surrogate shows that the last pair was not cut in half.
  EXPECT_TRUE(cut.back().isLowSurrogate());
  // A lone surrogate from a player cannot reach the phone's JSON as it is.
  const QString bad = *VitalsSampler::nowPlayingText(QString(QChar(0xD800)) + QStringLiteral("ok"), "");
  EXPECT_FALSE(bad.contains(QChar(0xD800)));
  EXPECT_TRUE(bad.endsWith(QStringLiteral("ok")));
}

TEST(ProcStats, ParsesProcFiles) {
  // The cpu0 line is there to show that only the combined line is counted; adding it would raise
  // both sums.
  const auto t = platform::parseProcStat("cpu  10 2 3 100 5 1 1 1 0 0\ncpu0 5 1 1 50 2 0 0 0 0 0\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->used, 18u);    // user, nice, system, irq, softirq, steal
  // 18 + 100 + 5 = 123.
  EXPECT_EQ(t->total, 123u);  // + idle, iowait
  EXPECT_FALSE(platform::parseProcStat("intr 1 2 3\n"));
  EXPECT_FALSE(platform::parseProcStat("cpu  x 2 3 4\n"));
  const auto m = platform::parseMeminfo("MemTotal:  16000 kB\nMemFree: 100 kB\nMemAvailable:  4000 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->totalKiB, 16000u);
  EXPECT_EQ(m->availableKiB, 4000u);
  // MemAvailable is required; a total alone gives no result.
  EXPECT_FALSE(platform::parseMeminfo("MemTotal: 16000 kB\n"));
  // The machine's own files parse.
  EXPECT_TRUE(platform::readCpuTicks());
  EXPECT_TRUE(platform::readMemory());
}

// A desktop whose only real backend is the machine's statistics.
std::unique_ptr<platform::Desktop> thisMachine() {
  // The other backends stay fakes, so a live test depends on the statistics alone.
  return fakes::desktop([](fakes::Backends& b) { b.stats = platform::makeSystemStats; });
}

TEST(VitalsSamplerLive, CpuReadsHighWithEveryCoreBusy) {
  const auto machine = thisMachine();
  VitalsSampler v(*machine);
  // The first call returns 0 and sets the baseline, so the next one covers just the time the
  // threads spin.
  v.cpuPercent();
  std::atomic<bool> stop{false};
  std::vector<std::thread> spin;
  // The reading is system-wide: when this process may run on only some of the cores (taskset, cpusets),
  // those are all it can keep busy.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // The smaller of the cores this process may use and the cores online; if the mask cannot be
  // read, all online cores are assumed.
  const long usable =
      sched_getaffinity(0, sizeof(mask), &mask) == 0 ? std::min<long>(CPU_COUNT(&mask), online) : online;
  for (long i = 0; i < usable; ++i)
    spin.emplace_back([&] {
      // Volatile, so that the compiler has to keep the additions and the loop stays real work.
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  QThread::msleep(800);
  // Read before the threads are stopped, or idle time would lower the figure.
  const int busy = v.cpuPercent();
  stop = true;
  for (auto& t : spin) t.join();
  // Asks for 80% of the share that can be kept busy: with 2 of 8 cores that is 80 * 2 / 8 = 20.
  EXPECT_GE(busy, 80 * usable / online) << usable << " of " << online << " cores busy";
  const int ram = v.ramPercent();
  EXPECT_GT(ram, 0);
  EXPECT_LE(ram, 100);
}

TEST(VitalsSamplerLive, VolumeFollowsTheDefaultSink) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  const auto machine = thisMachine();
  VitalsSampler v(*machine);
  ASSERT_TRUE(pulse.pactl({"set-sink-volume", "test", "40%"}));
  // The new volume reaches the sampler some time after pactl returns, hence the polling.
  EXPECT_TRUE(waitFor([&] { return v.volumePercent() == 40; })) << v.volumePercent();
  ASSERT_TRUE(pulse.pactl({"set-sink-volume", "test", "73%"}));
  EXPECT_TRUE(waitFor([&] { return v.volumePercent() == 73; })) << v.volumePercent();
  // Removes the sink itself, which must read as unknown and not as the last volume.
  ASSERT_TRUE(pulse.pactl({"unload-module", "module-null-sink"}));
  EXPECT_TRUE(waitFor([&] { return v.volumePercent() == -1; })) << v.volumePercent();
}

TEST(VitalsSamplerLive, NowPlayingFromAnMprisPlayer) {
  // A private session bus with one player on it.
  DbusTestBus bus;
  ASSERT_TRUE(bus.ok());
  // QCoreApplication keeps using argc and argv, so both have to outlive it.
  int argc = 1;
  char name[] = "test_desktop";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  QProcess player;
  player.start("/usr/bin/python3", {QString::fromUtf8(QUILLORA_SOURCE_DIR "/tests/desktop/mpris_player.py"),
                                    "Blue in Green", "Miles Davis"});
  while (!player.canReadLine()) ASSERT_TRUE(player.waitForReadyRead(10000));
  // The player prints this line when it is up; asking earlier could find no player on the bus.
  ASSERT_EQ(player.readLine().trimmed(), QByteArray("ready"));

  // Waits for the player's reply, so that the state has changed before the sampler is asked again.
  auto tell = [&](const char* command, const char* reply) {
    player.write(QByteArray(command) + '\n');
    while (!player.canReadLine()) ASSERT_TRUE(player.waitForReadyRead(5000));
    ASSERT_EQ(player.readLine().trimmed(), QByteArray(reply));
  };
  base::ScopedManualClock clock;
  {
    // The inner scope ends the sampler and its desktop before the player is told to quit.
    const auto machine = thisMachine();
    VitalsSampler v(*machine);
    auto ask = [&](const std::optional<QString>& want) {
      return waitFor([&] {
        v.requestNowPlaying();
        // Work queued on the manual clock does not run by itself, so it is run here before the
        // cache is compared. An answer that is not there yet is asked for again on the next round.
        clock.clock.runPending();
        return v.cachedNowPlaying() == want;
      });
    };
    EXPECT_TRUE(ask(QStringLiteral("Miles Davis \u2014 Blue in Green")));
    tell("pause", "ok Paused");
    EXPECT_TRUE(ask(QStringLiteral("Miles Davis \u2014 Blue in Green")));  // paused still shows
    tell("stop", "ok Stopped");
    // Stopping has to clear the text already cached, not just leave it unrefreshed.
    EXPECT_TRUE(ask(std::nullopt));
  }
  player.write("quit\n");
  player.waitForFinished(3000);
}
