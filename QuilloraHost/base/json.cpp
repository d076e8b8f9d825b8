#include "base/json.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

namespace base {

QByteArray toCompactJson(const QJsonObject& obj) { return QJsonDocument(obj).toJson(QJsonDocument::Compact); }

std::optional<QJsonObject> parseObject(QByteArrayView bytes) {
  QJsonParseError err{};
  auto doc = QJsonDocument::fromJson(QByteArray::fromRawData(bytes.data(), bytes.size()), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

QString sanitizeUtf8(QByteArrayView bytes) {
  QStringDecoder dec(QStringDecoder::Utf8);  // replaces invalid sequences with U+FFFD
  return dec(bytes);
}

}  // namespace base
