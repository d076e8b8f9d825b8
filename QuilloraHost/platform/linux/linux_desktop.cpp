// The one place that decides what kind of desktop this is (X11, Wayland served through the desktop portal,
// or a wlroots compositor's own protocols) and, on Wayland, which compositor runs it, and makes the backends
// that kind implies.
#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <future>
#include <memory>
#include <optional>

#include "base/scheduler.h"
#include "base/serial_queue.h"
#include "platform/desktop.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/pipewire_screen_grabber.h"
#include "platform/linux/portal_remote_desktop.h"
#include "platform/linux/portal_request.h"
#include "platform/linux/seat_device.h"
#include "platform/linux/wayland_coordinates.h"
#include "platform/linux/wlr_connection.h"
#include "platform/linux/wlr_data_control_clipboard.h"
#include "platform/linux/wlr_screen_grabber.h"
#include "platform/linux/wlr_virtual_input.h"
#include "protocol/host_log.h"

namespace platform {

QString waylandSessionReason() {
  if (qgetenv("XDG_SESSION_TYPE") == "wayland") return QStringLiteral("XDG_SESSION_TYPE is wayland");
  if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return QStringLiteral("WAYLAND_DISPLAY is set");
  return {};
}

Compositor compositorNamed(const QByteArray& currentDesktop) {
  const QByteArray d = currentDesktop.toUpper();
  if (d.contains("KDE")) return Compositor::Kde;
  if (d.contains("GNOME")) return Compositor::Gnome;
  if (d.contains("SWAY") || d.contains("WLROOTS")) return Compositor::Wlroots;
  return Compositor::Other;
}

QString compositorName(Compositor compositor) {
  switch (compositor) {
    case Compositor::Gnome: return QStringLiteral("GNOME");
    case Compositor::Kde: return QStringLiteral("KDE");
    case Compositor::Wlroots: return QStringLiteral("wlroots");
    case Compositor::Other: break;
  }
  return QStringLiteral("another compositor");
}

void chooseGuiPlatform() {
  if (waylandSessionReason().isEmpty() || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return;
  // Without Xwayland there is nothing to be an X client of; Qt then picks what it can.
  if (qEnvironmentVariableIsEmpty("DISPLAY")) return;
  qputenv("QT_QPA_PLATFORM", "xcb");
}

int probeStatus() {
  // A fresh process has no portal session: on Wayland it can say nothing about input or the screen (XTest
  // and MIT-SHM work on Xwayland, and reach only its windows).
  if (!waylandSessionReason().isEmpty()) return 0;
  return x11ProbeStatus();
}

namespace {

void addCommonBackends(Desktop::Backends& b) {
  b.clipboard = makeQtClipboard();
  b.caret = makeAtspiCaretSource(b.kind);
  b.sound = makePulseAudioSource();
  b.accessibility = makeAtspiTree();
  b.advertise = makeAdvertiser;
  b.watchNetwork = makeNetworkWatch;
  b.bluetooth = makeBluezCentral;
  b.screenLock = makeScreenLock();
  b.keepAwake = makeKeepAwake;
  b.watchScreenLock = watchScreenLock;
  b.browseServices = makeServiceBrowser;
  b.apps = makeAppLauncher();
  b.watchTray = watchTray;
  b.stats = makeSystemStats;
  b.connectSessionBus = [] { connectSessionBus(); };
}

Desktop::Backends x11Backends() {
  HostLog::write(QStringLiteral("input: X11 session — keys and pointer go through XTest"));
  Desktop::Backends b;
  b.kind = DesktopKind::X11;
  b.input = makeX11EventSink();
  b.grabber = makeX11ScreenGrabber();
  b.displays = makeX11DisplaySource();
  b.watchDisplays = watchX11Displays;
  b.grants = makeX11Permissions();
  return b;
}

// Xwayland shows only its own windows and sees the pointer only over them: the screen, the pointer and
// input go through the desktop's one portal session, the displays are Xwayland's with the desktop's scale.
Desktop::Backends portalBackends(const QString& why, Compositor compositor,
                                 const std::shared_ptr<portal::RemoteDesktop>& session) {
  HostLog::write(QStringLiteral("input: Wayland session (") + why + QStringLiteral(", ") + compositorName(compositor) +
                 QStringLiteral(") — keys and pointer go through the desktop portal"));
  Desktop::Backends b;
  b.kind = DesktopKind::Portal;
  b.compositor = compositor;
  const portal::ScreenCast& cast = session->screenCast();
  const std::shared_ptr<DisplaySource> xwayland = makeX11DisplaySource();
  const auto cursor = std::make_shared<wayland::CursorState>();
  const auto mapping = std::make_shared<wayland::Mapping>(compositor);
  const std::shared_ptr<ScreenGrabber> pipewire = makePipeWireScreenGrabber(cast, *xwayland, cursor, mapping);
  b.input = makeWaylandEventSink(*session, *xwayland, cursor.get(), mapping);
  b.grabber = pipewire;
  b.displays = makePortalDisplaySource(cast, xwayland, cursor, mapping);
  b.watchDisplays = watchX11Displays;
  b.watchPointer = [session, pipewire, xwayland, cursor, mapping] {
    return watchWaylandPointer(session->screenCast(), *pipewire, *xwayland, *cursor, *mapping);
  };
  b.grants = makePortalPermissions(*session);
  b.sharedByBackends = {session, xwayland, cursor, mapping};
  return b;
}

// Whether the session's desktop portal exports a RemoteDesktop interface (it exports only those it has a
// backend for). A portal that cannot be reached has none.
bool portalOffersRemoteDesktop() {
  QDBusMessage m = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
  const QDBusReply<QString> reply = portal::RemoteDesktop::bus().call(m, QDBus::Block, 5000);
  return reply.isValid() &&
         reply.value().contains(QStringLiteral("<interface name=\"org.freedesktop.portal.RemoteDesktop\""));
}

// A portal backend for another desktop (GNOME's, KDE's) installed beside a wlroots compositor exports
// RemoteDesktop and then fails, since the compositor it drives is not there. Making a session asks the user
// nothing, so one is made and closed again to find out, within a bound for a portal that hangs. Nothing when
// the session was made, else why not.
//
// The call and its answer live wholly on a queue of their own, which the main thread waits for: the main
// thread's events (a quit signal among them) are left for the main loop.
std::optional<QString> portalSessionFailure() {
  constexpr double kWaitSeconds = 3;
  // A connection of its own: the host's portal connection registers the host's id with its first call.
  const QString name = QStringLiteral("quillora-portal-probe");
  const QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
  const QString token = QStringLiteral("quillora_probe");
  // Where the portal puts the session (it names it as it names the Request); the answer names it too.
  QString session = portal::requestPath(bus.baseService(), token);
  session.replace(QStringLiteral("/desktop/request/"), QStringLiteral("/desktop/session/"));
  std::promise<std::optional<QString>> outcome;
  base::SerialQueue queue("quillora.portal-probe", base::SerialQueue::Runs::onOwnEventLoop);
  // On the queue from here on.
  std::unique_ptr<portal::Request> request;
  base::Timer bound;
  bool decided = false;
  const auto decide = [&](std::optional<QString> failure) {
    if (decided) return;
    decided = true;
    bound.cancel();
    request->drop();
    // After the callback that decided, which the Request is still running. Whatever came of the call, a
    // session made late included, is closed; a portal also ends the sessions of a connection that goes.
    queue.async([&, failure = std::move(failure)] {
      request.reset();
      bus.call(
          QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), session,
                                         QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")),
          QDBus::Block, 1000);
      outcome.set_value(failure);
    });
  };
  queue.async([&] {
    request = std::make_unique<portal::Request>(bus);
    request->call(
        QStringLiteral("org.freedesktop.portal.RemoteDesktop"), QStringLiteral("CreateSession"), {},
        {{QStringLiteral("session_handle_token"), token}},
        [&](uint code, const QVariantMap& results) {
          const QString handle = results.value(QStringLiteral("session_handle")).toString();
          if (code != 0)
            return decide(QStringLiteral("CreateSession answered %1, %2")
                              .arg(code)
                              .arg(code == 1 ? QStringLiteral("cancelled") : QStringLiteral("failed")));
          if (handle.isEmpty()) return decide(QStringLiteral("CreateSession gave no session"));
          session = handle;
          decide(std::nullopt);
        },
        [&](const QDBusError& error) {
          decide(QStringLiteral("CreateSession: ") + (error.message().isEmpty() ? error.name() : error.message()));
        });
    bound = queue.after(base::seconds(kWaitSeconds),
                        [&] { decide(QStringLiteral("no answer to CreateSession within %1 s").arg(kWaitSeconds)); });
  });
  std::optional<QString> failure = outcome.get_future().get();
  queue.finish([] {});
  QDBusConnection::disconnectFromBus(name);
  return failure;
}

// The compositor's own virtual keyboard and pointer and its screen copies: nothing is asked of the user, and
// no program is told where the pointer is.
std::optional<Desktop::Backends> wlrootsBackends(const QString& why, Compositor compositor) {
  QString error;
  // The one connection of the devices and the screen copy, for the host's life.
  std::shared_ptr<wlr::Connection> connection = wlr::Connection::open(QString(), &error);
  if (!connection) return std::nullopt;
  const QStringList missing = wlrMissingGlobals(*connection);
  if (!missing.isEmpty()) {
    if (missing.size() < 3)
      HostLog::write(QStringLiteral("input: the compositor does not offer ") + missing.join(QStringLiteral(", ")) +
                     QStringLiteral(" to this program, so its own virtual devices and screen copy are not used"));
    return std::nullopt;
  }
  QString portalSays = QStringLiteral("its portal no remote desktop");
  if (portalOffersRemoteDesktop()) {
    const std::optional<QString> failure = portalSessionFailure();
    if (!failure) {
      HostLog::write(QStringLiteral(
          "input: the desktop portal made a remote-desktop session (closed again at once), so it is used rather "
          "than the compositor's virtual devices"));
      return std::nullopt;
    }
    portalSays = QStringLiteral("its desktop portal offers remote desktop but could not make its session (") +
                 *failure + QStringLiteral(")");
  }
  std::shared_ptr<wlr::VirtualInput> input = wlr::VirtualInput::connect(wlr::KeymapNames{}, &error, connection);
  if (!input) {
    HostLog::write(QStringLiteral("input: the compositor's virtual devices could not be made (") + error +
                   QStringLiteral(")"));
    return std::nullopt;
  }
  HostLog::write(QStringLiteral("input: Wayland session (") + why + QStringLiteral(", ") + compositorName(compositor) +
                 QStringLiteral(") — the compositor offers virtual keyboard and pointer, and ") + portalSays +
                 QStringLiteral(": keys and pointer go through the wlroots virtual devices"));
  HostLog::write(QStringLiteral(
      "wlroots: this compositor tells no program where the pointer is — the lens follows, points and hands off "
      "from where the host's own pointer went; the desktop's own mouse moves are not seen"));
  Desktop::Backends b;
  b.kind = DesktopKind::Wlroots;
  b.compositor = compositor;
  const std::shared_ptr<DisplaySource> xwayland = makeX11DisplaySource();
  const auto mapping = std::make_shared<wayland::Mapping>(compositor);
  const std::shared_ptr<WlrPlaces> places = makeWlrPlaces(input);
  const std::shared_ptr<DisplaySource> displays = makeWlrDisplaySource(places, xwayland);
  const std::shared_ptr<ScreenGrabber> grabber = makeWlrScreenGrabber(connection);
  b.input = makeWaylandEventSink(makeWlrSeatDevice(input, places), *displays, mapping);
  b.grabber = grabber;
  b.displays = displays;
  b.watchDisplays = [places](std::function<void()> onChange) { return watchWlrDisplays(places, std::move(onChange)); };
  b.grants = makeWlrPermissions(input, grabber);
  b.sharedByBackends = {input, xwayland, mapping, displays, places};
  return b;
}

// A client of the core protocol reads or sets the clipboard only while one of its windows has the focus, and
// a wlroots compositor's Xwayland passes the clipboard between X and Wayland only while one of its windows has
// it; its data control asks for neither. So on a wlroots compositor that offers it, the clipboard goes through
// it, with Xwayland or without.
void chooseWlrootsClipboard(Desktop::Backends& b) {
  if (b.kind != DesktopKind::Wlroots && b.compositor != Compositor::Wlroots) return;
  QString error;
  std::unique_ptr<Clipboard> dataControl = wlr::connectDataControlClipboard(&error);
  const QString how = dataControl ? QStringLiteral(
                                        "the clipboard goes through the compositor's data control, so "
                                        "it works whichever window has the focus")
                                  : QStringLiteral("the clipboard works only while one of them has the focus (") +
                                        error + QStringLiteral(")");
  if (dataControl) b.clipboard = std::move(dataControl);
  if (qEnvironmentVariableIsEmpty("DISPLAY"))
    HostLog::write(QStringLiteral("wlroots: no Xwayland (DISPLAY is not set) — the host's windows are Wayland "
                                  "windows, which the compositor places itself, and ") +
                   how);
  else HostLog::write(QStringLiteral("clipboard: the host's windows are Xwayland's, and ") + how);
}

}  // namespace

std::unique_ptr<Desktop> makeLinuxDesktop(std::shared_ptr<portal::RemoteDesktop>& session) {
  const QString why = waylandSessionReason();
  if (!why.isEmpty()) {
    const Compositor compositor = compositorNamed(qgetenv("XDG_CURRENT_DESKTOP"));
    if (std::optional<Desktop::Backends> b = wlrootsBackends(why, compositor)) {
      session = nullptr;
      addCommonBackends(*b);
      chooseWlrootsClipboard(*b);
      return std::make_unique<Desktop>(std::move(*b));
    }
  }
  // The screen cast is the desktop's, which the remote-desktop session fills when it starts.
  session =
      why.isEmpty()
          ? nullptr
          : std::make_shared<portal::RemoteDesktop>(std::make_shared<portal::ScreenCast>(portal::RemoteDesktop::bus()));
  Desktop::Backends b =
      why.isEmpty() ? x11Backends() : portalBackends(why, compositorNamed(qgetenv("XDG_CURRENT_DESKTOP")), session);
  addCommonBackends(b);
  if (!why.isEmpty()) chooseWlrootsClipboard(b);
  return std::make_unique<Desktop>(std::move(b));
}

std::unique_ptr<Desktop> makeLinuxDesktop() {
  std::shared_ptr<portal::RemoteDesktop> session;
  return makeLinuxDesktop(session);
}

}  // namespace platform
