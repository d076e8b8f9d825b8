/*
 * Resolves the sink at each call: the override, else a live one built once.
 */
#include "platform/event_sink.h"

#include <atomic>
#include <memory>

namespace platform {


namespace {
std::atomic<EventSink*> g_override{nullptr};
}

EventSink& eventSink() {
  if (auto* s = g_override.load(std::memory_order_acquire)) return *s;
  static std::unique_ptr<EventSink> live = makeLiveEventSink();
  return *live;
}

// Not owned here; null brings the live sink back.
void setEventSinkForTesting(EventSink* s) { g_override.store(s, std::memory_order_release); }

}  // namespace platform
