#pragma once
// Stand-ins for the media stages of a direct cast (encoders, screen and sound capture) that record what the
// orchestration asks of them and let the test push media through. The sidecar itself is the scripted
// stand-in program (fake_cast_helper), started by the real bridge.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/scheduler.h"
#include "cast/direct/direct_cast.h"
#include "support/temp_dir.h"

// What the encoders made for a cast were asked, across all of them.
struct MediaLog {
  std::mutex mu;
  std::vector<DirectCast::EncoderConfig> encoders;
  int encoderStarts = 0, encoderStops = 0, encodedFrames = 0;
  std::vector<int64_t> bitrates;
  bool encoderFails = false;
  DirectCast::VideoEncoder::AccessUnitHandler accessUnits;  // of the newest encoder

  int aacStarts = 0, aacStops = 0;
  std::vector<int> aacFed;  // bytes of each chunk
  DirectCast::AudioEncoder::FrameHandler aacFrames;

  int frames() {
    std::lock_guard lk(mu);
    return encodedFrames;
  }
};

class FakeVideoEncoder final : public DirectCast::VideoEncoder {
 public:
  explicit FakeVideoEncoder(std::shared_ptr<MediaLog> log) : log_(std::move(log)) {}
  bool start(AccessUnitHandler h) override {
    std::lock_guard lk(log_->mu);
    ++log_->encoderStarts;
    if (log_->encoderFails) return false;
    log_->accessUnits = std::move(h);
    running_ = true;
    return true;
  }
  void encode(const platform::ScreenFrame&) override {
    std::lock_guard lk(log_->mu);
    if (running_) ++log_->encodedFrames;
  }
  void setBitrate(int64_t bps) override {
    std::lock_guard lk(log_->mu);
    log_->bitrates.push_back(bps);
  }
  void stop() override {
    std::lock_guard lk(log_->mu);
    ++log_->encoderStops;
    running_ = false;
    log_->accessUnits = nullptr;
  }

 private:
  std::shared_ptr<MediaLog> log_;
  bool running_ = false;
};

class FakeAudioEncoder final : public DirectCast::AudioEncoder {
 public:
  explicit FakeAudioEncoder(std::shared_ptr<MediaLog> log) : log_(std::move(log)) {}
  void start(FrameHandler h) override {
    std::lock_guard lk(log_->mu);
    ++log_->aacStarts;
    log_->aacFrames = std::move(h);
  }
  void feed(QByteArray pcm) override {
    std::lock_guard lk(log_->mu);
    if (log_->aacFrames) log_->aacFed.push_back(int(pcm.size()));
  }
  void stop() override {
    std::lock_guard lk(log_->mu);
    ++log_->aacStops;
    log_->aacFrames = nullptr;
  }

 private:
  std::shared_ptr<MediaLog> log_;
};

// The cast capture: remembers the size it was started with and hands pushed frames to its handler.
class FakeScreen final : public DirectCast::ScreenSource {
 public:
  void start(int w, int h, SampleHandler onSample) override {
    starts.push_back({w, h});
    handler = std::move(onSample);
  }
  void stop() override { handler = nullptr; }
  // One grey BGRA frame of w x h, grabbed 1/30 s after the one before.
  bool push(int w = 2, int h = 2) {
    if (!handler) return false;
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(w) * size_t(h) * 4, uint8_t(0x80));
    grabbedAt += 33'333'333;
    platform::ScreenFrame f;
    f.width = w;
    f.height = h;
    f.stride = w * 4;
    f.data = pixels->data();
    f.hold = pixels;
    f.grabbedAt = grabbedAt;
    handler(f);
    return true;
  }
  std::vector<QSize> starts;
  SampleHandler handler;
  int64_t grabbedAt = 0;
};

class FakeSound final : public DirectCast::SoundSource {
 public:
  void start(ChunkHandler onChunk) override {
    ++starts;
    handler = std::move(onChunk);
  }
  void stop() override { handler = nullptr; }
  bool push(int bytes) {
    if (!handler) return false;
    handler(QByteArray(bytes, '\0'));
    return true;
  }
  int starts = 0;
  ChunkHandler handler;
};

// The media stages for one orchestration, wired to one log; the screen and sound stay reachable.
struct FakeMedia {
  std::shared_ptr<MediaLog> log = std::make_shared<MediaLog>();
  FakeScreen* screen = nullptr;
  FakeSound* sound = nullptr;

  // Fills in the media stages of parts; castLog: where the bridges write the sidecar's standard error.
  void fill(DirectCast::Parts& parts, const QString& castLog) {
    parts.makeEncoder = [log = log](const DirectCast::EncoderConfig& c) {
      {
        std::lock_guard lk(log->mu);
        log->encoders.push_back(c);
      }
      return std::unique_ptr<DirectCast::VideoEncoder>(new FakeVideoEncoder(log));
    };
    parts.aac = std::make_unique<FakeAudioEncoder>(log);
    auto s = std::make_unique<FakeScreen>();
    screen = s.get();
    parts.screen = std::move(s);
    auto a = std::make_unique<FakeSound>();
    sound = a.get();
    parts.sound = std::move(a);
    parts.makeBridge = [castLog] { return std::make_shared<CastWebRTC>(castLog); };
  }
};

// The scripted stand-in sidecar for the bridges a test's casts start: found through the environment, its
// records in `records`, its media socket in a private runtime directory.
struct StandInSidecar {
  TempDir records, runtime;

  StandInSidecar() {
    ::setenv("QUILLORA_CAST_HELPER", FAKE_CAST_HELPER_BIN, 1);
    ::setenv("FAKE_DIR", records.path().toLocal8Bit().constData(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
    script("");
  }
  ~StandInSidecar() {
    ::unsetenv("QUILLORA_CAST_HELPER");
    ::unsetenv("FAKE_SCRIPT");
  }
  // What the next sidecar started plays (fake_cast_helper.cpp lists the commands).
  static void script(const std::string& s) { ::setenv("FAKE_SCRIPT", s.c_str(), 1); }
  QStringList recordedLines(const char* name) const {
    QFile f(records.file(QString::fromLatin1(name)));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  // Runs the main queue until pred holds; real time passes only for the child process to act.
  static bool until(base::ManualClock& clock, const std::function<bool()>& pred) {
    for (int i = 0; i < 2000; ++i) {
      clock.runPending();
      if (pred()) return true;
      ::usleep(5000);
    }
    return pred();
  }
};
