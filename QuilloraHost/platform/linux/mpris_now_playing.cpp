// Now playing from MPRIS media players on the session bus.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QVariantMap>

#include "platform/system_stats.h"
#include "platform/linux/linux_backends.h"

namespace platform {
namespace {

// Bounds each blocking property read. queryNowPlaying reads players one after another, so three
// that never answer hold the calling thread for about 1.5 s.
constexpr int kTimeoutMs = 500;
const QString kPlayerIface = QStringLiteral("org.mpris.MediaPlayer2.Player");

// Gives nothing on an error reply, a timeout or a reply without arguments, so the caller can skip
// a player that vanished after the names were listed.
std::optional<QVariant> getProperty(QDBusConnection& bus, const QString& service, const QString& name) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(service, QStringLiteral("/org/mpris/MediaPlayer2"),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call << kPlayerIface << name;
  const QDBusMessage reply = bus.call(call, QDBus::Block, kTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  // Properties.Get wraps its value in a D-Bus variant; without this unwrapping callers would see
  // the wrapper instead of the string or map.
  return reply.arguments().first().value<QDBusVariant>().variant();
}

// Accepts a still-marshalled array, a lone string or a ready list. A missing key arrives as an
// invalid QVariant and gives an empty list.
QStringList toStringList(const QVariant& v) {
  if (v.canConvert<QDBusArgument>()) return qdbus_cast<QStringList>(v.value<QDBusArgument>());
  if (v.metaType().id() == QMetaType::QString) return {v.toString()};
  return v.toStringList();
}

}  // namespace

NowPlayingAnswer queryNowPlaying() {
  NowPlayingAnswer answer;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return answer;
  const QDBusReply<QStringList> names = bus.interface()->registeredServiceNames();
  if (!names.isValid()) return answer;
  // From here on an empty answer means that nothing usable is playing or paused, not that the bus
  // failed.
  answer.reachable = true;

  QString chosen;
  for (const QString& name : names.value()) {
    if (!name.startsWith(QStringLiteral("org.mpris.MediaPlayer2."))) continue;
    const auto status = getProperty(bus, name, QStringLiteral("PlaybackStatus"));
    if (!status) continue;
    const QString s = status->toString();
    if (s == QStringLiteral("Playing")) {
      chosen = name;
      break;
    }
    // The first paused player is only a fallback, and the search goes on: paused A, stopped B,
    // playing C gives C; without C it gives A.
    if (s == QStringLiteral("Paused") && chosen.isEmpty()) chosen = name;
  }
  if (chosen.isEmpty()) return answer;

  const auto meta = getProperty(bus, chosen, QStringLiteral("Metadata"));
  // A map inside a variant arrives still marshalled, so it has to be a QDBusArgument before it can
  // be cast.
  if (!meta || !meta->canConvert<QDBusArgument>()) return answer;
  const QVariantMap m = qdbus_cast<QVariantMap>(meta->value<QDBusArgument>());
  const QVariant title = m.value(QStringLiteral("xesam:title"));
  if (title.metaType().id() == QMetaType::QString) answer.title = title.toString();
  answer.artist = toStringList(m.value(QStringLiteral("xesam:artist"))).join(QStringLiteral(", "));
  return answer;
}

}  // namespace platform
