#pragma once
// The composition root of the host's phone side: it builds the phone link, the host state, the permission
// view, the dispatcher and one handler per message family, and wires them. It holds no session logic of
// its own: what the phone sees is decided by the link (connections, framing, QL1, handshake, probation),
// the dispatcher (the gates) and the handlers (what each message does). Main queue only.
//
// Wiring a controller in (desktop/, capture/, cast/): give it a handler in server/handlers/ that owns it,
// construct the handler here and add it to the handlers the dispatcher routes to (its kinds() names the
// message kinds it takes), and clear what belongs to one connection in the handler's reset().
#include <QString>
#include <memory>

#include "base/weak_handle.h"
#include "desktop/injector.h"
#include "server/dispatcher.h"
#include "server/handlers/audio_handler.h"
#include "server/handlers/cast_handler.h"
#include "server/handlers/clipboard_handler.h"
#include "server/handlers/edge_handler.h"
#include "server/handlers/hello_handler.h"
#include "server/handlers/input_handler.h"
#include "server/handlers/open_app_handler.h"
#include "server/handlers/overlay_handler.h"
#include "server/handlers/permissions_handler.h"
#include "server/handlers/proximity_handler.h"
#include "server/handlers/screen_view_handler.h"
#include "server/handlers/vitals_handler.h"
#include "server/host_state.h"
#include "server/permissions.h"
#include "server/phone_link.h"

namespace platform {
class Desktop;
class NetworkWatch;
}  // namespace platform

class Server {
 public:
  static constexpr quint16 kPhonePort = 50808;

  struct Config {
    quint16 port = kPhonePort;
    // Advertise on the network (tests of the server itself keep this off: nothing may leave the machine).
    bool advertise = true;
    bool watchNetwork = true;
    // The computer's name for the service name, "hi" and pairing; empty: the machine's own.
    QString computerName;
    // The program started with --tcc-probe; empty: this executable.
    QString probeExecutable;
  };

  // The desktop outlives the server.
  explicit Server(platform::Desktop& desktop);
  Server(platform::Desktop& desktop, Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  platform::Desktop& desktop() { return desktop_; }
  HostState& state() { return state_; }
  PhoneLink& link() { return *link_; }
  HostPermissions& permissions() { return *permissions_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  // Every handler the dispatcher routes to.
  const std::vector<MessageHandler*>& handlers() const { return handlers_; }
  CastHandler& cast() { return *cast_; }
  Injector& injector() { return injector_; }
  ProximityMonitor& proximity() { return proximity_->monitor(); }
  // The screen-edge watcher, made on first use.
  EdgeDetector& edge() { return edge_->edge(); }

  const QString& serviceName() const { return serviceName_; }
  // The computer's name as "hi" and the service name use it ("Mac"-style fall-back when the system has none).
  QString computerName() const;
  // Feeds one network summary as the watch would deliver it (main queue).
  void notePathSummary(const QString& summary, bool satisfied);

 private:
  void onSessionOpened(const QString& name, bool tookOver);
  void onLiveChanged(PhoneLink::LiveChange change);
  void startNetworkWatch();

  platform::Desktop& desktop_;
  Config config_;
  QString serviceName_;
  HostState state_;
  Injector injector_;
  std::unique_ptr<PhoneLink> link_;
  std::unique_ptr<HostPermissions> permissions_;
  std::unique_ptr<Dispatcher> dispatcher_;

  std::unique_ptr<HelloHandler> hello_;
  std::unique_ptr<PermissionsHandler> permissionFix_;
  std::unique_ptr<ScreenViewHandler> screenView_;
  std::unique_ptr<InputHandler> input_;
  std::unique_ptr<ClipboardHandler> clipboard_;
  std::unique_ptr<OpenAppHandler> openApp_;
  std::unique_ptr<ProximityHandler> proximity_;
  std::unique_ptr<OverlayHandler> overlay_;
  std::unique_ptr<EdgeHandler> edge_;
  std::unique_ptr<VitalsHandler> vitals_;
  std::unique_ptr<AudioHandler> audio_;
  std::unique_ptr<CastHandler> cast_;
  // Every handler, for what a change of connection ends.
  std::vector<MessageHandler*> handlers_;

  std::unique_ptr<platform::NetworkWatch> pathMonitor_;
  QString lastPathSummary_;
  base::WeakAnchor<Server> anchor_{this};
};
