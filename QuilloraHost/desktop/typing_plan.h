#pragma once
// Typing plans: the steps that type one text. Characters travel as chunks of UTF-16 units; line breaks
// and tabs are key presses (Return, Tab), so they act as keys in every application.
#include <QString>
#include <cstdint>
#include <vector>

#include "platform/event_sink.h"

struct PlanStep {
  enum class Kind : uint8_t { unicode, key };
  Kind kind = Kind::unicode;
  std::u16string units;      // unicode: the code units, in text order; a character is never split
  platform::Keysym key = 0;  // key: the key to press

  static PlanStep unicodeStep(std::u16string u) { return PlanStep{Kind::unicode, std::move(u), 0}; }
  static PlanStep keyStep(platform::Keysym key) { return PlanStep{Kind::key, {}, key}; }
  bool operator==(const PlanStep&) const = default;
};

namespace TextPlan {

// At most this many units per chunk, except a single character longer than that, which stays whole.
constexpr int kMaxChunkUnits = 16;

std::vector<PlanStep> plan(const QString& text);

}  // namespace TextPlan
