// Processor and memory load from procfs.
#include <QFile>
#include <QList>

#include "platform/system_stats.h"
#include "platform/linux/linux_backends.h"

namespace platform {
namespace {

std::optional<QByteArray> readProcFile(const char* path) {
  QFile f(QString::fromLatin1(path));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.read(1 << 16);  // procfs files report no size; these two are far smaller
}

// The whole text has to be a number: "12kB" or an empty field gives nullopt rather than 0.
std::optional<uint64_t> toU64(QByteArrayView v) {
  bool ok = false;
  const qulonglong n = v.toULongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

}  // namespace

std::optional<CpuTicks> parseProcStat(QByteArrayView text) {
  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice": guest time is already in user.
  const qsizetype eol = text.indexOf('\n');
  // The first line sums all processors; the lines for single ones come after it. Text without a
  // newline is taken whole.
  const QByteArray line = text.first(eol < 0 ? text.size() : eol).toByteArray();
  // simplified() folds the two spaces after "cpu" into one; otherwise split() would put an empty
  // field before the user time.
  const QList<QByteArray> f = line.simplified().split(' ');
  // The label and the first four counters are required. Later ones may be absent and then count as
  // 0.
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  uint64_t v[8] = {};
  for (int i = 0; i < 8 && i + 1 < f.size(); ++i) {
    auto n = toU64(f[i + 1]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  // "cpu 100 0 50 800 20 0 5 0" gives used 100 + 50 + 5 = 155 and total 155 + 800 + 20 = 975. The
  // counters run from boot, so a load comes from the difference between two readings.
  CpuTicks t;
  t.used = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];  // user, nice, system, irq, softirq, steal
  t.total = t.used + v[3] + v[4];                    // + idle, iowait
  return t;
}

std::optional<CpuTicks> readCpuTicks() {
  auto text = readProcFile("/proc/stat");
  if (!text) return std::nullopt;
  return parseProcStat(*text);
}

std::optional<MemoryInfo> parseMeminfo(QByteArrayView text) {
  std::optional<uint64_t> total, available;
  for (const QByteArray& line : text.toByteArray().split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() < 2) continue;
    // "MemTotal: 16000000 kB" splits into label, number and unit; the number is passed on
    // unscaled.
    if (f[0] == "MemTotal:") total = toU64(f[1]);
    if (f[0] == "MemAvailable:") available = toU64(f[1]);
  }
  // A text without either line gives no answer, not a partial one.
  if (!total || !available) return std::nullopt;
  return MemoryInfo{*total, *available};
}

std::optional<MemoryInfo> readMemory() {
  auto text = readProcFile("/proc/meminfo");
  if (!text) return std::nullopt;
  return parseMeminfo(*text);
}

namespace {
class LinuxStats : public SystemStats {
 public:
  std::optional<CpuTicks> cpuTicks() override { return readCpuTicks(); }
  std::optional<MemoryInfo> memory() override { return readMemory(); }
  std::optional<double> volume() override { return volume_->defaultSinkVolume(); }
  NowPlayingAnswer nowPlaying() override { return queryNowPlaying(); }

 private:
  // Held for the object's whole life because the reader keeps a server connection open, unlike the
  // procfs reads, which open their file anew at each call.
  std::unique_ptr<VolumeReader> volume_ = makeVolumeReader();
};
}  // namespace

std::unique_ptr<SystemStats> makeSystemStats() { return std::make_unique<LinuxStats>(); }

}  // namespace platform
