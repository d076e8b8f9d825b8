#pragma once
// The fixed key tables of the input injector, in virtual key codes of the US ANSI layout.
#include <QString>
#include <cstdint>
#include <optional>

namespace KeyTables {

// Key codes used by the injector itself.
constexpr uint16_t kBackspace = 51;
constexpr uint16_t kReturn = 36;
constexpr uint16_t kTab = 48;
constexpr uint16_t kEquals = 24;
constexpr uint16_t kMinus = 27;

// A named key of the phone ("tab", "left", "f5", "kpenter", ...), by exact name.
std::optional<uint16_t> namedKey(const QString& name);

// A media key number for a consumer usage name ("playpause", "volup", ...), by exact name.
std::optional<int32_t> consumerKey(const QString& usage);

// The key that types a character on the US ANSI layout, and whether it needs Shift (95 characters:
// letters, digits, the symbols of their shifted keys, and the space).
struct CharKey {
  uint16_t code = 0;
  bool shift = false;
  bool operator==(const CharKey&) const = default;
};
std::optional<CharKey> charKey(const QString& character);

}  // namespace KeyTables
