#pragma once
// Which key, and which modifiers, type each keysym of an XKB keymap: how a keyboard that speaks keycodes
// (an EIS keyboard) types a keysym. Levels reached with nothing, Shift, the third-level key (AltGr) or both,
// on the keymap's first layout; the lowest such level of any key wins, keys an X client can get (keycodes up to
// 255) before the keymap's others.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::xkb {

struct Stroke {
  uint32_t evdev = 0;  // the key's evdev code (the XKB keycode less 8)
  bool shift = false;
  bool level3 = false;
  bool operator==(const Stroke&) const = default;
};

class Keys {
 public:
  // From a keymap in XKB's text format; nullopt when it does not compile.
  static std::optional<Keys> fromText(const std::string& keymap);
  // From rules names (tests): e.g. layout "de", variant "".
  static std::optional<Keys> fromNames(const char* layout, const char* variant);

  std::optional<Stroke> find(uint32_t keysym) const;
  // The keys that give Shift and the third level, when the keymap has them.
  std::optional<uint32_t> shiftKey() const { return shift_; }
  std::optional<uint32_t> level3Key() const { return level3_; }

 private:
  friend struct Builder;
  std::unordered_map<uint32_t, Stroke> strokes_;
  std::optional<uint32_t> shift_, level3_;
};

}  // namespace platform::xkb
