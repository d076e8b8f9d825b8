#pragma once
// Typing plans: the steps that type one text. Characters travel as chunks of UTF-16 units; line breaks
// and tabs are key presses (Return, Tab), so they act as keys in every application.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

struct PlanStep {
  enum class Kind : uint8_t { unicode, key };
  Kind kind = Kind::unicode;
  std::u16string units;  // unicode: the code units, in text order; a character is never split
  uint16_t keyCode = 0;  // key: a virtual key code

  static PlanStep unicodeStep(std::u16string u) { return PlanStep{Kind::unicode, std::move(u), 0}; }
  static PlanStep keyStep(uint16_t code) { return PlanStep{Kind::key, {}, code}; }
  bool operator==(const PlanStep&) const = default;
};

namespace TextPlan {

// At most this many units per chunk, except a single character longer than that, which stays whole.
constexpr int kMaxChunkUnits = 16;

// The key code that types a key-like character (line feed, carriage return, CR LF as one character,
// tab), compared as a whole user-perceived character.
std::optional<uint16_t> keyLike(const QString& character);

std::vector<PlanStep> plan(const QString& text);

}  // namespace TextPlan
