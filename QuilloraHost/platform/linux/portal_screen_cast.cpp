/*
 * Turns the portal's stream list into CastStream records and keeps it, with the session's path,
 * behind one mutex. set() replaces both together and streams() returns a copy, so a reader holds
 * no reference into a list that may change. openPipeWireRemote() copies the path under the lock
 * but makes its blocking call after releasing it, so a slow portal does not hold up set() or the
 * other readers.
 */
#include "platform/linux/portal_screen_cast.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

#include <fcntl.h>

namespace platform::portal {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");

// A struct of two ints ("position", "size") in a stream's properties.
bool readPair(const QVariant& v, int& a, int& b) {
  // On false, a and b are left as they were, so a property that is absent keeps the 0 of
  // CastStream's defaults.
  if (!v.canConvert<QDBusArgument>()) return false;
  const QDBusArgument arg = v.value<QDBusArgument>();
  if (arg.currentType() != QDBusArgument::StructureType) return false;
  arg.beginStructure();
  arg >> a >> b;
  arg.endStructure();
  return true;
}

}  // namespace

std::vector<CastStream> parseStreams(const QVariant& streams) {
  std::vector<CastStream> out;
  if (!streams.canConvert<QDBusArgument>()) return out;
  const QDBusArgument arg = streams.value<QDBusArgument>();
  // The loop below extracts fixed types, so the signature is checked before anything is read; any
  // other shape gives an empty list.
  if (arg.currentType() != QDBusArgument::ArrayType || arg.currentSignature() != QLatin1String("a(ua{sv})")) return out;
  arg.beginArray();
  while (!arg.atEnd()) {
    CastStream s;
    QVariantMap props;
    arg.beginStructure();
    arg >> s.nodeId >> props;
    arg.endStructure();
    readPair(props.value(QStringLiteral("position")), s.x, s.y);
    readPair(props.value(QStringLiteral("size")), s.width, s.height);
    s.mappingId = props.value(QStringLiteral("mapping_id")).toString();
    // One negative side voids the whole size: 1920 by -1 becomes 0 by 0, the same as a size that
    // was not given.
    if (s.width < 0 || s.height < 0) s.width = s.height = 0;
    out.push_back(s);
  }
  arg.endArray();
  return out;
}

ScreenCast::ScreenCast(QDBusConnection bus) : bus_(std::move(bus)) {}

void ScreenCast::set(const QString& session, std::vector<CastStream> streams) {
  std::lock_guard lock(mu_);
  streams_ = std::move(streams);
  // An empty list clears the path too, whatever session was passed, so a path is not kept without
  // streams.
  session_ = streams_.empty() ? QString() : session;
}

bool ScreenCast::inEffect() const {
  std::lock_guard lock(mu_);
  return !streams_.empty();
}

std::vector<CastStream> ScreenCast::streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

int ScreenCast::openPipeWireRemote(QString* error) const {
  QString session;
  {
    std::lock_guard lock(mu_);
    if (!streams_.empty()) session = session_;
  }
  if (session.isEmpty()) {
    if (error) *error = QStringLiteral("the desktop shares no screen");
    return -1;
  }
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
  m.setArguments({QVariant::fromValue(QDBusObjectPath(session)), QVariantMap()});
  const QDBusReply<QDBusUnixFileDescriptor> reply = bus_.call(m, QDBus::Block, 10000);
  if (!reply.isValid()) {
    if (error) *error = QStringLiteral("OpenPipeWireRemote: ") + reply.error().message();
    return -1;
  }
  // The descriptor object closes its own copy.
  const int fd = reply.value().isValid() ? ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
  // The fd is -1 both when the reply held no valid descriptor and when duplicating it failed.
  if (fd < 0 && error) *error = QStringLiteral("the portal gave no PipeWire connection");
  return fd;
}

}  // namespace platform::portal
