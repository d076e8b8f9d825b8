#include "desktop/vitals_sampler.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/queue_check.h"
#include "base/scheduler.h"
#include "platform/desktop.h"

VitalsSampler::VitalsSampler(platform::Desktop& desktop) : VitalsSampler(Sources{}) {
  // The queue is joined before the statistics go (see the destructor).
  stats_ = desktop.systemStats();
  platform::SystemStats* s = stats_.get();
  sources_.cpuTicks = [s] { return s->cpuTicks(); };
  sources_.memory = [s] { return s->memory(); };
  sources_.volume = [s] { return s->volume(); };
  sources_.nowPlaying = [s] { return s->nowPlaying(); };
}

VitalsSampler::VitalsSampler(Sources sources)
    : sources_(std::move(sources)), queue_(std::make_unique<base::SerialQueue>("quillora.vitals")) {}

VitalsSampler::~VitalsSampler() {
  anchor_.reset();
  queue_.reset();  // waits for a query in progress; its answer finds the sampler gone
}

int VitalsSampler::cpuPercent() {
  QUILLORA_ON_MAIN();
  const auto now = sources_.cpuTicks ? sources_.cpuTicks() : std::nullopt;
  if (!now) return lastCPU_;
  if (!prevCPUTicks_) {
    prevCPUTicks_ = now;
    return 0;
  }
  const auto prev = *prevCPUTicks_;
  prevCPUTicks_ = now;
  if (now->used < prev.used || now->total <= prev.total) return lastCPU_;
  const uint64_t dUsed = now->used - prev.used, dTotal = now->total - prev.total;
  // dUsed <= dTotal in sane readings; the cap covers the rest, and dividing first keeps the product in range.
  const uint64_t load = dUsed >= dTotal ? 100 : dUsed * 100 / dTotal;
  lastCPU_ = int(std::min<uint64_t>(load, 100));
  return lastCPU_;
}

int VitalsSampler::ramPercent() {
  QUILLORA_ON_MAIN();
  const auto m = sources_.memory ? sources_.memory() : std::nullopt;
  if (!m || m->totalKiB == 0) return 0;
  const uint64_t used = m->availableKiB >= m->totalKiB ? 0 : m->totalKiB - m->availableKiB;
  return int(std::min<uint64_t>(used * 100 / m->totalKiB, 100));
}

int VitalsSampler::volumePercent() {
  QUILLORA_ON_MAIN();
  const auto v = sources_.volume ? sources_.volume() : std::nullopt;
  if (!v || !std::isfinite(*v)) return -1;
  const double pct = std::round(*v * 100.0);  // halves away from zero
  return int(std::clamp(pct, 0.0, 100.0));
}

void VitalsSampler::requestNowPlaying() {
  QUILLORA_ON_MAIN();
  if (!sources_.nowPlaying || requestInFlight_) return;
  requestInFlight_ = true;
  queue_->async([self = anchor_.handle(), query = sources_.nowPlaying] {
    const platform::NowPlayingAnswer a = query();
    base::mainQueue().async([self, a] {
      VitalsSampler* s = self.get();
      if (!s) return;
      s->requestInFlight_ = false;
      if (!a.reachable) return;  // no session bus: nothing was asked, keep what we had
      s->cachedNowPlaying_ = nowPlayingText(a.title, a.artist);
    });
  });
}

std::optional<QString> VitalsSampler::nowPlayingText(const QString& title, const QString& artist) {
  QString text;
  if (!title.isEmpty() && !artist.isEmpty()) text = artist + QStringLiteral(" \u2014 ") + title;
  else if (!title.isEmpty()) text = title;
  else if (!artist.isEmpty()) text = artist;
  else return std::nullopt;
  // Lone surrogates and the like become U+FFFD, so the text encodes as valid UTF-8.
  text = base::sanitizeUtf8(text.toUtf8());
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (graphemes.toNextBoundary() >= 0) {
    if (++count == kMaxNowPlaying) {
      const qsizetype end = graphemes.position();
      if (end < text.size()) text.truncate(end);
      break;
    }
  }
  return text;
}
