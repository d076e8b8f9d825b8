// Cast discovery against a real Avahi daemon in a network namespace of the benchmark's own (root only):
// how long a receiver takes from being published to reaching the phone's list, and what browsing costs
// while 50 receivers sit on the network.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "cast/discovery/avahi_lab.h"
#include "cast/discovery/cast_discovery.h"
#include "platform/linux/linux_backends.h"
#include "bench_util.h"

namespace {

avahi_lab::Lab* g_lab = nullptr;

bool pump(const std::function<bool()>& done, int wallMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > wallMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

bool listed(const QJsonArray& items, const QString& name) {
  return std::any_of(items.begin(), items.end(), [&](const QJsonValue& v) {
    return v.toObject()["name"].toString() == name && v.toObject().contains("addr");
  });
}

double processCpuSeconds(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = f.readAll().split(')').last().trimmed().split(' ');
  // After the command: state is field 3, utime 14 and stime 15 (1-based over the whole line).
  return fields.size() > 13 ? (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK)) : 0;
}

// From the daemon having a receiver established (avahi-publish says so) to the receiver being listed with
// its address: the announcement, our browser and resolver, and the hop to the main queue. The main queue
// runs freely meanwhile, so each moment is stamped as it happens.
void BM_PublishedToListed(benchmark::State& state) {
  CastDiscovery d(platform::makeServiceBrowser, {});
  QString want;
  QElapsedTimer clock;
  clock.start();
  qint64 listedAt = -1, establishedAt = -1;
  QByteArray out;
  QEventLoop loop;
  auto maybeDone = [&] {
    if (listedAt >= 0 && establishedAt >= 0) loop.quit();
  };
  d.onChange = [&](const QJsonArray& items) {
    if (listedAt < 0 && listed(items, want)) listedAt = clock.nsecsElapsed();
    maybeDone();
  };
  d.start();
  std::vector<double> ms, fromSpawnMs;
  int n = 0;
  for (auto _ : state) {
    want = QStringLiteral("Bench TV %1").arg(n++);
    listedAt = establishedAt = -1;
    out.clear();
    const qint64 spawnedAt = clock.nsecsElapsed();
    QProcess* p =
        g_lab->startPublisher(want, QStringLiteral("_googlecast._tcp"), 8009, {QStringLiteral("id=b%1").arg(n)});
    QObject::connect(p, &QProcess::readyRead, &loop, [&, p] {
      out += p->readAll();
      if (establishedAt < 0 && out.contains("Established under name")) establishedAt = clock.nsecsElapsed();
      maybeDone();
    });
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(15000);
    loop.exec();
    g_lab->withdraw(p);
    if (listedAt < 0 || establishedAt < 0) {
      state.SkipWithError("receiver never listed");
      return;
    }
    // The announcement can reach the browser before avahi-publish prints; that counts as no wait.
    const double s = double(std::max<qint64>(0, listedAt - establishedAt)) / 1e9;
    ms.push_back(s * 1000);
    fromSpawnMs.push_back(double(listedAt - spawnedAt) / 1e6);
    state.SetIterationTime(s);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(fromSpawnMs.begin(), fromSpawnMs.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  state.counters["from_spawn_median_ms"] = fromSpawnMs[fromSpawnMs.size() / 2];
}
BENCHMARK(BM_PublishedToListed)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// CPU of this process (browser, resolvers, main queue) and of the daemon while 50 receivers stay listed.
void BM_FiftyReceiversIdle(benchmark::State& state) {
  std::vector<QProcess*> published;
  for (int i = 0; i < 50; ++i) {
    published.push_back(g_lab->publish(QStringLiteral("Receiver %1").arg(i, 2, 10, QLatin1Char('0')),
                                       QStringLiteral("_googlecast._tcp"), quint16(8100 + i),
                                       {QStringLiteral("id=r%1").arg(i), QStringLiteral("fn=Room %1").arg(i),
                                        QStringLiteral("md=Bench"), QStringLiteral("ca=4101")}));
  }
  CastDiscovery d(platform::makeServiceBrowser, {});
  QElapsedTimer all;
  all.start();
  d.start();
  if (!pump(
          [&] {
            const QJsonArray s = d.snapshot();
            return s.size() == 50 &&
                   std::all_of(s.begin(), s.end(), [](const QJsonValue& v) { return v.toObject().contains("addr"); });
          },
          60000)) {
    state.SkipWithError("not all 50 were listed");
    return;
  }
  state.counters["all_listed_ms"] = all.elapsed();
  for (auto _ : state) {
    const double cpu0 = cpuSeconds(), daemon0 = processCpuSeconds(g_lab->daemonPid());
    QElapsedTimer wall;
    wall.start();
    QEventLoop idle;
    QTimer::singleShot(10000, &idle, &QEventLoop::quit);
    idle.exec();
    const double w = wall.nsecsElapsed() / 1e9;
    state.counters["host_cpu_pct"] = 100 * (cpuSeconds() - cpu0) / w;
    state.counters["daemon_cpu_pct"] = 100 * (processCpuSeconds(g_lab->daemonPid()) - daemon0) / w;
    state.SetIterationTime(w);
  }
  for (QProcess* p : published) {
    if (p) g_lab->withdraw(p);
  }
}
BENCHMARK(BM_FiftyReceiversIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!avahi_lab::enterOwnNetwork()) {
    std::fprintf(stderr, "bench_cast_discovery: needs root to make a network namespace\n");
    return 0;
  }
  avahi_lab::Lab lab;
  if (!lab.ok()) {
    std::fprintf(stderr, "bench_cast_discovery: %s\n", qPrintable(lab.error()));
    return 1;
  }
  g_lab = &lab;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
