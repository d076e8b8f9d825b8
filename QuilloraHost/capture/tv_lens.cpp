/*
 * Converts between follow modes and their names by position in one table, so kNames must keep the
 * order and count of TVFollow.
 */
#include "capture/tv_lens.h"

#include <array>

namespace capture {

namespace {
constexpr std::array<const char*, 6> kNames = {"auto", "cursor", "caret", "full", "manual", "off"};
}

QString followName(TVFollow f) { return QString::fromLatin1(kNames[static_cast<size_t>(f)]); }

std::optional<TVFollow> followFromName(const QString& name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (name == QLatin1String(kNames[i])) return static_cast<TVFollow>(i);
  return std::nullopt;
}

}  // namespace capture
