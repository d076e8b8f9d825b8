/*
 * Wraps Qt's JSON and UTF-8 handling, turning parse failures and inexact numbers into nullopt.
 */
#include "base/json.h"

#include <QCborValue>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>
#include <cmath>

namespace base {

QByteArray toCompactJson(const QJsonObject& obj) { return QJsonDocument(obj).toJson(QJsonDocument::Compact); }

std::optional<QJsonObject> parseObject(QByteArrayView bytes) {
  QJsonParseError err{};
  // Wraps the caller's bytes without copying; they need to last only for the parse.
  auto doc = QJsonDocument::fromJson(QByteArray::fromRawData(bytes.data(), bytes.size()), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

std::optional<int64_t> exactInteger(const QJsonValue& v) {
  if (v.isBool()) return v.toBool() ? 1 : 0;
  if (!v.isDouble()) return std::nullopt;
  // The CBOR form tells whether Qt holds an integer. Read as a double, 9007199254740993 would
  // become 9007199254740992. Numbers held as doubles go on to the range check: 1000.0 passes, 1.5
  // does not.
  const QCborValue c = QCborValue::fromJsonValue(v);
  if (c.isInteger()) return c.toInteger();
  const double d = c.toDouble();
  // Every double in [-2^63, 2^63) is exactly representable as int64; the comparison also rejects NaN.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}

QString sanitizeUtf8(QByteArrayView bytes) {
  QStringDecoder dec(QStringDecoder::Utf8);  // replaces invalid sequences with U+FFFD
  return dec(bytes);
}

}  // namespace base
