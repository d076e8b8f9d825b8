#include "platform/linux/eis_event_sink.h"

#if !QUILLORA_HAVE_LIBEI

namespace platform::eis {
std::unique_ptr<Input> Input::make() { return nullptr; }
}  // namespace platform::eis

#else

#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

#include <libei.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/linux/portal_remote_desktop.h"
#include "platform/linux/wayland_coordinates.h"
#include "platform/linux/xkb_keys.h"
#include "protocol/host_log.h"

namespace platform::eis {

namespace {

constexpr Keysym kShiftL = 0xffe1;
// How long the connection may take to offer its devices before what waits goes to those it has.
constexpr int kDevicesMs = 2000;
// One wheel click in EIS's discrete scroll.
constexpr int32_t kWheelClick = 120;

std::optional<xkb::Keys> readKeymap(ei_device* dev) {
  ei_keymap* km = ei_device_keyboard_get_keymap(dev);
  if (!km || ei_keymap_get_type(km) != EI_KEYMAP_TYPE_XKB) return std::nullopt;
  const size_t size = ei_keymap_get_size(km);
  const int fd = ei_keymap_get_fd(km);
  if (fd < 0 || size == 0) return std::nullopt;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return std::nullopt;
  // The text ends in a NUL that is part of the size.
  std::string text(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), size));
  ::munmap(p, size);
  return xkb::Keys::fromText(text);
}

class EisInput final : public Input {
 public:
  EisInput() {
    wait_.setSingleShot(true);
    connect();
  }
  ~EisInput() override { close(); }

  void open(int fd) override {
    close();
    ei_ = ei_new_sender(this);
    if (!ei_) {
      ::close(fd);
      return;
    }
    ei_configure_name(ei_, "Quillora Host");
    if (int rc = ei_setup_backend_fd(ei_, fd); rc != 0) {
      HostLog::write(QStringLiteral("input: the EIS connection could not be set up (%1) — input is off").arg(-rc));
      ei_unref(ei_);
      ei_ = nullptr;
      return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(ei_get_fd(ei_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { dispatch(); });
    ready_ = false;
    wait_.setInterval(kDevicesMs);
    wait_.start();
    dispatch();
  }

  void close() override {
    // KWin lets go of a disconnected client's keys but not of its buttons: release what we hold first.
    if (ei_ && ready_) {
      std::vector<Keysym> keys;
      for (const auto& [sym, added] : downs_) keys.push_back(sym);
      for (Keysym sym : keys) sendKey(sym, false);
      if (emulating(buttons_))
        for (uint32_t b : buttonsDown_) {
          ei_device_button_button(buttons_, b, false);
          frame(buttons_);
        }
    }
    buttonsDown_.clear();
    wait_.stop();
    pending_.clear();
    ready_ = warming_ = false;
    notifier_.reset();
    resumed_.clear();
    for (ei_device* d : devices_) ei_device_unref(d);
    devices_.clear();
    keyboard_ = pointer_ = absolute_ = buttons_ = scroll_ = nullptr;
    keys_.reset();
    downs_.clear();
    shiftDown_ = level3Down_ = 0;
    if (ei_) {
      ei_disconnect(ei_);
      ei_unref(ei_);
      ei_ = nullptr;
    }
  }

  bool hasKeysym(Keysym sym) override { return !keys_ || keys_->find(sym).has_value(); }

  void key(Keysym sym, bool down) override {
    run([this, sym, down] { sendKey(sym, down); });
  }

  void motion(double dx, double dy) override {
    run([this, dx, dy] {
      if (!emulating(pointer_)) return;
      ei_device_pointer_motion(pointer_, dx, dy);
      frame(pointer_);
    });
  }

  void moveTo(const wayland::Coordinates& c, uint32_t node, QPointF global) override {
    const wayland::SharedMonitor* mon = c.byNode(node);
    if (!mon || mon->global.isEmpty()) return;
    // Where the point lies on its monitor, 0 to just short of 1 (kept on it).
    const auto frac = [](double v, int from, int size) { return std::clamp((v - from) / size, 0.0, 1.0 - 1e-6); };
    const double fx = frac(global.x(), mon->global.x(), mon->global.width());
    const double fy = frac(global.y(), mon->global.y(), mon->global.height());
    const QString mapping = mon->mappingId;
    run([this, mapping, fx, fy] {
      if (!emulating(absolute_)) return;
      ei_region* r = regionFor(mapping);
      if (!r) {
        if (!regionLogged_) {
          regionLogged_ = true;
          HostLog::write(
              QStringLiteral("input: the EIS pointer has no region for the shared screen, so the pointer "
                             "cannot be moved to a point; skipped"));
        }
        return;
      }
      ei_device_pointer_motion_absolute(absolute_, ei_region_get_x(r) + fx * ei_region_get_width(r),
                                        ei_region_get_y(r) + fy * ei_region_get_height(r));
      frame(absolute_);
    });
  }

  void button(int32_t evdevButton, bool down) override {
    run([this, evdevButton, down] {
      if (!emulating(buttons_)) return;
      ei_device_button_button(buttons_, uint32_t(evdevButton), down);
      frame(buttons_);
      if (down) buttonsDown_.insert(uint32_t(evdevButton));
      else buttonsDown_.erase(uint32_t(evdevButton));
    });
  }

  void scroll(int32_t stepsX, int32_t stepsY) override {
    // Kept inside what 120ths of a click can count.
    const auto clicks = [](int32_t s) {
      return std::clamp(s, INT32_MIN / kWheelClick, INT32_MAX / kWheelClick) * kWheelClick;
    };
    run([this, x = clicks(stepsX), y = clicks(stepsY)] {
      if (!emulating(scroll_)) return;
      ei_device_scroll_discrete(scroll_, x, y);
      frame(scroll_);
    });
  }

  bool takeSkipped() override { return std::exchange(skipped_, false); }

 private:
  void connect() {
    QObject::connect(&wait_, &QTimer::timeout, &wait_, [this] { becomeReady(); });
  }

  // Sends now, or after the devices and the warm-up.
  void run(std::function<void()> f) {
    if (!ei_) return;
    if (ready_) return f();
    pending_.push_back(std::move(f));
  }

  void becomeReady() {
    wait_.stop();
    if (!ready_ && !warming_) {
      // The first events of new devices are lost: a zero move and two Shift taps go first (they do nothing
      // where they arrive), then a pause.
      warming_ = true;
      if (emulating(pointer_)) {
        ei_device_pointer_motion(pointer_, 0, 0);
        frame(pointer_);
      }
      for (int i = 0; i < 2; ++i) {
        sendKey(kShiftL, true);
        sendKey(kShiftL, false);
      }
      wait_.setInterval(portal::RemoteDesktop::kWarmUpMs);
      wait_.start();
      return;
    }
    warming_ = false;
    ready_ = true;
    // Mutter gives the window under the pointer its focus only at a move, and a zero one is none; the desktop's
    // dialog was under it at the warm-up's start. Without this a first click is dropped for want of a window.
    if (emulating(pointer_)) {
      for (double dx : {1.0, -1.0}) {
        ei_device_pointer_motion(pointer_, dx, 0);
        frame(pointer_);
      }
    }
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& f : pending) f();
  }

  bool emulating(ei_device* d) const { return d && std::find(resumed_.begin(), resumed_.end(), d) != resumed_.end(); }

  void frame(ei_device* d) { ei_device_frame(d, ei_now(ei_)); }

  void tap(uint32_t evdev, bool down) {
    ei_device_keyboard_key(keyboard_, evdev, down);
    frame(keyboard_);
  }

  void sendKey(Keysym sym, bool down) {
    if (!emulating(keyboard_) || !keys_) return;
    const std::optional<xkb::Stroke> s = keys_->find(sym);
    if (!s) {
      skipped_ = true;
      return;
    }
    if (down) {
      // The level's modifiers, unless already down; let go again with the key.
      const bool addShift = s->shift && shiftDown_ == 0 && keys_->shiftKey();
      const bool addLevel3 = s->level3 && level3Down_ == 0 && keys_->level3Key();
      if (addShift) tap(*keys_->shiftKey(), true);
      if (addLevel3) tap(*keys_->level3Key(), true);
      tap(s->evdev, true);
      downs_[sym] = {addShift, addLevel3};
      count(s->evdev, +1);
      return;
    }
    const auto it = downs_.find(sym);
    if (it == downs_.end()) return;  // not pressed by us on this connection
    const auto added = it->second;
    downs_.erase(it);
    tap(s->evdev, false);
    count(s->evdev, -1);
    if (added.second) tap(*keys_->level3Key(), false);
    if (added.first) tap(*keys_->shiftKey(), false);
  }

  // Whether Shift or the third level is pressed already, by a modifier key of ours.
  void count(uint32_t evdev, int by) {
    if (keys_->shiftKey() && evdev == *keys_->shiftKey()) shiftDown_ += by;
    if (auto r = keys_->find(0xffe2); r && !r->shift && evdev == r->evdev) shiftDown_ += by;  // Shift_R
    if (keys_->level3Key() && evdev == *keys_->level3Key()) level3Down_ += by;
  }

  ei_region* regionFor(const QString& mapping) {
    std::vector<ei_region*> regions;
    for (size_t i = 0; ei_region* r = ei_device_get_region(absolute_, i); ++i) regions.push_back(r);
    for (ei_region* r : regions) {
      const char* id = ei_region_get_mapping_id(r);
      if (!mapping.isEmpty() && id && mapping == QString::fromUtf8(id)) return r;
    }
    // Without mapping ids there is no telling which region is which, unless there is only one.
    return regions.size() == 1 ? regions.front() : nullptr;
  }

  void dispatch() {
    if (!ei_) return;
    ei_dispatch(ei_);
    while (ei_event* e = ei_get_event(ei_)) {
      handle(e);
      ei_event_unref(e);
      if (!ei_) return;
    }
  }

  void handle(ei_event* e) {
    switch (ei_event_get_type(e)) {
      case EI_EVENT_SEAT_ADDED:
        ei_seat_bind_capabilities(ei_event_get_seat(e), EI_DEVICE_CAP_POINTER, EI_DEVICE_CAP_POINTER_ABSOLUTE,
                                  EI_DEVICE_CAP_KEYBOARD, EI_DEVICE_CAP_BUTTON, EI_DEVICE_CAP_SCROLL, nullptr);
        break;
      case EI_EVENT_DEVICE_ADDED: {
        ei_device* d = ei_device_ref(ei_event_get_device(e));
        devices_.push_back(d);
        pick();
        if (d == keyboard_) keys_ = readKeymap(d);
        break;
      }
      case EI_EVENT_DEVICE_REMOVED: {
        ei_device* d = ei_event_get_device(e);
        std::erase(resumed_, d);
        if (auto it = std::find(devices_.begin(), devices_.end(), d); it != devices_.end()) {
          ei_device_unref(*it);
          devices_.erase(it);
        }
        if (d == keyboard_) downs_.clear(), shiftDown_ = level3Down_ = 0;
        pick();
        if (keyboard_ && !keys_) keys_ = readKeymap(keyboard_);
        break;
      }
      case EI_EVENT_DEVICE_RESUMED: {
        ei_device* d = ei_event_get_device(e);
        ei_device_start_emulating(d, ++sequence_);
        resumed_.push_back(d);
        if (!ready_ && !warming_ && emulating(keyboard_) && emulating(pointer_) && (!absolute_ || emulating(absolute_)))
          becomeReady();
        break;
      }
      case EI_EVENT_DEVICE_PAUSED: std::erase(resumed_, ei_event_get_device(e)); break;
      case EI_EVENT_DISCONNECT:
        HostLog::write(QStringLiteral("input: the desktop ended the EIS connection"));
        notifier_.reset();
        resumed_.clear();
        break;
      default: break;
    }
  }

  // Which device does what: the first that can.
  void pick() {
    const auto first = [this](ei_device_capability cap) -> ei_device* {
      for (ei_device* d : devices_)
        if (ei_device_has_capability(d, cap)) return d;
      return nullptr;
    };
    const ei_device* oldKeyboard = keyboard_;
    keyboard_ = first(EI_DEVICE_CAP_KEYBOARD);
    pointer_ = first(EI_DEVICE_CAP_POINTER);
    absolute_ = first(EI_DEVICE_CAP_POINTER_ABSOLUTE);
    buttons_ =
        pointer_ && ei_device_has_capability(pointer_, EI_DEVICE_CAP_BUTTON) ? pointer_ : first(EI_DEVICE_CAP_BUTTON);
    scroll_ =
        pointer_ && ei_device_has_capability(pointer_, EI_DEVICE_CAP_SCROLL) ? pointer_ : first(EI_DEVICE_CAP_SCROLL);
    if (keyboard_ != oldKeyboard) keys_.reset();
  }

  ei* ei_ = nullptr;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer wait_;
  bool ready_ = false;
  bool warming_ = false;
  std::deque<std::function<void()> > pending_;
  std::vector<ei_device*> devices_;  // referenced
  std::vector<ei_device*> resumed_;
  ei_device *keyboard_ = nullptr, *pointer_ = nullptr, *absolute_ = nullptr, *buttons_ = nullptr, *scroll_ = nullptr;
  std::optional<xkb::Keys> keys_;
  std::map<Keysym, std::pair<bool, bool> > downs_;  // pressed keysyms: the Shift and third level added for them
  int shiftDown_ = 0, level3Down_ = 0;
  std::set<uint32_t> buttonsDown_;  // pressed by us on this connection
  uint32_t sequence_ = 0;
  bool skipped_ = false;
  bool regionLogged_ = false;
};

}  // namespace

std::unique_ptr<Input> Input::make() { return std::make_unique<EisInput>(); }

}  // namespace platform::eis

#endif
