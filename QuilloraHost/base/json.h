#pragma once
// JSON in the form the phone link uses: compact, UTF-8, one object per line.
#include <QByteArray>
#include <QJsonObject>
#include <optional>

namespace base {

QByteArray toCompactJson(const QJsonObject& obj);
// Parses bytes that must hold exactly one JSON object; nullopt for anything else.
std::optional<QJsonObject> parseObject(QByteArrayView bytes);

// Makes external text (player metadata, window titles) valid UTF-8: invalid sequences become U+FFFD.
QString sanitizeUtf8(QByteArrayView bytes);

}  // namespace base
