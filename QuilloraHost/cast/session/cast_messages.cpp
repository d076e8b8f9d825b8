/*
 * Builds the cast messages as plain JSON objects, with "t" naming the message type. Replies to a
 * request carry its "rid", while messages about a running session carry its "sid". The functions
 * keep no state and send nothing themselves.
 */
#include "cast/session/cast_messages.h"

namespace CastMessages {

QJsonObject startError(const QString& rid, const QString& code, const QString& msg) {
  return QJsonObject{{"t", "cast.err"}, {"rid", rid}, {"code", code}, {"msg", msg}};
}

// A start error with extras: it can hold both "rid" and "sid", and an unknown session or target is
// left out rather than sent as null.
QJsonObject busy(const QString& rid, const std::optional<QString>& sid, const std::optional<QString>& target) {
  QJsonObject m =
      startError(rid, QStringLiteral("busy"), QStringLiteral("This computer's screen is already being cast."));
  if (sid) m.insert(QStringLiteral("sid"), *sid);
  if (target) m.insert(QStringLiteral("target"), *target);
  return m;
}

// Shares "cast.err" with startError(), but has no "rid", which tells the two apart.
QJsonObject sessionError(const QString& sid, const QString& code, const QString& msg) {
  return QJsonObject{{"t", "cast.err"}, {"sid", sid}, {"code", code}, {"msg", msg}};
}

QJsonObject stopped(const QString& sid, const QString& reason, const QString& target) {
  return QJsonObject{{"t", "cast.status"}, {"sid", sid}, {"state", "stopped"}, {"reason", reason}, {"target", target}};
}

QJsonObject signal(const QString& sid, const QString& token, const QString& kind, const QJsonObject& data) {
  return QJsonObject{{"t", "cast.sig"}, {"sid", sid}, {"token", token}, {"kind", kind}, {"data", data}};
}

QJsonObject targets(const QJsonArray& items) { return QJsonObject{{"t", "cast.targets"}, {"items", items}}; }

QJsonObject reachResult(const QString& rid, bool ok) {
  return QJsonObject{{"t", "cast.reach.res"}, {"rid", rid}, {"ok", ok}};
}

}  // namespace CastMessages
