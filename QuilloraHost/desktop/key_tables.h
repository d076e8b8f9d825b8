#pragma once
// What the phone's keys mean on this desktop: its named keys, consumer usages, characters and modifier
// bits in the input layer's terms (keysyms and modifier sets). The one place that knows the phone's names.
#include <QString>
#include <cstdint>
#include <optional>

#include "platform/event_sink.h"

namespace KeyTables {

using platform::Keysym;
using platform::Modifiers;

// Keys the injector presses of its own accord.
constexpr Keysym kBackspace = platform::keysym::BackSpace;
constexpr Keysym kZoomIn = platform::keysym::equal;
constexpr Keysym kZoomOut = platform::keysym::minus;

// The phone's modifier bits (part of its messages).
constexpr int64_t kPhoneControl = 1;
constexpr int64_t kPhoneShift = 2;
constexpr int64_t kPhoneOption = 4;
constexpr int64_t kPhoneCommand = 8;

// The modifiers of a combination of the phone's bits; other bits mean nothing. The phone's Command is
// Control here (its own Control key, Control_R, so that the phone's Control and Command are held and let
// go independently) and its Option is Alt.
Modifiers modifiers(int64_t phoneBits);

// A named key of the phone ("tab", "left", "f5", "kpenter", ...), by exact name.
std::optional<Keysym> namedKey(const QString& name);

// The media key of a consumer usage ("playpause", "volup", ...), by exact name.
std::optional<Keysym> consumerKey(const QString& usage);

// The key that types a key-like character (line feed, carriage return, CR LF as one character, tab),
// compared as a whole user-perceived character: such characters act as keys in every application.
std::optional<Keysym> keyLike(const QString& character);

// The key of a character on the US layout, and whether it needs Shift (95 characters: letters, digits,
// the symbols of their shifted keys, and the space), for shortcuts such as Command+"!".
struct CharKey {
  Keysym key = 0;
  bool shift = false;
  bool operator==(const CharKey&) const = default;
};
std::optional<CharKey> charKey(const QString& character);

}  // namespace KeyTables
