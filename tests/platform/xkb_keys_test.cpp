// The key and levels that type a keysym on real XKB layouts (xkeyboard-config's), as an EIS keyboard's
// keymap has them.
#include "platform/linux/xkb_keys.h"

#include <gtest/gtest.h>

namespace {

using platform::xkb::Keys;
using platform::xkb::Stroke;

TEST(XkbKeys, EachKeysymOnItsLowestLevel) {
  const struct {
    const char* layout;
    uint32_t keysym;
    std::optional<Stroke> want;
  } cases[] = {
      {"us", 'a', Stroke{30, false, false}},
      {"us", 'A', Stroke{30, true, false}},
      {"us", '1', Stroke{2, false, false}},
      {"us", '!', Stroke{2, true, false}},
      {"us", ' ', Stroke{57, false, false}},
      {"us", 0xff0d, Stroke{28, false, false}},       // Return
      {"us", 0xffe1, Stroke{42, false, false}},       // Shift_L
      {"us", 0xffe4, Stroke{97, false, false}},       // Control_R
      {"us", 0x1008ff14, Stroke{164, false, false}},  // XF86AudioPlay
      {"us", 0xf6, std::nullopt},                     // ö: not on the US layout
      {"de", 'z', Stroke{21, false, false}},          // the German layout swaps y and z
      {"de", 0xf6, Stroke{39, false, false}},         // ö
      {"de", 0xd6, Stroke{39, true, false}},          // Ö
      {"de", '@', Stroke{16, false, true}},           // AltGr+q
      {"de", 0x20ac, Stroke{18, false, true}},        // € on AltGr+e
      {"de", 0x6f7, std::nullopt},                    // Cyrillic Ж
  };
  for (const auto& c : cases) {
    const std::optional<Keys> keys = Keys::fromNames(c.layout, "");
    ASSERT_TRUE(keys) << c.layout;
    EXPECT_EQ(keys->find(c.keysym), c.want) << c.layout << " " << std::hex << c.keysym;
  }
}

TEST(XkbKeys, TheModifierKeysAreFound) {
  const std::optional<Keys> us = Keys::fromNames("us", "");
  const std::optional<Keys> de = Keys::fromNames("de", "");
  ASSERT_TRUE(us && de);
  EXPECT_EQ(us->shiftKey(), 42u);
  EXPECT_EQ(de->shiftKey(), 42u);
  EXPECT_EQ(de->level3Key(), 100u);  // right Alt is AltGr there
}

TEST(XkbKeys, AKeymapThatDoesNotCompileGivesNothing) {
  EXPECT_FALSE(Keys::fromText("xkb_keymap { not a keymap"));
  EXPECT_FALSE(Keys::fromText(""));
}

}  // namespace
