#pragma once
// Readings of the machine for the phone's vitals: processor ticks, memory, and what a media player plays.
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>

namespace platform {

// Ticks summed over all processors: used = busy ticks, total = used + idle.
struct CpuTicks {
  uint64_t used = 0;
  uint64_t total = 0;
};
std::optional<CpuTicks> parseProcStat(QByteArrayView text);  // /proc/stat

struct MemoryInfo {
  uint64_t totalKiB = 0;
  uint64_t availableKiB = 0;
};
std::optional<MemoryInfo> parseMeminfo(QByteArrayView text);  // /proc/meminfo

struct NowPlayingAnswer {
  bool reachable = false;  // false: no session bus, so nothing could be asked
  QString title;           // empty when the player gives none
  QString artist;
};
class SystemStats {
 public:
  virtual ~SystemStats() = default;
  // Any thread.
  virtual std::optional<CpuTicks> cpuTicks() = 0;
  virtual std::optional<MemoryInfo> memory() = 0;
  // The default output's volume as a fraction of full volume; nullopt without a default output. Main queue.
  virtual std::optional<double> volume() = 0;
  // What the media players play: the first one playing, else the first one paused; a stopped player counts
  // as nothing. Blocking (bounded timeouts): off the main queue.
  virtual NowPlayingAnswer nowPlaying() = 0;
};

}  // namespace platform
