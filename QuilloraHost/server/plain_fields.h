#pragma once
// Reading the handshake's plaintext lines, which come before any session seals them and from anyone on the
// network: a field counts only when it has the expected JSON type.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace plain {

inline QString stringOr(const QJsonObject& o, const char* key, const QString& fallback) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : fallback;
}

struct ChannelHello {
  QString tag, nonce, epk;
};
// A hello's channel fields, none unless all three are there.
inline std::optional<ChannelHello> channelFields(const QJsonObject& o) {
  if (!o.contains(QLatin1String("ql"))) return std::nullopt;
  const QJsonValue tag = o.value(QLatin1String("tag")), n = o.value(QLatin1String("n")),
                   epk = o.value(QLatin1String("epk"));
  if (!tag.isString() || !n.isString() || !epk.isString()) return std::nullopt;
  return ChannelHello{tag.toString(), n.toString(), epk.toString()};
}

inline std::optional<QString> typeOf(const std::optional<QJsonObject>& o) {
  if (!o) return std::nullopt;
  const QJsonValue t = o->value(QLatin1String("t"));
  if (!t.isString()) return std::nullopt;
  return t.toString();
}

}  // namespace plain
