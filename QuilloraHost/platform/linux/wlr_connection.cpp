/*
 * Connects to a Wayland compositor, binds the globals the devices and screen copies need, and
 * keeps a copy of the outputs that other threads can read. Opening runs two round trips, after
 * which watch() hooks the socket and an eventfd into the Qt loop. Either one leads to read(),
 * which dispatches the default queue and then has dispatched() compare the outputs with the last
 * copy and tell listeners and watchers of a change. Main-thread state is used without a lock,
 * while the places, the watchers and the lost flag are under mu_. A failure at any step of reading
 * or flushing ends in lost(), after which neither does anything more.
 */
#include "platform/linux/wlr_connection.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <wayland-client.h>

#include "platform/linux/wlr_outputs.h"
#include "protocol/host_log.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace platform::wlr {

namespace {

constexpr wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
      Connection::onGlobalForListener(data, r, name, iface, version);
    },
    [](void* data, wl_registry* r, uint32_t name) { Connection::onGlobalRemoveForListener(data, r, name); }};

}  // namespace

std::shared_ptr<Connection> Connection::open(const QString& display, QString* error) {
  // The constructor is private, so make_shared cannot be used here. When start() fails, dropping c
  // lets the destructor release whatever had been set up.
  std::shared_ptr<Connection> c(new Connection());
  if (!c->start(display, error)) return nullptr;
  return c;
}

// The notifiers go before the eventfd and the socket they watch are closed. Every proxy must be
// destroyed before the disconnect frees the display, and the flush sends the destroy requests
// still waiting. Without a display nothing else was made, hence the early return.
Connection::~Connection() {
  notifier_.reset();
  pokeNotifier_.reset();
  if (poke_ >= 0) ::close(poke_);
  if (!display_) return;
  outputs_.reset();
  if (screencopy_) zwlr_screencopy_manager_v1_destroy(screencopy_);
  if (pointerManager_) zwlr_virtual_pointer_manager_v1_destroy(pointerManager_);
  if (keyboardManager_) zwp_virtual_keyboard_manager_v1_destroy(keyboardManager_);
  if (shm_) wl_shm_destroy(shm_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_flush(display_);
  wl_display_disconnect(display_);
}

bool Connection::start(const QString& name, QString* error) {
  const auto fail = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  const QByteArray n = name.toUtf8();
  display_ = wl_display_connect(n.isEmpty() ? nullptr : n.constData());
  if (!display_) return fail(QStringLiteral("cannot connect to the Wayland compositor"));
  // Must exist before the first round trip, since the registry callbacks hand it each global.
  outputs_ = std::make_unique<Outputs>();
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  if (wl_display_roundtrip(display_) < 0) return fail(QStringLiteral("the Wayland connection failed"));
  // The first round trip brought the globals; the second brings the answers to what is asked about
  // the outputs here.
  outputs_->describe();
  if (wl_display_roundtrip(display_) < 0) return fail(QStringLiteral("the Wayland connection failed"));
  dispatched();
  return true;
}

// Runs for each global announced, at the start or later. Outputs take theirs first; of the others
// the first of each kind is bound and later ones are left alone. The version is the lower of the
// offered and the one used here, as binding above the offer is a protocol error: a pointer manager
// offered at 3 is bound at 2, one offered at 1 stays at 1.
void Connection::onGlobalForListener(void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
  auto* c = static_cast<Connection*>(data);
  if (!c->offered_.contains(QLatin1String(iface))) c->offered_.append(QString::fromUtf8(iface));
  if (c->outputs_->global(r, name, iface, version)) return;
  const auto is = [iface](const wl_interface& i) { return std::strcmp(iface, i.name) == 0; };
  if (is(wl_seat_interface) && !c->seat_) {
    c->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
  } else if (is(wl_shm_interface) && !c->shm_) {
    c->shm_ = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
  } else if (is(zwp_virtual_keyboard_manager_v1_interface) && !c->keyboardManager_) {
    c->keyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (is(zwlr_virtual_pointer_manager_v1_interface) && !c->pointerManager_) {
    c->pointerManager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, std::min(version, 2u)));
  } else if (is(zwlr_screencopy_manager_v1_interface) && !c->screencopy_) {
    c->screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(r, name, &zwlr_screencopy_manager_v1_interface, std::min(version, 3u)));
  }
}

void Connection::onGlobalRemoveForListener(void* data, wl_registry*, uint32_t name) {
  static_cast<Connection*>(data)->outputs_->globalRemove(name);
}

void Connection::watch() {
  if (notifier_ || broken_) return;
  notifier_ = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { read(); });
  poke_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (poke_ >= 0) {
    // Reading the eventfd sets its counter back to zero, so several pokes before the loop gets
    // here cost one wake-up.
    pokeNotifier_ = std::make_unique<QSocketNotifier>(poke_, QSocketNotifier::Read);
    QObject::connect(pokeNotifier_.get(), &QSocketNotifier::activated, pokeNotifier_.get(), [this] {
      uint64_t v;
      (void)!::read(poke_, &v, sizeof v);
      read();
    });
  }
  read();  // what came before the main loop watched
}

bool Connection::connected() const {
  std::lock_guard lk(mu_);
  return !lost_;
}

bool Connection::flush() {
  if (broken_) return false;
  // EAGAIN means the socket is full, not broken: the requests stay in libwayland's buffer for a
  // later flush.
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
    lost();
    return false;
  }
  return true;
}

void Connection::poke() {
  if (poke_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(poke_, &one, sizeof one);
}

void Connection::read() {
  if (broken_) return;
  // Another thread may have read what woke the main loop: the socket is read only when it has something, so
  // the main thread never waits on a stream's thread for data that is not coming.
  while (wl_display_prepare_read(display_) != 0) {
    // Preparing a read fails while the default queue still holds events, so they are dispatched
    // until it is empty.
    if (wl_display_dispatch_pending(display_) < 0) return lost();
  }
  flush();
  pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
  if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(display_) < 0) return lost();
  } else {
    // A prepared read must end in a read or a cancel, or another thread reading the same display
    // would wait for this one.
    wl_display_cancel_read(display_);
  }
  if (wl_display_dispatch_pending(display_) < 0) return lost();
  outputs_->describe();
  flush();
  dispatched();
}

void Connection::dispatched() {
  std::vector<Place> now;
  for (const auto& o : outputs_->list())
    if (o->done || o->gone) now.push_back({o->name, o->output, o->connector, o->logical, o->mode, o->gone});
  {
    std::lock_guard lk(mu_);
    if (now.size() == places_.size() &&
        std::equal(now.begin(), now.end(), places_.begin(), [](const Place& a, const Place& b) {
          return a.name == b.name && a.logical == b.logical && a.pixels == b.pixels && a.gone == b.gone &&
                 a.connector == b.connector;
        }))
      return;
    places_ = std::move(now);
    // Called with mu_ held, so a watcher that calls places() or forgetPlaces() would deadlock.
    for (const auto& w : watchers_) w.second();
  }
  // Runs after mu_ is released, so a listener may call places(). The loop goes over a copy, which
  // lets a listener add or forget entries.
  for (const auto& l : std::vector(listeners_)) l.second();
}

int Connection::listenOutputs(std::function<void()> f) {
  listeners_.emplace_back(++lastListener_, std::move(f));
  return lastListener_;
}

void Connection::forgetOutputs(int id) {
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void Connection::lost() {
  if (broken_) return;
  // Set first, so that a second failure returns at once. It is the main thread's own flag; lost_
  // below tells the other threads through connected().
  broken_ = true;
  notifier_.reset();
  pokeNotifier_.reset();
  HostLog::write(QStringLiteral("wlroots: the connection to the Wayland compositor was lost"));
  std::lock_guard lk(mu_);
  lost_ = true;
  for (const auto& w : watchers_) w.second();
}

std::vector<Connection::Place> Connection::places() const {
  std::lock_guard lk(mu_);
  return places_;
}

// An exact match wins at once; otherwise the largest overlap does, the earlier output on a tie,
// and none when nothing overlaps. With outputs 1920x1080 at 0,0 and 1280x1024 at 1920,0, a rect of
// 848x480 at 1800,0 covers 120x480 = 57600 of the first and 728x480 = 349440 of the second, so the
// second is returned.
std::optional<Connection::Place> Connection::placeFor(const QRect& rect) const {
  std::lock_guard lk(mu_);
  const Place* best = nullptr;
  long long bestArea = 0;
  for (const auto& p : places_) {
    if (p.gone || p.logical.isEmpty()) continue;
    if (p.logical == rect) return p;
    const QRect i = p.logical.intersected(rect);
    const long long area = i.isEmpty() ? 0 : (long long)i.width() * i.height();
    if (area > bestArea) {
      bestArea = area;
      best = &p;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

int Connection::watchPlaces(std::function<void()> f) {
  std::lock_guard lk(mu_);
  watchers_.emplace_back(++lastWatcher_, std::move(f));
  return lastWatcher_;
}

// Watchers run under the same lock, so once this returns f is not running and will not run again.
void Connection::forgetPlaces(int id) {
  std::lock_guard lk(mu_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

}  // namespace platform::wlr
