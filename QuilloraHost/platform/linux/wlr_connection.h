#pragma once
// The host's one connection to a wlroots compositor, as the compositor's own tools keep one: the registry, the
// globals the virtual devices and the screen copy use, bound once, and the outputs (wlr_outputs.h). Made once
// for the host's life and shared by the devices and the screen streams.
//
// The main thread reads it through the main loop (watch()) and dispatches its default queue, where the registry
// and the outputs are: the devices live there. A screen stream reads it on its own thread for its own event
// queue (libwayland's prepare/read protocol lets each thread read for its queue); what such a read brings for
// the main thread is handed on with poke(). What other threads need of the outputs is copied (places()) after
// each read on the main thread.
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct wl_display;
struct wl_output;
struct wl_registry;
struct wl_seat;
struct wl_shm;
struct zwlr_screencopy_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
class QSocketNotifier;

namespace platform::wlr {

class Outputs;

class Connection {
 public:
  // Connects to the compositor (WAYLAND_DISPLAY when `display` is empty), binds the globals and learns the
  // outputs (two round trips). Null, with *error saying why, when there is no connection.
  static std::shared_ptr<Connection> open(const QString& display, QString* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Main thread: from now on the main loop reads the connection. Until then nothing reads it but the streams.
  void watch();

  wl_display* display() const { return display_; }
  // The interfaces of every global the compositor offered at the start.
  const QStringList& offered() const { return offered_; }
  // Bound at the start, null when not offered; they stay for the connection's life. Requests on them may be
  // made from any thread; objects made from them send their events to the main thread's queue.
  wl_seat* seat() const { return seat_; }
  zwp_virtual_keyboard_manager_v1* keyboardManager() const { return keyboardManager_; }
  zwlr_virtual_pointer_manager_v1* pointerManager() const { return pointerManager_; }
  zwlr_screencopy_manager_v1* screencopy() const { return screencopy_; }
  wl_shm* shm() const { return shm_; }

  // Any thread: false once the compositor connection is gone.
  bool connected() const;

  // Main thread.
  Outputs& outputs() { return *outputs_; }
  // Sends what waits; false when the connection is lost.
  bool flush();
  // f runs after each read on the main thread that changed the outputs, until forgotten.
  int listenOutputs(std::function<void()> f);
  void forgetOutputs(int id);

  // Any thread: each output as the main thread last read it (gone ones included, flagged).
  struct Place {
    uint32_t name = 0;
    wl_output* output = nullptr;  // lives as long as the connection
    QString connector;
    QRect logical;
    QSize pixels;
    bool gone = false;
  };
  std::vector<Place> places() const;
  // Any thread: the output whose logical rectangle is `rect`, or else the one it overlaps most.
  std::optional<Place> placeFor(const QRect& rect) const;
  // Any thread: f runs (on the main thread, briefly, under a lock: it must only wake its owner) after each
  // read that changed the places or lost the connection, until forgotten.
  int watchPlaces(std::function<void()> f);
  void forgetPlaces(int id);
  // Any thread: a thread that read events for the main thread's queue has the main loop dispatch them.
  void poke();

 public:  // for the registry's listener
  static void onGlobalForListener(void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version);
  static void onGlobalRemoveForListener(void* data, wl_registry* r, uint32_t name);

 private:
  Connection() = default;
  bool start(const QString& name, QString* error);
  void read();
  void dispatched();
  void lost();

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  std::unique_ptr<Outputs> outputs_;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboardManager_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointerManager_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  wl_shm* shm_ = nullptr;
  QStringList offered_;
  std::unique_ptr<QSocketNotifier> notifier_, pokeNotifier_;
  int poke_ = -1;
  bool broken_ = false;  // main thread
  std::vector<std::pair<int, std::function<void()>>> listeners_;
  int lastListener_ = 0;

  mutable std::mutex mu_;
  std::vector<Place> places_;                                    // under mu_
  bool lost_ = false;                                            // under mu_
  std::vector<std::pair<int, std::function<void()>>> watchers_;  // under mu_
  int lastWatcher_ = 0;                                          // under mu_
};

}  // namespace platform::wlr
