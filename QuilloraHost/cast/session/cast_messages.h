#pragma once
// The cast messages the phone receives whose shape does not depend on a running session's state: a start
// refused, a running cast's error, the sidecar's signalling, the receiver list and a reachability answer.
// The session's own reports ("cast.status", "cast.ready", "cast.state") are built by CastSession from its
// state.
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace CastMessages {

// A cast that could not start, to the phone that asked (request `rid`).
QJsonObject startError(const QString& rid, const QString& code, const QString& msg);
// A start refused because another cast runs: names the running cast when it is known.
QJsonObject busy(const QString& rid, const std::optional<QString>& sid, const std::optional<QString>& target);
// An error of the running cast `sid`.
QJsonObject sessionError(const QString& sid, const QString& code, const QString& msg);
// The running cast ended.
QJsonObject stopped(const QString& sid, const QString& reason, const QString& target);
// The sidecar's WebRTC signalling, relayed to the cast's owner.
QJsonObject signal(const QString& sid, const QString& token, const QString& kind, const QJsonObject& data);
QJsonObject targets(const QJsonArray& items);
QJsonObject reachResult(const QString& rid, bool ok);

}  // namespace CastMessages
