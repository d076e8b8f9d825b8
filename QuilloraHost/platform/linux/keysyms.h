#pragma once
// What the keysym backends share: the keysym of a character, the characters of UTF-16 text, and the key
// that stands for each modifier. Plain values (no X header), so the portal backend needs no display.
#include <cstdint>
#include <string_view>

#include "platform/event_sink.h"

namespace platform::keysyms {

// The keysym that types one Unicode scalar: Latin-1 keysyms equal the code point, the rest are the
// Unicode keysyms. Controls and surrogates have none (0).
inline Keysym forCodePoint(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  if (cp >= 0xd800 && cp <= 0xdfff) return 0;
  if (cp > 0x10ffff) return 0;
  if (cp < 0x100) return static_cast<Keysym>(cp);
  return static_cast<Keysym>(0x01000000u | cp);
}

// Calls f(keysym) for each character of the units, in order, with 0 for a unit that is no character.
template <typename F>
void eachCharacter(std::u16string_view units, F&& f) {
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      ++i;
    }
    f(forCodePoint(cp));
  }
}

// The key of each modifier, in the order they are released and pressed.
struct ModifierKey {
  Modifiers mod;
  Keysym sym;
};
inline constexpr Keysym kShift_L = 0xffe1, kControl_L = 0xffe3, kControl_R = 0xffe4, kAlt_L = 0xffe9, kSuper_L = 0xffeb;
inline constexpr ModifierKey kModifierKeys[] = {
    {Modifiers::Control, kControl_L},      {Modifiers::Shift, kShift_L}, {Modifiers::Alt, kAlt_L},
    {Modifiers::RightControl, kControl_R}, {Modifiers::Super, kSuper_L},
};

}  // namespace platform::keysyms
