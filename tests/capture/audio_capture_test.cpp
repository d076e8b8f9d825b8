#include "capture/audio_capture.h"

#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <cmath>
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/audio_source.h"
#include "platform/linux/linux_backends.h"
#include "protocol/host_log.h"
#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

struct Sink {
  std::mutex mu;
  QByteArray pcm;
  std::map<qsizetype, int> sizes;
  std::atomic<int> chunks{0};
  AudioCapture::ChunkHandler handler() {
    return [this](const QByteArray& c) {
      std::lock_guard<std::mutex> l(mu);
      pcm += c;
      ++sizes[c.size()];
      ++chunks;
    };
  }
};

// The capture delivers on its own thread.
const WaitPolicy kChunks{std::chrono::seconds(5), WaitBetween::Sleep, std::chrono::milliseconds(10)};

// Channel 0 of the last `frames` frames.
std::vector<double> tail(const QByteArray& pcm, int channels, int frames) {
  const auto* s = reinterpret_cast<const int16_t*>(pcm.constData());
  const qsizetype total = pcm.size() / (2 * channels);
  std::vector<double> out;
  for (qsizetype i = std::max<qsizetype>(0, total - frames); i < total; ++i) out.push_back(s[i * channels]);
  return out;
}

double rms(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return x.empty() ? 0 : std::sqrt(sum / double(x.size()));
}

// Amplitude of the component at hz (Goertzel).
double amplitudeAt(const std::vector<double>& x, double hz) {
  const double w = 2 * M_PI * hz / 48000.0, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / double(x.size());
}

// Median over 10 ms windows (a whole number of periods each), so a rare gap of a loaded machine's sound
// server in one window does not hide that the rest carries the tone.
template <class F>
double medianOverWindows(const std::vector<double>& x, F measure) {
  std::vector<double> amps;
  for (size_t i = 0; i + 480 <= x.size(); i += 480)
    amps.push_back(measure(std::vector<double>(x.begin() + long(i), x.begin() + long(i + 480))));
  if (amps.empty()) return 0;
  std::nth_element(amps.begin(), amps.begin() + long(amps.size() / 2), amps.end());
  return amps[amps.size() / 2];
}

double medianAmplitudeAt(const std::vector<double>& x, double hz) {
  return medianOverWindows(x, [hz](const std::vector<double>& w) { return amplitudeAt(w, hz); });
}
double medianRms(const std::vector<double>& x) { return medianOverWindows(x, rms); }

}  // namespace

class AudioCapturePulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse = new PulseServer(); }
  static void TearDownTestSuite() {
    delete pulse;
    pulse = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pulse->ok()) << "pulseaudio did not start"; }
  static PulseServer* pulse;
  const std::unique_ptr<platform::AudioSource> sound = platform::makePulseAudioSource();
};
PulseServer* AudioCapturePulse::pulse = nullptr;

TEST_F(AudioCapturePulse, ChunksCarryTheToneInWholeFrames) {
  constexpr int kAmp = 8000;
  pulse->playTone(PulseServer::sine(1000, kAmp));
  for (bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    const int ch = stereo ? 2 : 1;
    AudioCapture cap(*sound, stereo);
    Sink sink;
    cap.start(sink.handler());
    // A second of capture: the tone has long reached the monitor by its end.
    ASSERT_TRUE(waitFor(
        [&] {
          std::lock_guard<std::mutex> l(sink.mu);
          return sink.pcm.size() >= 48000 * 2 * ch;
        },
        {std::chrono::seconds(15), WaitBetween::Sleep, std::chrono::milliseconds(10)}));
    cap.stop();
    cap.drain();
    std::lock_guard<std::mutex> l(sink.mu);
    for (const auto& [size, count] : sink.sizes) {
      EXPECT_GT(size, 0);
      EXPECT_EQ(size % (2 * ch), 0) << size;
    }
    const auto x = tail(sink.pcm, ch, 24000);
    EXPECT_NEAR(medianRms(x), kAmp / std::sqrt(2.0), kAmp * 0.03);
    EXPECT_NEAR(medianAmplitudeAt(x, 1000), kAmp, kAmp * 0.03);
    EXPECT_LT(medianAmplitudeAt(x, 3000), kAmp * 0.01);
    if (stereo) {
      const auto* s = reinterpret_cast<const int16_t*>(sink.pcm.constData());
      const qsizetype last = sink.pcm.size() / 2 - 2;
      EXPECT_EQ(s[last], s[last + 1]);  // both channels carry the same tone
    }
  }
  pulse->stopTone();
}

TEST_F(AudioCapturePulse, NoChunkAfterStopAndASecondStartReplacesTheFirst) {
  AudioCapture cap(*sound, false);
  Sink first, second;
  cap.start(first.handler());
  ASSERT_TRUE(waitFor([&] { return first.chunks > 3; }, kChunks));
  cap.start(second.handler());
  ASSERT_TRUE(waitFor([&] { return second.chunks > 3; }, kChunks));
  const int firstAfterRestart = first.chunks;
  cap.stop();
  cap.drain();
  const int secondAtStop = second.chunks;
  QThread::msleep(300);
  EXPECT_EQ(first.chunks, firstAfterRestart);
  EXPECT_EQ(second.chunks, secondAtStop);

  // A start followed at once by a stop delivers nothing, however late the server answers.
  Sink third;
  cap.start(third.handler());
  cap.stop();
  cap.drain();
  QThread::msleep(300);
  EXPECT_EQ(third.chunks, 0);
}

TEST_F(AudioCapturePulse, TheSoundGrantHoldsWhileTheServerHasAMonitor) {
  EXPECT_TRUE(platform::canRecordSystemSound());
}

TEST(AudioCaptureNoServer, StartsAndStopsWithoutChunks) {
  qputenv("PULSE_SERVER", "unix:/nonexistent/quillora-test/native");
  EXPECT_FALSE(platform::canRecordSystemSound());
  {
    const auto sound = platform::makePulseAudioSource();
    AudioCapture cap(*sound, true);
    Sink sink;
    cap.start(sink.handler());
    QThread::msleep(200);
    cap.stop();
    cap.drain();
    EXPECT_EQ(sink.chunks, 0);
  }
  qunsetenv("PULSE_SERVER");
}

namespace {

// The real sound server behind a count of the recordings the capture opens.
class CountingSource final : public platform::AudioSource {
 public:
  explicit CountingSource(platform::AudioSource& real) : real_(real) {}
  std::unique_ptr<platform::AudioRecording> record(int channels, ChunkFn onChunk, FailFn onFail) override {
    ++opened;
    return real_.record(channels, std::move(onChunk), std::move(onFail));
  }
  std::atomic<int> opened{0};

 private:
  platform::AudioSource& real_;
};

// Puts the host log back however the test ends.
struct Restore {
  ~Restore() {
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
};

}  // namespace

// The daemon is killed under a running capture and started again; the capture's queue and its retries run on
// a manual clock, the sound server and its answers are real.
TEST(AudioCaptureServerLoss, TriesAgainEveryRetryDelayAndResumesWhenTheServerIsBack) {
  struct Case {
    const char* name;
    int failedRetries;  // attempts made while the server is still down
  };
  for (const Case& c : {Case{"back before the first retry", 0}, Case{"back after two failed retries", 2}}) {
    SCOPED_TRACE(c.name);
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << "pulseaudio did not start";
    TempDir dir;
    const QString log = dir.file("host.log");
    HostLog::setPathForTesting(log);
    base::ScopedManualClock mc;
    const auto sound = platform::makePulseAudioSource();
    CountingSource counting(*sound);
    Restore restore;
    // Runs the capture's queue while real time passes for the server and its clients.
    auto pump = [&](const std::function<bool()>& pred) {
      return waitFor(
          [&] {
            mc.clock.runPending();
            return pred();
          },
          kChunks);
    };
    auto logCount = [&](const QString& what) { return hostLogText(log).count(what); };
    {
      AudioCapture cap(counting, false, base::SerialQueue::Runs::onMainQueue);
      Sink sink;
      cap.start(sink.handler());
      ASSERT_TRUE(pump([&] { return sink.chunks > 3; }));
      ASSERT_EQ(counting.opened, 1);

      pulse.kill();
      ASSERT_TRUE(pump([&] { return logCount("the sound server was lost") == 1; })) << hostLogText(log).toStdString();
      ASSERT_TRUE(pump([&] { return mc.clock.pendingTimers() > 0; }));  // the retry is armed
      for (int i = 0; i < c.failedRetries; ++i) {
        mc.clock.advance(AudioCapture::kRetryDelay);
        ASSERT_TRUE(pump([&] { return counting.opened == 2 + i; }));
        ASSERT_TRUE(pump([&] { return mc.clock.pendingTimers() > 0; }));  // failed, armed again
      }
      ASSERT_TRUE(pulse.restart());
      const int opened = counting.opened;
      const int chunksBefore = sink.chunks;
      mc.clock.advance(AudioCapture::kRetryDelay - base::seconds(0.1));
      mc.clock.runPending();
      EXPECT_EQ(counting.opened, opened) << "tried again before the retry delay";
      mc.clock.advance(base::seconds(0.1));
      ASSERT_TRUE(pump([&] { return sink.chunks > chunksBefore + 3; }));
      EXPECT_EQ(counting.opened, opened + 1);
      EXPECT_EQ(logCount("the sound server was lost"), 1) << "logged once per loss";
      EXPECT_EQ(logCount("the sound server is back"), 1);

      // A stopped capture stays stopped whatever the server does.
      cap.stop();
      mc.clock.runPending();
      pulse.kill();
      QThread::msleep(200);
      mc.clock.runPending();
      mc.clock.advance(AudioCapture::kRetryDelay * 3);
      mc.clock.runPending();
      EXPECT_EQ(counting.opened, opened + 1);
      EXPECT_EQ(logCount("the sound server was lost"), 1);
    }
  }
}
