#pragma once
// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks), decoded strictly: any character outside
// the alphabet (whitespace included), a length that is not a multiple of 4, misplaced padding or non-zero
// bits under the padding make the whole text invalid.
#include <QByteArray>
#include <QByteArrayView>
#include <optional>

namespace base {

QByteArray base64Encode(QByteArrayView bytes);
std::optional<QByteArray> base64DecodeStrict(QByteArrayView text);

}  // namespace base
