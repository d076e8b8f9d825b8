/*
 * Encodes through Qt but decodes by hand, so that malformed text is refused instead of skipped
 * over. Each group of four characters becomes 24 bits in acc, then up to three bytes.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value, or -1 outside the alphabet; '=' is also -1.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();
}  // namespace

QByteArray base64Encode(QByteArrayView bytes) { return QByteArray(bytes.data(), bytes.size()).toBase64(); }

std::optional<QByteArray> base64DecodeStrict(QByteArrayView text) {
  const qsizetype n = text.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return QByteArray();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  int pad = 0;
  // n is at least 4 here, so s[n - 2] exists. "Zg==" gives pad 2 and one output byte.
  if (s[n - 1] == '=') pad = (s[n - 2] == '=') ? 2 : 1;

  QByteArray out;
  out.resize(n / 4 * 3 - pad);
  char* o = out.data();
  for (qsizetype i = 0; i < n; i += 4) {
    const bool last = (i + 4 == n);
    const int used = last ? 4 - pad : 4;
    uint32_t acc = 0;
    for (int j = 0; j < 4; ++j) {
      int v;
      if (j < used) {
        v = kTable[s[i + j]];
        if (v < 0) return std::nullopt;  // also catches '=' in the middle
      } else {
        v = 0;  // padding position; already known to be '='
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    // "Zg==" leaves the low 16 bits zero and decodes to "f"; "Zh==" leaves 0x1000 and is refused.
    if (last && pad == 2 && (acc & 0xFFFF)) return std::nullopt;  // stray bits under "=="
    if (last && pad == 1 && (acc & 0xFF)) return std::nullopt;    // stray bits under "="
    *o++ = static_cast<char>(acc >> 16);
    if (used > 2) *o++ = static_cast<char>(acc >> 8);
    if (used > 3) *o++ = static_cast<char>(acc);
  }
  return out;
}

}  // namespace base
