#pragma once
// The screen-cast side of a started portal session (org.freedesktop.portal.ScreenCast): the PipeWire streams
// the session shares, where each lies on the desktop, and the connection to read them. The remote-desktop
// session (portal_remote_desktop.h) sets the list at Start and clears it when the session ends; capture
// threads read it and open their PipeWire connections meanwhile, so every method is thread-safe.
#include <QDBusConnection>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform::portal {

// A screen-cast stream of a started session: its PipeWire node and where it lies on the desktop (global
// pixels; the portal may give no position or size, which stay 0).
struct CastStream {
  uint32_t nodeId = 0;
  int x = 0, y = 0, width = 0, height = 0;
  // Names the EIS absolute pointer's region that shows this stream (RemoteDesktop 2); empty when not given.
  QString mappingId{};
  bool operator==(const CastStream&) const = default;
};

// Start's "streams" result (a(ua{sv})); entries that are not streams are skipped.
std::vector<CastStream> parseStreams(const QVariant& streams);

class ScreenCast {
 public:
  // bus: the connection the session talks to the portal on (OpenPipeWireRemote must name a session of it).
  explicit ScreenCast(QDBusConnection bus);
  ScreenCast(const ScreenCast&) = delete;
  ScreenCast& operator=(const ScreenCast&) = delete;

  // The streams the session (its object path) shares; none ends the sharing.
  void set(const QString& session, std::vector<CastStream> streams);
  // Whether the session shares a stream, and which.
  bool inEffect() const;
  std::vector<CastStream> streams() const;
  // A new PipeWire connection to the session's streams: its fd (the caller owns it), or -1 and *error. Waits
  // for the portal's reply (it answers at once, no dialog), so not for the GUI thread.
  int openPipeWireRemote(QString* error) const;

 private:
  const QDBusConnection bus_;
  mutable std::mutex mu_;
  std::vector<CastStream> streams_;  // under mu_
  QString session_;                  // under mu_: the session that shares them
};

}  // namespace platform::portal
