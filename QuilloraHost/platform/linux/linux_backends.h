#pragma once
// The Linux backends, for the desktop factory (linux_desktop.cpp, the one place that picks X11, the portal or
// wlroots) and for the tests of each backend against the real desktop. Everything else gets its backends from
// a platform::Desktop.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop.h"

namespace platform {

namespace portal {
class RemoteDesktop;
class ScreenCast;
}  // namespace portal
namespace wlr {
class Connection;
class VirtualInput;
}  // namespace wlr
namespace wayland {
class CursorState;
class Mapping;
class SeatDevice;
using SeatDeviceMaker = std::function<std::unique_ptr<SeatDevice>(portal::RemoteDesktop& session, int eisFd)>;
}  // namespace wayland

// Why this is a Wayland session ("XDG_SESSION_TYPE is wayland", "WAYLAND_DISPLAY is set"), or empty when it
// is not one.
QString waylandSessionReason();
// The compositor an XDG_CURRENT_DESKTOP value names (a colon-separated list, any case).
Compositor compositorNamed(const QByteArray& currentDesktop);
// Its name in the log.
QString compositorName(Compositor compositor);

// makeLinuxDesktop, also handing out the portal session the desktop owns (null on an X11 desktop), for the
// tests and benchmarks that drive that session themselves.
std::unique_ptr<Desktop> makeLinuxDesktop(std::shared_ptr<portal::RemoteDesktop>& session);

// ---- an X11 desktop
// XTest with its own display connection, opened on first use on the thread that uses it.
std::unique_ptr<EventSink> makeX11EventSink();
// MIT-SHM grabs of the root window.
std::unique_ptr<ScreenGrabber> makeX11ScreenGrabber();
// RandR monitors and the pointer; thread-safe, each thread that asks has its own X connection.
std::unique_ptr<DisplaySource> makeX11DisplaySource();
// Calls onChange on the main queue after each change of the RandR configuration, while the object lives.
std::unique_ptr<DisplayWatch> watchX11Displays(std::function<void()> onChange);
std::unique_ptr<Permissions> makeX11Permissions();
// The probe child's bits (1 trusted, 2 may post events, 4 may capture the screen) on the X server of $DISPLAY.
int x11ProbeStatus();

// ---- a Wayland desktop through the desktop portal; session: the desktop's portal session, cast: its screen
// cast, xwayland: the X11 display source of Xwayland, mapping: the desktop's coordinate mapping (which knows
// the compositor). Each backend holds what it is given by reference.
// Keys and pointer through the portal's remote-desktop session (main thread only).
// makeDevice: see seat_device.h (tests give one of their own).
std::unique_ptr<EventSink> makeWaylandEventSink(portal::RemoteDesktop& session, DisplaySource& xwayland,
                                                wayland::CursorState* cursor,
                                                std::shared_ptr<const wayland::Mapping> mapping,
                                                wayland::SeatDeviceMaker makeDevice = nullptr);
// One device held for the sink's life (the wlroots virtual devices), with no session; moves to a point go to
// the device's moveTo with the global point alone.
std::unique_ptr<EventSink> makeWaylandEventSink(std::unique_ptr<wayland::SeatDevice> device, DisplaySource& displays,
                                                std::shared_ptr<const wayland::Mapping> mapping);
// Xwayland's monitors with the scale of each shared monitor; the pointer from the screen streams' cursor.
std::unique_ptr<DisplaySource> makePortalDisplaySource(const portal::ScreenCast& cast,
                                                       std::shared_ptr<DisplaySource> xwayland,
                                                       std::shared_ptr<wayland::CursorState> cursor,
                                                       std::shared_ptr<const wayland::Mapping> mapping);
// A small stream of its own that keeps the cursor metadata coming (see displays.h).
std::unique_ptr<PointerWatch> watchWaylandPointer(const portal::ScreenCast& cast, ScreenGrabber& pipewire,
                                                  DisplaySource& xwayland, wayland::CursorState& cursor,
                                                  const wayland::Mapping& mapping);
// Input and the screen as the session grants them; asking for either starts the session.
std::unique_ptr<Permissions> makePortalPermissions(portal::RemoteDesktop& session);

// ---- a wlroots desktop: the compositor's own virtual devices and screen copies (wlr_virtual_input.h,
// wlr_screen_grabber.h); nothing is asked of the user.
// Which of the globals these need the compositor of that connection does not offer.
QStringList wlrMissingGlobals(const wlr::Connection& connection);
// Where the devices' pointer went and the outputs' places, copied by the main thread for the other threads.
class WlrPlaces;
std::shared_ptr<WlrPlaces> makeWlrPlaces(std::shared_ptr<wlr::VirtualInput> input);
// Calls onChange on the main thread after each change of Xwayland's monitors or of the outputs' places (either
// may come first), while the object lives.
std::unique_ptr<DisplayWatch> watchWlrDisplays(std::shared_ptr<WlrPlaces> places, std::function<void()> onChange);
std::unique_ptr<wayland::SeatDevice> makeWlrSeatDevice(std::shared_ptr<wlr::VirtualInput> input,
                                                       std::shared_ptr<WlrPlaces> places);
// Xwayland's monitors with each output's scale; the pointer where the host's virtual pointer put it. Any
// thread.
std::unique_ptr<DisplaySource> makeWlrDisplaySource(std::shared_ptr<const WlrPlaces> places,
                                                    std::shared_ptr<DisplaySource> xwayland);
// Granted while the devices are there and the screen can be copied.
std::unique_ptr<Permissions> makeWlrPermissions(std::shared_ptr<wlr::VirtualInput> input,
                                                std::shared_ptr<ScreenGrabber> grabber);

// ---- either
// The desktop's clipboard through Qt (the host stays an X11 client on Wayland too).
std::unique_ptr<Clipboard> makeQtClipboard();
// The focused element through AT-SPI. On a Wayland desktop an application's own Wayland windows report
// no caret in screen coordinates. The process has one AT-SPI connection, made at the first query of any.
std::unique_ptr<CaretSource> makeAtspiCaretSource(DesktopKind kind);
// What the desktop plays: the sound server's default sink monitor (PulseAudio, or PipeWire's pulse server).
std::unique_ptr<AudioSource> makePulseAudioSource();
// Other applications' windows and controls through AT-SPI.
std::unique_ptr<AccessibilityTree> makeAtspiTree();
// Opens the README's permissions section with the desktop's opener.
void openPermissionsReadme();
// The Avahi-backed advertiser. When no daemon is reachable it logs that once and keeps waiting for one.
std::unique_ptr<Advertiser> makeAdvertiser();
// The summary of the interfaces as they are now.
NetworkSummary currentNetworkSummary();
// The netlink-backed watch; `label` names its thread.
std::unique_ptr<NetworkWatch> makeNetworkWatch(const QString& label);
// The BlueZ central on the system bus. Without BlueZ or an adapter it reports State::unsupported.
std::unique_ptr<BluetoothCentral> makeBluezCentral(BluetoothCentral::Delegate& delegate);
// logind's Session.Lock, then the screensaver's Lock.
std::unique_ptr<ScreenLock> makeScreenLock();
// logind's idle inhibitor and org.freedesktop.ScreenSaver.Inhibit.
std::unique_ptr<KeepAwake> makeKeepAwake();
// logind's Lock and Unlock signals for this process's session and the screensaver's ActiveChanged. Without
// a session bus or logind the watch reports what the remaining source reports.
std::unique_ptr<ScreenLockWatch> watchScreenLock(std::function<void(bool locked)> onChange);
// Through the Avahi daemon. Without a daemon nothing is reported.
std::unique_ptr<ServiceBrowser> makeServiceBrowser(const QStringList& types, ServiceBrowser::Results onResults);
// A StatusNotifier host on the session bus or an XEmbed tray on the X screen.
std::unique_ptr<TrayWatch> watchTray(std::function<void(bool available)> changed);

// Blocks until the process's shared session-bus connection is made (or has failed). Any thread but the
// main one; safe to call more than once. See Desktop::Backends::connectSessionBus.
void connectSessionBus();
// The sound server's default sink volume, kept up to date by a watcher thread of its own.
std::unique_ptr<VolumeReader> makeVolumeReader();
std::optional<CpuTicks> readCpuTicks();  // /proc/stat
std::optional<MemoryInfo> readMemory();  // /proc/meminfo
// The MPRIS players on the session bus. Blocking D-Bus calls (bounded timeouts).
NowPlayingAnswer queryNowPlaying();
// procfs, the sound server and MPRIS.
std::unique_ptr<SystemStats> makeSystemStats();

// ---- applications through their desktop entries
struct DesktopEntry {
  QString id;        // file name without ".desktop"
  QString name;      // Name=
  QStringList argv;  // Exec= split into arguments, field codes removed
};
// Splits a desktop entry's Exec value into arguments (quoting and escapes as desktop entries define
// them) and drops field codes (%f, %U, ...); "%%" becomes "%". nullopt for a malformed value.
std::optional<QStringList> splitExec(const QString& exec);
// Finds the entry for an application name: a desktop file id or a Name= that matches without regard to
// case, in $XDG_DATA_HOME/applications and then each of $XDG_DATA_DIRS. Hidden entries are skipped.
std::optional<DesktopEntry> findDesktopEntry(const QString& appName);
// See AppLauncher::launch.
LaunchResult launchApplication(const QString& appName);
std::unique_ptr<AppLauncher> makeAppLauncher();

}  // namespace platform
