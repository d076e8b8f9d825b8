/*
 * Turns an XKB keymap into a lookup from keysym to the key and modifiers that type it. A keymap is
 * compiled from text or from rules names, and both ways end in the same build step, which first
 * finds the modifier keys and then simulates each modifier combination to see what the keys type.
 * The result holds plain numbers only, so the xkbcommon objects are freed before it is returned.
 * Lookups then need no xkbcommon call.
 */
#include "platform/linux/xkb_keys.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <memory>

namespace platform::xkb {

namespace {

struct ContextFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateFree {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
using ContextPtr = std::unique_ptr<xkb_context, ContextFree>;
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapFree>;
using StatePtr = std::unique_ptr<xkb_state, StateFree>;

constexpr xkb_keycode_t kRightAlt = 108;  // <RALT>
constexpr xkb_keycode_t kLastXKeycode = 255;

ContextPtr newContext() { return ContextPtr(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES)); }

}  // namespace

struct Builder {
  static Keys build(xkb_keymap* km) {
    Keys keys;
    const xkb_keycode_t lo = xkb_keymap_min_keycode(km), hi = xkb_keymap_max_keycode(km);
    // The modifier keys, by what they type on their first level.
    for (xkb_keycode_t kc = lo; kc <= hi; ++kc) {
      const xkb_keysym_t* syms = nullptr;
      // Keys with no keysym or several on this level are skipped, so syms[0] is valid below.
      if (xkb_keymap_key_get_syms_by_level(km, kc, 0, 0, &syms) != 1) continue;
      if (syms[0] == XKB_KEY_Shift_L && !keys.shift_) keys.shift_ = kc;
      // The right Alt key, AltGr's own place, over the keymap's hidden third-level key.
      if (syms[0] == XKB_KEY_ISO_Level3_Shift && (!keys.level3_ || kc == kRightAlt)) keys.level3_ = kc;
    }
    // The order is the preference: try_emplace below keeps the first stroke stored for a keysym,
    // so one typed plainly by keycode 60 beats the same one typed with Shift by keycode 20.
    const struct { bool shift, level3; } combos[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    // Keys X clients can get (Xwayland sees keycodes up to 255) over the keymap's extra ones, at any level.
    for (const bool extra : {false, true}) {
      for (const auto& combo : combos) {
        if ((combo.shift && !keys.shift_) || (combo.level3 && !keys.level3_)) continue;
        // A fresh state for each combination, so no modifier stays down from the one before.
        StatePtr state(xkb_state_new(km));
        if (!state) continue;
        if (combo.shift) xkb_state_update_key(state.get(), *keys.shift_, XKB_KEY_DOWN);
        if (combo.level3) xkb_state_update_key(state.get(), *keys.level3_, XKB_KEY_DOWN);
        // Starting at 8 or above keeps the unsigned kc - 8 from wrapping.
        for (xkb_keycode_t kc = std::max<xkb_keycode_t>(lo, 8); kc <= hi; ++kc) {
          if ((kc > kLastXKeycode) != extra) continue;
          const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), kc);
          if (sym == XKB_KEY_NoSymbol) continue;
          keys.strokes_.try_emplace(sym, Stroke{kc - 8, combo.shift, combo.level3});
        }
      }
    }
    // Only now, as the simulated presses above need XKB keycodes: 108 becomes evdev code 100.
    if (keys.shift_) *keys.shift_ -= 8;
    if (keys.level3_) *keys.level3_ -= 8;
    return keys;
  }
};

std::optional<Keys> Keys::fromText(const std::string& keymap) {
  ContextPtr ctx = newContext();
  if (!ctx) return std::nullopt;
  KeymapPtr km(xkb_keymap_new_from_buffer(ctx.get(), keymap.data(), keymap.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                          XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!km) return std::nullopt;
  return Builder::build(km.get());
}

std::optional<Keys> Keys::fromNames(const char* layout, const char* variant) {
  ContextPtr ctx = newContext();
  if (!ctx) return std::nullopt;
  const xkb_rule_names names{"evdev", "pc105", layout, variant, ""};
  KeymapPtr km(xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!km) return std::nullopt;
  return Builder::build(km.get());
}

std::optional<Stroke> Keys::find(uint32_t keysym) const {
  const auto it = strokes_.find(keysym);
  if (it == strokes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::xkb
