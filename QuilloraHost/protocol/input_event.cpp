#include "protocol/input_event.h"

// Decoding lives with the message table (protocol/message_table.cpp); this file keeps what the cases share.

namespace {

int hexDigit(char16_t c) {
  // Full-width forms (U+FF10.., U+FF21.., U+FF41..) count as the same digits.
  if (c >= 0xFF10 && c <= 0xFF5A) c = static_cast<char16_t>(c - 0xFF10 + u'0');
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

std::optional<QByteArray> bytesFromHex(QStringView hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  QByteArray out;
  out.resize(hex.size() / 2);
  for (qsizetype i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i].unicode());
    const int lo = hexDigit(hex[i + 1].unicode());
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}
