#include "server/vitals_stream.h"

#include "base/queue_check.h"

VitalsStream::VitalsStream(VitalsSampler& sampler, SendJson send) : sampler_(sampler), send_(std::move(send)) {}

void VitalsStream::start(quint64 connection) {
  QUILLORA_ON_MAIN();
  timer_.cancel();
  if (connection == 0) return;
  // Primes the processor reading and the now-playing cache, so the first tick reports the 1.5 s since now.
  sampler_.requestNowPlaying();
  sampler_.cpuPercent();
  sampler_.ramPercent();
  sampler_.volumePercent();
  // The timer is a member: it dies with the stream, so its handler never outlives it.
  timer_ = base::mainQueue().repeating(base::seconds(kIntervalSeconds), [this, connection] { tick(connection); });
}

void VitalsStream::stop() {
  QUILLORA_ON_MAIN();
  timer_.cancel();
}

void VitalsStream::tick(quint64 connection) {
  sampler_.requestNowPlaying();  // answers a later tick
  QJsonObject m{{"t", "vitals"},
                {"cpu", sampler_.cpuPercent()},
                {"ram", sampler_.ramPercent()},
                {"vol", sampler_.volumePercent()}};
  if (const auto& np = sampler_.cachedNowPlaying()) m.insert(QStringLiteral("np"), *np);
  if (send_) send_(m, connection);
}
