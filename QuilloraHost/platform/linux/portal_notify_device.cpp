// The portal's Notify calls as a seat device. Keys go as keysyms: the compositor finds their key on its
// current layout and presses Shift itself for a keysym on the shifted level. It cannot type a keysym that has
// no key (it has no spare keycodes to remap as XTest does). Which keysyms have a key is read from the layout
// Xwayland was given (the first group's two levels, those reached with at most Shift; keys beyond X's keycode
// 255 are not seen there, so their few symbols count as missing too).
// Qt and project headers before X11: X11 defines macros (None, Bool, ...) that break Qt's.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/linux/portal_remote_desktop.h"
#include "platform/linux/seat_device.h"

#include "platform/linux/x11_connection.h"

namespace platform::wayland {

namespace {

using Clock = std::chrono::steady_clock;
// The layout is read again after this long, so a layout switch by the user is picked up.
constexpr auto kLayoutMaxAge = std::chrono::seconds(2);

// The keysyms the compositor's current layout can type, as Xwayland has that layout.
class LayoutKeysyms {
 public:
  bool has(Keysym sym) {
    load();
    return syms_.count(sym) != 0;
  }

 private:
  void load() {
    if (loadedAt_ && Clock::now() - *loadedAt_ < kLayoutMaxAge) return;
    loadedAt_ = Clock::now();
    if (!conn_ || !conn_->ok()) conn_ = std::make_unique<x11::Connection>();
    syms_.clear();
    if (!conn_->ok()) return;
    ::Display* d = conn_->get();
    int minKc = 8, maxKc = 255, per = 0;
    XDisplayKeycodes(d, &minKc, &maxKc);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    if (!map) return;
    const int levels = std::min(per, 2);
    for (int kc = 0; kc <= maxKc - minKc; ++kc)
      for (int level = 0; level < levels; ++level)
        if (KeySym s = map[size_t(kc) * size_t(per) + size_t(level)]; s != NoSymbol) syms_.insert(Keysym(s));
    XFree(map);
  }

  std::unique_ptr<x11::Connection> conn_;
  std::unordered_set<Keysym> syms_;
  std::optional<Clock::time_point> loadedAt_;
};

class NotifyDevice final : public SeatDevice {
 public:
  explicit NotifyDevice(portal::RemoteDesktop& session) : rd_(session) {}

  InputPath path() const override { return InputPath::notify; }
  bool canType(Keysym sym) override { return layout_.has(sym); }
  void key(Keysym sym, bool down) override { rd_.keysym(sym, down); }
  void motion(double dx, double dy) override { rd_.pointerMotion(dx, dy); }
  void moveTo(const Coordinates&, const StreamPoint& at, QPointF) override {
    rd_.pointerMotionAbsolute(at.nodeId, at.at.x(), at.at.y());
    if (!at.then.isNull()) rd_.pointerMotion(at.then.x(), at.then.y());
  }
  void button(int32_t evdevButton, bool down) override { rd_.pointerButton(evdevButton, down); }
  void scroll(const Scroll& s) override {
    if (s.kind == Scroll::Kind::smooth) rd_.pointerAxis(s.dx, s.dy);
    else if (s.kind == Scroll::Kind::discrete && s.stepsY != 0) rd_.pointerAxisDiscrete(0, s.stepsY);
    else if (s.kind == Scroll::Kind::discrete) rd_.pointerAxisDiscrete(1, s.stepsX);
  }
  void nudge() override { rd_.pointerNudge(); }
  void pause(int ms) override { rd_.holdInput(ms); }

 private:
  portal::RemoteDesktop& rd_;
  LayoutKeysyms layout_;
};

}  // namespace

std::unique_ptr<SeatDevice> makeNotifyDevice(portal::RemoteDesktop& session) {
  return std::make_unique<NotifyDevice>(session);
}

}  // namespace platform::wayland
