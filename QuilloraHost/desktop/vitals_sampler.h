#pragma once
// Processor load, memory in use, output volume and now playing, for the phone's vitals. Main queue only.
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/serial_queue.h"
#include "base/weak_handle.h"
#include "platform/system_stats.h"

namespace platform {
class Desktop;
}

class VitalsSampler {
 public:
  struct Sources {
    std::function<std::optional<platform::CpuTicks>()> cpuTicks;
    std::function<std::optional<platform::MemoryInfo>()> memory;
    std::function<std::optional<double>()> volume;           // fraction of full volume
    std::function<platform::NowPlayingAnswer()> nowPlaying;  // blocking; runs on the sampler's queue
  };
  static constexpr int kMaxNowPlaying = 120;  // user-perceived characters

  // The machine's own readings, from the desktop's statistics.
  explicit VitalsSampler(platform::Desktop& desktop);
  explicit VitalsSampler(Sources sources);
  ~VitalsSampler();

  // 0..100: load since the previous call (0 on the first call; the last value when no tick passed).
  int cpuPercent();
  // 0..100, 0 when memory cannot be read.
  int ramPercent();
  // 0..100, or -1 without a default output.
  int volumePercent();
  // Asks the media players; the answer replaces cachedNowPlaying() later, on the main queue. A request
  // made while one is outstanding is folded into it.
  void requestNowPlaying();
  const std::optional<QString>& cachedNowPlaying() const { return cachedNowPlaying_; }

  // "artist — title", or either alone; none when both are empty. Cut to kMaxNowPlaying graphemes and made
  // valid UTF-8 (player metadata is outside text).
  static std::optional<QString> nowPlayingText(const QString& title, const QString& artist);

 private:
  Sources sources_;
  std::optional<platform::CpuTicks> prevCPUTicks_;
  int lastCPU_ = 0;
  std::optional<QString> cachedNowPlaying_;
  base::WeakAnchor<VitalsSampler> anchor_{this};  // for answers that outlive the sampler
  bool requestInFlight_ = false;
  std::unique_ptr<platform::SystemStats> stats_;
  std::unique_ptr<base::SerialQueue> queue_;
};
