#include "platform/linux/wlr_data_control_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <QByteArray>
#include <QList>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/descriptor_watch.h"
#include "protocol/host_log.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform::wlr {

namespace {

// How long a transfer may stall before it is given up: a selection's owner that never writes (or a reader
// that never reads) must not hold the main thread, nor the connection's thread, for longer.
constexpr int kStallMs = 1000;
// A selection larger than this is cut here (the clipboard's users refuse far smaller ones).
constexpr qsizetype kMostRead = 32 * 1024 * 1024;

constexpr char kUriList[] = "text/uri-list";
constexpr char kGnomeFiles[] = "x-special/gnome-copied-files";
// The text types in the order a reader prefers them; the host offers all of them.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads until end of file, a stall of kStallMs or kMostRead bytes; nullopt on an error or a stall.
std::optional<QByteArray> readAll(int fd) {
  QByteArray out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kStallMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, qsizetype(n));
    if (out.size() >= kMostRead) return out.left(kMostRead);
  }
}

// Writes all of data, unless the reader stalls for kStallMs or goes.
void writeAll(int fd, const QByteArray& data) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  qsizetype at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.constData() + at, size_t(data.size() - at));
    if (n > 0) {
      at += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kStallMs) <= 0 || (p.revents & (POLLERR | POLLHUP))) return;
  }
}

class DataControlClipboard final : public Clipboard {
 public:
  ~DataControlClipboard() override {
    watch_.reset();  // no more events from here on
    if (!display_) return;
    for (wl_callback* sync : syncs_) wl_callback_destroy(sync);
    if (syncQueue_) wl_event_queue_destroy(syncQueue_);
    for (auto& [offer, types] : offers_) zwlr_data_control_offer_v1_destroy(offer);
    for (auto& [source, data] : sources_) zwlr_data_control_source_v1_destroy(source);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }

  bool start(const QString& name, QString* error) {
    const QByteArray n = name.toUtf8();
    display_ = wl_display_connect(n.isEmpty() ? nullptr : n.constData());
    if (!display_) return fail(error, QStringLiteral("cannot connect to the Wayland compositor"));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    if (wl_display_roundtrip(display_) < 0) return fail(error, QStringLiteral("the Wayland connection failed"));
    if (!seat_) return fail(error, QStringLiteral("the compositor offers no seat"));
    if (!manager_) return fail(error, QStringLiteral("the compositor does not offer zwlr_data_control_manager_v1"));
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &kDeviceListener, this);
    // The first selection comes at once.
    if (wl_display_roundtrip(display_) < 0) return fail(error, QStringLiteral("the Wayland connection failed"));
    syncQueue_ = wl_display_create_queue(display_);
    if (!syncQueue_) return fail(error, QStringLiteral("the Wayland connection failed"));
    watch_ = std::make_unique<DescriptorWatch>("quillora.wlclip", [this](DescriptorWatch& w) { run(w); });
    return true;
  }

  std::optional<QString> text() override {
    catchUp();
    for (bool again = true;; again = false) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mu_);
        // The host's own selection is answered from here, also before the compositor has echoed it back.
        if (own_) return ownText();
        seen = selections_;
      }
      // One read, of the type the selection offers first in the order: a stalled owner is waited for once.
      const char* const* type =
          std::find_if(std::begin(kTextTypes), std::end(kTextTypes), [&](const char* t) { return offers(t); });
      if (type == std::end(kTextTypes)) return std::nullopt;
      const std::optional<QByteArray> data = receive(*type);
      // An owner that went with a selection replaced meanwhile closes the read at once: that is no text.
      if (again && data && data->isEmpty() && catchUp() && replacedSince(seen)) continue;
      return data ? std::optional(QString::fromUtf8(*data)) : std::nullopt;
    }
  }

  void setText(const QString& t) override {
    const QByteArray utf8 = t.toUtf8();
    std::map<std::string, QByteArray> data;
    for (const char* type : kTextTypes) data[type] = utf8;
    offer(std::move(data));
  }

  void setFiles(const QList<QUrl>& files) override {
    QByteArray list, gnome = "copy";
    for (const QUrl& u : files) {
      list += u.toEncoded() + "\r\n";
      gnome += '\n' + u.toEncoded();
    }
    offer({{kUriList, list}, {kGnomeFiles, gnome}});
  }

  std::optional<QUrl> firstFileUrl() override {
    catchUp();
    std::optional<QByteArray> list;
    {
      std::lock_guard lock(mu_);
      if (own_) {
        if (!own_->count(kUriList)) return std::nullopt;
        list = own_->at(kUriList);
      }
    }
    if (!list) list = receive(kUriList);
    if (!list) return std::nullopt;
    for (QByteArray line : list->split('\n')) {
      line = line.trimmed();
      if (line.isEmpty() || line.startsWith('#')) continue;
      const QUrl url = QUrl::fromEncoded(line);
      if (url.isLocalFile()) return url;
    }
    return std::nullopt;
  }

 private:
  using Data = std::map<std::string, QByteArray>;

  static bool fail(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
  }

  // Under mu_, while the host holds the selection: its text, none for its files.
  std::optional<QString> ownText() const {
    for (const char* type : kTextTypes)
      if (auto it = own_->find(type); it != own_->end()) return QString::fromUtf8(it->second);
    return std::nullopt;
  }

  // Waits, at most kStallMs, until the connection's thread has handled every event the compositor sent
  // before now: a selection another program set just before the ask is the one read, not the one it
  // replaced (whose owner may have gone). False when the wait was given up or the connection is lost.
  bool catchUp() {
    std::unique_lock lock(mu_);
    if (broken_) return false;
    // The callback comes on a queue of its own that the connection's thread dispatches under mu_, so its
    // listener is in place before its event can be dispatched.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
    if (!wrapper) return false;
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), syncQueue_);
    wl_callback* sync = wl_display_sync(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    if (!sync) return false;
    wl_callback_add_listener(sync, &kSyncListener, this);
    syncs_.insert(sync);
    const std::uint64_t mine = ++syncsSent_;
    wl_display_flush(display_);
    return syncDone_.wait_for(lock, std::chrono::milliseconds(kStallMs), [&] {
      return broken_ || syncsDone_ >= mine;
    }) && !broken_;
  }

  bool replacedSince(std::uint64_t seen) {
    std::lock_guard lock(mu_);
    return selections_ != seen;
  }

  bool offers(const char* type) {
    std::lock_guard lock(mu_);
    return offersLocked(type);
  }
  bool offersLocked(const char* type) {
    if (!selection_) return false;
    const auto& types = offers_[selection_];
    return std::find(types.begin(), types.end(), type) != types.end();
  }

  // The current selection as `type`, read from its owner; nullopt when the selection has no such type.
  std::optional<QByteArray> receive(const char* type) {
    int fds[2];
    {
      std::lock_guard lock(mu_);
      if (broken_ || !offersLocked(type)) return std::nullopt;
      if (::pipe2(fds, O_CLOEXEC) < 0) return std::nullopt;
      zwlr_data_control_offer_v1_receive(selection_, type, fds[1]);
      ::close(fds[1]);
      wl_display_flush(display_);
    }
    const Fd in(fds[0]);
    return readAll(in.fd);
  }

  void offer(Data data) {
    std::lock_guard lock(mu_);
    if (broken_ || !device_) return;
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(manager_);
    zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
    for (const auto& [type, bytes] : data) zwlr_data_control_source_v1_offer(source, type.c_str());
    auto shared = std::make_shared<const Data>(std::move(data));
    sources_[source] = shared;
    own_ = shared;
    zwlr_data_control_device_v1_set_selection(device_, source);
    wl_display_flush(display_);
  }

  // The connection's thread.
  void run(DescriptorWatch& w) {
    const int fd = wl_display_get_fd(display_);
    for (;;) {
      while (wl_display_prepare_read(display_) != 0)
        if (wl_display_dispatch_pending(display_) < 0) return lost();
      wl_display_flush(display_);
      if (w.wait(fd) == DescriptorWatch::Woken::stopping) {
        wl_display_cancel_read(display_);
        return;
      }
      if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) return lost();
      // After the events read with them, so a waiter woken by its callback finds those handled.
      int synced;
      {
        std::lock_guard lock(mu_);
        synced = wl_display_dispatch_queue_pending(display_, syncQueue_);
      }
      if (synced < 0) return lost();
    }
  }

  void lost() {
    {
      std::lock_guard lock(mu_);
      broken_ = true;
    }
    syncDone_.notify_all();
    HostLog::write(
        QStringLiteral("clipboard: the connection to the Wayland compositor was lost — the clipboard is off"));
  }

  // --- events, on the connection's thread (the first ones during start()) ---------------------------------

  static void onGlobal(void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* c = static_cast<DataControlClipboard*>(self);
    if (!c->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
      c->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (!c->manager_ && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
      // Version 1: the primary selection is not the clipboard.
      c->manager_ = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  }
  static void onGlobalRemove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

  static void onDataOffer(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* c = static_cast<DataControlClipboard*>(self);
    std::lock_guard lock(c->mu_);
    c->offers_[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, c);
  }
  static void onSelection(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* c = static_cast<DataControlClipboard*>(self);
    std::lock_guard lock(c->mu_);
    // Offers that never became the selection go with the one that was.
    for (auto it = c->offers_.begin(); it != c->offers_.end();) {
      if (it->first == offer) {
        ++it;
        continue;
      }
      zwlr_data_control_offer_v1_destroy(it->first);
      it = c->offers_.erase(it);
    }
    c->selection_ = offer;
    ++c->selections_;
  }
  static void onFinished(void* self, zwlr_data_control_device_v1* device) {
    auto* c = static_cast<DataControlClipboard*>(self);
    {
      std::lock_guard lock(c->mu_);
      zwlr_data_control_device_v1_destroy(device);
      c->device_ = nullptr;
      c->broken_ = true;
    }
    HostLog::write(
        QStringLiteral("clipboard: the compositor ended the clipboard's data control — the clipboard is off"));
  }
  static void onPrimarySelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static constexpr zwlr_data_control_device_v1_listener kDeviceListener{onDataOffer, onSelection, onFinished,
                                                                        onPrimarySelection};

  static void onOfferType(void* self, zwlr_data_control_offer_v1* offer, const char* type) {
    auto* c = static_cast<DataControlClipboard*>(self);
    std::lock_guard lock(c->mu_);
    c->offers_[offer].emplace_back(type);
  }
  static constexpr zwlr_data_control_offer_v1_listener kOfferListener{onOfferType};

  // Dispatched under mu_ (see run()).
  static void onSyncDone(void* self, wl_callback* sync, uint32_t) {
    auto* c = static_cast<DataControlClipboard*>(self);
    c->syncs_.erase(sync);
    wl_callback_destroy(sync);
    ++c->syncsDone_;  // the compositor answers in the order asked
    c->syncDone_.notify_all();
  }
  static constexpr wl_callback_listener kSyncListener{onSyncDone};

  static void onSend(void* self, zwlr_data_control_source_v1* source, const char* type, int32_t fd) {
    auto* c = static_cast<DataControlClipboard*>(self);
    const Fd out(fd);
    std::shared_ptr<const Data> data;
    {
      std::lock_guard lock(c->mu_);
      if (auto it = c->sources_.find(source); it != c->sources_.end()) data = it->second;
    }
    if (!data) return;
    if (auto it = data->find(type); it != data->end()) writeAll(out.fd, it->second);
  }
  static void onCancelled(void* self, zwlr_data_control_source_v1* source) {
    auto* c = static_cast<DataControlClipboard*>(self);
    std::lock_guard lock(c->mu_);
    if (auto it = c->sources_.find(source); it != c->sources_.end()) {
      if (c->own_ == it->second) c->own_ = nullptr;
      c->sources_.erase(it);
    }
    zwlr_data_control_source_v1_destroy(source);
  }
  static constexpr zwlr_data_control_source_v1_listener kSourceListener{onSend, onCancelled};

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;

  std::mutex mu_;
  zwlr_data_control_device_v1* device_ = nullptr;
  // Every offer the compositor introduced and not yet replaced, with its types; one of them the selection.
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
  zwlr_data_control_offer_v1* selection_ = nullptr;
  std::uint64_t selections_ = 0;  // how many selections the compositor has announced
  // The host's sources not yet cancelled, and the one that holds the selection, while it does.
  std::map<zwlr_data_control_source_v1*, std::shared_ptr<const Data>> sources_;
  std::shared_ptr<const Data> own_;
  bool broken_ = false;
  // catchUp()'s round trips: on syncQueue_, those not yet answered, how many were asked and answered.
  wl_event_queue* syncQueue_ = nullptr;
  std::set<wl_callback*> syncs_;
  std::uint64_t syncsSent_ = 0, syncsDone_ = 0;
  std::condition_variable syncDone_;

  std::unique_ptr<DescriptorWatch> watch_;  // last: stopped first
};

}  // namespace

std::unique_ptr<Clipboard> connectDataControlClipboard(QString* error, const QString& display) {
  auto c = std::make_unique<DataControlClipboard>();
  if (!c->start(display, error)) return nullptr;
  return c;
}

}  // namespace platform::wlr
