/*
 * Translates the phone's modifier bits, key names and characters into platform modifiers and
 * keysyms. The key lookups each use a constant hash built on first use and give nullopt for an
 * unknown entry, which the injector takes as nothing to press. Matching is exact, so case matters.
 * For characters, keyLike covers those that act as keys, while charKey names the key and Shift
 * state needed for a shortcut.
 */
#include "desktop/key_tables.h"

#include <QHash>

namespace KeyTables {

namespace ks = platform::keysym;

Modifiers modifiers(int64_t phoneBits) {
  struct Bit {
    int64_t bit;
    Modifiers mod;
  };
  static constexpr Bit bits[] = {
      {kPhoneControl, Modifiers::Control},
      {kPhoneShift, Modifiers::Shift},
      {kPhoneOption, Modifiers::Alt},
      {kPhoneCommand, Modifiers::RightControl},
  };
  Modifiers out{};
  // Bits add up and unknown ones are dropped: 10 (Shift 2 and Command 8) gives Shift with
  // RightControl, and 16 gives no modifier. Command maps to RightControl, not to the Control that
  // the phone's own Control bit gives.
  for (const auto& b : bits)
    if (phoneBits & b.bit) out |= b.mod;
  return out;
}

std::optional<Keysym> namedKey(const QString& name) {
  // Some keys have two names, such as "esc" and "escape". "backspace" and "fdel" are different
  // keys, and the "kp" names give keypad keysyms rather than the main row's digits.
  static const QHash<QString, Keysym> table = {
      {"tab", ks::Tab},
      {"enter", ks::Return},
      {"return", ks::Return},
      {"backspace", ks::BackSpace},
      {"space", ks::space},
      {"esc", ks::Escape},
      {"escape", ks::Escape},
      {"grave", ks::grave},
      {"fdel", ks::Delete},
      {"left", ks::Left},
      {"right", ks::Right},
      {"down", ks::Down},
      {"up", ks::Up},
      {"home", ks::Home},
      {"end", ks::End},
      {"f1", ks::F1},
      {"f2", ks::F2},
      {"f3", ks::F3},
      {"f4", ks::F4},
      {"f5", ks::F5},
      {"f6", ks::F6},
      {"f7", ks::F7},
      {"f8", ks::F8},
      {"f9", ks::F9},
      {"f10", ks::F10},
      {"f11", ks::F11},
      {"f12", ks::F12},
      {"kp0", ks::KP_0},
      {"kp1", ks::KP_1},
      {"kp2", ks::KP_2},
      {"kp3", ks::KP_3},
      {"kp4", ks::KP_4},
      {"kp5", ks::KP_5},
      {"kp6", ks::KP_6},
      {"kp7", ks::KP_7},
      {"kp8", ks::KP_8},
      {"kp9", ks::KP_9},
      {"kpdot", ks::KP_Decimal},
      {"kpmul", ks::KP_Multiply},
      {"kpplus", ks::KP_Add},
      {"kpdiv", ks::KP_Divide},
      {"kpenter", ks::KP_Enter},
      {"kpminus", ks::KP_Subtract},
  };
  // Looked up with constFind so that a missing name can be told apart from a stored value and adds
  // no entry.
  auto it = table.constFind(name);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

std::optional<Keysym> consumerKey(const QString& usage) {
  static const QHash<QString, Keysym> table = {
      {"playpause", ks::XF86AudioPlay},      {"next", ks::XF86AudioNext},
      {"prev", ks::XF86AudioPrev},           {"mute", ks::XF86AudioMute},
      {"volup", ks::XF86AudioRaiseVolume},   {"voldown", ks::XF86AudioLowerVolume},
      {"brightup", ks::XF86MonBrightnessUp}, {"brightdown", ks::XF86MonBrightnessDown},
      {"ffwd", ks::XF86AudioForward},        {"rewind", ks::XF86AudioRewind},
  };
  auto it = table.constFind(usage);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

std::optional<Keysym> keyLike(const QString& character) {
  // "\r\n" needs its own entry because the injector cuts text by grapheme, which keeps the pair
  // together as one string.
  static const QHash<QString, Keysym> table = {
      {QStringLiteral("\n"), ks::Return},
      {QStringLiteral("\r"), ks::Return},
      {QStringLiteral("\r\n"), ks::Return},
      {QStringLiteral("\t"), ks::Tab},
  };
  auto it = table.constFind(character);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

std::optional<CharKey> charKey(const QString& character) {
  // The lambda fills the table once, during the static's initialization; later calls only read it.
  static const QHash<QString, CharKey> table = [] {
    QHash<QString, CharKey> t;
    // Letters and the unshifted symbols are their own keysym; the shifted ones are on these keys.
    for (char c = 'a'; c <= 'z'; ++c) {
      t.insert(QString(QChar(c)), CharKey{Keysym(c), false});
      // The capital is found by its offset, yet the stored key is the lowercase letter: "D" gives
      // the d key with Shift.
      t.insert(QString(QChar(c - 'a' + 'A')), CharKey{Keysym(c), true});
    }
    // Each pair is a key's plain character and its shifted one on a US layout.
    const char pairs[][2] = {
        {'1', '!'}, {'2', '@'},  {'3', '#'}, {'4', '$'},  {'5', '%'}, {'6', '^'}, {'7', '&'},
        {'8', '*'}, {'9', '('},  {'0', ')'}, {'`', '~'},  {'-', '_'}, {'=', '+'}, {'[', '{'},
        {']', '}'}, {'\\', '|'}, {';', ':'}, {'\'', '"'}, {',', '<'}, {'.', '>'}, {'/', '?'},
    };
    for (const auto& p : pairs) {
      t.insert(QString(QChar(p[0])), CharKey{Keysym(p[0]), false});
      // The key is p[0] in both entries, so "?" gives the slash key with Shift set.
      t.insert(QString(QChar(p[1])), CharKey{Keysym(p[0]), true});
    }
    t.insert(QStringLiteral(" "), CharKey{ks::space, false});
    return t;
  }();
  auto it = table.constFind(character);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

}  // namespace KeyTables
