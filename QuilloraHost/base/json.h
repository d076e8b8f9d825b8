#pragma once
// JSON in the form the phone link uses: compact, UTF-8, one object per line.
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <cstdint>
#include <optional>

namespace base {

QByteArray toCompactJson(const QJsonObject& obj);
// Parses bytes that must hold exactly one JSON object; nullopt for anything else.
std::optional<QJsonObject> parseObject(QByteArrayView bytes);

// A JSON number that is a whole value in the int64 range, exactly (a boolean counts as 1 or 0); nullopt for
// anything else. Large integers that Qt keeps as integers stay exact.
std::optional<int64_t> exactInteger(const QJsonValue& v);

// Makes external text (player metadata, window titles) valid UTF-8: invalid sequences become U+FFFD.
QString sanitizeUtf8(QByteArrayView bytes);

}  // namespace base
