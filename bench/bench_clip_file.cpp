// How long a 32 MiB clipboard-file pull blocks the main queue, and the memory it takes.
//
// Counters: main_max_ms is the longest single stretch the main queue spent in ClipFile's work plus the reply
// (which serialises each message as the server does before sealing); main_total_ms the sum of those stretches;
// peak_mib the rise of the process's peak resident memory during the pull. BM_PullInline does the same work as
// one pass on the main queue, for comparison.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QUrl>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/scheduler.h"
#include "desktop/clip_file.h"
#include "platform/clipboard.h"
#include "protocol/host_log.h"
#include <QDir>
#include <QTemporaryDir>

namespace {

using Clock = std::chrono::steady_clock;

class OneFileClipboard final : public platform::Clipboard {
 public:
  explicit OneFileClipboard(QUrl u) : url(std::move(u)) {}
  std::optional<QString> text() override { return std::nullopt; }
  void setText(const QString&) override {}
  void setFiles(const QList<QUrl>&) override {}
  std::optional<QUrl> firstFileUrl() override { return url; }
  QUrl url;
};

// The main queue, with every task it runs timed.
class TimedQueue final : public base::TaskRunner {
 public:
  base::Instant now() const override { return inner.now(); }
  void async(base::Task task) override {
    inner.async([this, task = std::move(task)] { timed(task); });
  }
  base::Timer after(base::Duration d, base::Task task) override { return inner.after(d, std::move(task)); }
  base::Timer repeating(base::Duration first, base::Duration interval, base::Task task) override {
    return inner.repeating(first, interval, std::move(task));
  }
  void timed(const base::Task& task) {
    const auto t0 = Clock::now();
    task();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    maxMs = std::max(maxMs, ms);
    totalMs += ms;
  }
  base::ManualClock inner;
  double maxMs = 0;
  double totalMs = 0;
};

long statusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  Fixture() : clipboard(QUrl::fromLocalFile(dir.file("pull.bin"))) {
    QByteArray data(ClipFile::kMaxFileBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    QFile f(dir.file("pull.bin"));
    f.open(QIODevice::WriteOnly);
    f.write(data);
    f.close();
    HostLog::setPathForTesting(dir.file("host.log"));
  }
  ~Fixture() { HostLog::flush(); }
  QTemporaryDir tmp;
  struct {
    QTemporaryDir* t;
    QString file(const QString& n) const { return t->filePath(n); }
  } dir{&tmp};
  OneFileClipboard clipboard;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Pull32MiB(benchmark::State& state) {
  fixture();
  TimedQueue queue;
  base::setMainQueue(&queue);
  double maxMs = 0, totalMs = 0, peakMib = 0;
  for (auto _ : state) {
    ClipFile clip(fixture().clipboard);
    qint64 wireBytes = 0;
    bool finished = false;
    auto reply = [&](const QJsonObject& o) {
      wireBytes += base::toCompactJson(o).size();
      if (o.value("t").toString() == "clip.file.done") finished = true;
    };
    queue.maxMs = queue.totalMs = 0;
    const long before = statusKib("VmRSS:");
    resetPeakRss();
    queue.timed([&] { clip.pull("bench", reply); });
    while (!finished) {
      queue.inner.runPending();
      std::this_thread::yield();
    }
    peakMib = std::max(peakMib, (statusKib("VmHWM:") - before) / 1024.0);
    maxMs = std::max(maxMs, queue.maxMs);
    totalMs = queue.totalMs;
    benchmark::DoNotOptimize(wireBytes);
  }
  base::setMainQueue(nullptr);
  state.counters["main_max_ms"] = maxMs;
  state.counters["main_total_ms"] = totalMs;
  state.counters["peak_mib"] = peakMib;
  state.SetBytesProcessed(state.iterations() * ClipFile::kMaxFileBytes);
}
BENCHMARK(BM_Pull32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The whole pull as one pass: read, then meta, every piece and done, as the reply would see it.
void BM_PullInline(benchmark::State& state) {
  fixture();
  double peakMib = 0;
  for (auto _ : state) {
    const long before = statusKib("VmRSS:");
    resetPeakRss();
    QFile f(fixture().dir.file("pull.bin"));
    f.open(QIODevice::ReadOnly);
    const QByteArray data = f.readAll();
    qint64 wireBytes = base::toCompactJson({{"t", "clip.file.meta"}, {"id", "b"}, {"size", data.size()}}).size();
    for (qsizetype at = 0, seq = 0; at < data.size(); at += ClipFile::kPieceBytes, ++seq) {
      QJsonObject piece{{"t", "clip.file.chunk"}, {"id", "b"}, {"seq", seq}};
      piece.insert("data", QString::fromLatin1(base::base64Encode(QByteArrayView(
                               data.constData() + at, std::min(ClipFile::kPieceBytes, data.size() - at)))));
      wireBytes += base::toCompactJson(piece).size();
    }
    benchmark::DoNotOptimize(wireBytes);
    peakMib = std::max(peakMib, (statusKib("VmHWM:") - before) / 1024.0);
  }
  state.counters["peak_mib"] = peakMib;
  state.SetBytesProcessed(state.iterations() * ClipFile::kMaxFileBytes);
}
BENCHMARK(BM_PullInline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
