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
std::optional<CpuTicks> readCpuTicks();  // /proc/stat
std::optional<CpuTicks> parseProcStat(QByteArrayView text);

struct MemoryInfo {
  uint64_t totalKiB = 0;
  uint64_t availableKiB = 0;
};
std::optional<MemoryInfo> readMemory();  // /proc/meminfo
std::optional<MemoryInfo> parseMeminfo(QByteArrayView text);

struct NowPlayingAnswer {
  bool reachable = false;  // false: no session bus, so nothing could be asked
  QString title;           // empty when the player gives none
  QString artist;
};
// Asks the MPRIS players on the session bus: the first one playing, else the first one paused; a stopped
// player counts as nothing. Blocking D-Bus calls (bounded timeouts): call it off the main queue.
NowPlayingAnswer queryNowPlaying();

}  // namespace platform
