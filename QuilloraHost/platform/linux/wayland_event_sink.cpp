// Synthetic input on a Wayland session, through the desktop portal's remote-desktop session: one seat device
// per started session (seat_device.h), the portal's Notify calls or, where the portal gives an EIS connection,
// libei; or through one device the compositor offers itself (wlroots), held for the sink's life. What the rules of every path need is kept here: what is pressed (so that it can be let go when the
// phone leaves; a new session has fresh devices with nothing pressed), the modifiers, each desktop's way with
// wheel steps (wayland_scroll.h), the warm-up of a new device and the move before a first click.
// A keysym the device cannot type is skipped, and the batch logs once that it skipped some. The pointer moves
// by distances (the compositor keeps it on its screens); a move to a point (pointing, leaving manual follow, a
// screen edge) goes to that point of the session's screen-cast stream that shows it, which the portal offers
// as the only way to place the pointer.
#include <QString>
#include <memory>
#include <optional>
#include <set>

#include "platform/event_sink.h"
#include "platform/linux/keysyms.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/portal_remote_desktop.h"
#include "platform/linux/seat_device.h"
#include "platform/linux/wayland_coordinates.h"
#include "platform/linux/wayland_cursor.h"
#include "platform/linux/wayland_scroll.h"
#include "protocol/host_log.h"

namespace platform {

namespace {

// evdev's BTN_LEFT, BTN_RIGHT, BTN_MIDDLE.
constexpr int32_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112;
// Shift_L: tapped alone it types nothing and triggers nothing.
constexpr Keysym kWarmUpKey = 0xffe1;

class WaylandEventSink final : public EventSink {
 public:
  WaylandEventSink(portal::RemoteDesktop& session, DisplaySource& displays, wayland::CursorState* cursor,
                   std::shared_ptr<const wayland::Mapping> mapping, wayland::SeatDeviceMaker makeDevice)
      : session_(&session),
        displays_(displays),
        cursor_(cursor),
        mapping_(std::move(mapping)),
        makeDevice_(makeDevice ? std::move(makeDevice) : defaultDevice) {
    // The device is made as soon as the session starts, so that an EIS one is ready by the first event.
    rd().subscribe([alive = std::weak_ptr<bool>(alive_), this] {
      if (alive.lock()) sync();
    });
  }

  // A device of the compositor's own, held for the sink's life: no session comes or goes.
  WaylandEventSink(std::unique_ptr<wayland::SeatDevice> device, DisplaySource& displays,
                   std::shared_ptr<const wayland::Mapping> mapping)
      : session_(nullptr), displays_(displays), cursor_(nullptr), mapping_(std::move(mapping)) {
    device_ = std::move(device);
    if (device_) warmUp();
  }

  void postKey(Keysym key, bool down, std::optional<Modifiers> mods) override {
    sync();
    if (key == 0) return;
    if (mods) applyModifiers(*mods);
    press(key, down);
  }

  void holdModifiers(Modifiers mods, bool down) override {
    sync();
    if (down) held_ |= mods;
    else held_ &= ~mods;
    for (const auto& m : keysyms::kModifierKeys)
      if (any(mods & m.mod)) setModifier(m.mod, down);
  }

  void postText(std::u16string_view units) override {
    sync();
    if (!device_) return;  // dropped like all input then
    keysyms::eachCharacter(units, [&](Keysym sym) {
      if (sym == 0) return;
      if (!device_->canType(sym)) {
        skipped_ = true;
        return;
      }
      applyModifiers(Modifiers{});
      press(sym, true);
      press(sym, false);
    });
  }

  void movePointer(QPointF to) override { moveTo(to); }

  bool movePointerBy(double dx, double dy) override {
    sync();
    if (dx == 0 && dy == 0) return true;
    if (device_) {
      device_->motion(dx, dy);
      moved_ = true;
    }
    if (cursor_) cursor_->movedBy(QPointF(dx, dy));
    return true;
  }

  void postButton(Button button, bool down, std::optional<Modifiers> mods) override {
    sync();
    if (mods) applyModifiers(*mods);
    const int32_t code = button == Button::right ? kBtnRight : button == Button::middle ? kBtnMiddle : kBtnLeft;
    if (down) buttons_.insert(code);
    else buttons_.erase(code);
    sendButton(code, down);
  }

  void postWheel(int32_t up, int32_t left, Modifiers mods) override {
    sync();
    if (up == 0 && left == 0) return;
    applyModifiers(mods);
    if (!device_) return;
    const wayland::Scroll s = wayland::scrollFor(mapping_->compositor(), device_->path(), up, left);
    if (s.kind == wayland::Scroll::Kind::discrete) beforeFirstClick();
    device_->scroll(s);
  }

  std::optional<QPointF> pointerLocation() override { return std::nullopt; }

  // There is no move without an event on Wayland: the pointer goes there as a move of the virtual pointer.
  void warpPointer(QPointF to) override { moveTo(to); }

  void settle() override {
    sync();
    applyModifiers(held_);
    if (device_ && device_->takeSkipped()) skipped_ = true;
    if (skipped_) {
      skipped_ = false;
      HostLog::write(QStringLiteral("input: some characters have no key on this keyboard layout and were not typed"));
    }
  }

  void releaseAll() override {
    sync();
    held_ = Modifiers{};
    current_ = Modifiers{};
    for (Keysym k : std::set<Keysym>(pressed_)) press(k, false);
    for (int32_t b : std::set<int32_t>(buttons_)) sendButton(b, false);
    buttons_.clear();
  }

 private:
  portal::RemoteDesktop& rd() const { return *session_; }

  // A new session has new devices: nothing of ours is pressed there. One that ends takes its device, and
  // what that held, along.
  void sync() {
    if (!session_) return;
    const bool started = rd().state() == portal::RemoteDesktop::State::started;
    if (device_ && (!started || rd().generation() != generation_)) device_.reset();
    if (rd().generation() == generation_) return;
    if (!started) return;  // not yet: the next started session is new
    generation_ = rd().generation();
    pressed_.clear();
    buttons_.clear();
    current_ = Modifiers{};
    moved_ = false;
    device_ = makeDevice_(rd(), rd().usesEis() ? rd().takeEisFd() : -1);
    warmUp();
  }

  // The first events of a seat's new pointer and keyboard are lost. On the Notify path a zero move and two
  // taps of Shift (which do nothing where they do arrive) go first, and what the phone sends meanwhile waits
  // a little; how many are lost varies with the machine's load. An EIS device waits for its devices to
  // resume and warms them up by itself.
  void warmUp() {
    if (device_->path() != wayland::InputPath::notify) return;
    device_->motion(0, 0);
    for (bool down : {true, false, true, false}) device_->key(kWarmUpKey, down);
    device_->pause(portal::RemoteDesktop::kWarmUpMs);
  }

  static std::unique_ptr<wayland::SeatDevice> defaultDevice(portal::RemoteDesktop& session, int eisFd) {
    std::unique_ptr<wayland::SeatDevice> d = eisFd >= 0 ? wayland::makeEisDevice(eisFd) : nullptr;
    return d ? std::move(d) : wayland::makeNotifyDevice(session);
  }

  // Mutter 48 gives the window under a new pointer no pointer focus until that pointer really moves (and a
  // window that appears or goes, such as the consent dialog, does not change that): a click or wheel step
  // before then reaches nobody. On the Notify path a move by one pixel and back goes first; an EIS pointer
  // gets its focus without it.
  void beforeFirstClick() {
    if (!moved_ && device_->path() == wayland::InputPath::notify) device_->nudge();
    moved_ = true;
  }

  void press(Keysym key, bool down) {
    if (down) pressed_.insert(key);
    else pressed_.erase(key);
    if (device_) device_->key(key, down);
  }

  void sendButton(int32_t code, bool down) {
    if (!device_) return;
    beforeFirstClick();
    device_->button(code, down);
  }

  void setModifier(Modifiers mod, bool down) {
    if (any(current_ & mod) == down) return;
    for (const auto& m : keysyms::kModifierKeys) {
      if (m.mod != mod) continue;
      press(m.sym, down);
      if (down) current_ |= mod;
      else current_ &= ~mod;
    }
  }

  // Makes the pressed modifiers exactly `mods`, releasing first (as the X11 backend does).
  void applyModifiers(Modifiers mods) {
    for (const auto& m : keysyms::kModifierKeys)
      if (!any(mods & m.mod)) setModifier(m.mod, false);
    for (const auto& m : keysyms::kModifierKeys)
      if (any(mods & m.mod)) setModifier(m.mod, true);
  }

  void moveTo(QPointF to) {
    sync();
    if (!device_) return;  // dropped like all input then
    if (!session_) {
      // The compositor's own pointer moves to a point of its output layout: no stream to place it on.
      device_->moveTo(wayland::Coordinates{}, wayland::StreamPoint{}, to);
      moved_ = true;
      return;
    }
    // The desktop's point in the stream's own measure (see wayland_coordinates.h).
    const wayland::Coordinates c = mapping_->current(rd().screenCast(), displays_);
    if (auto sp = c.absolute(to)) {
      if (cursor_) cursor_->movedTo(to);
      device_->moveTo(c, *sp, to);
      moved_ = true;
      return;
    }
    if (warpLogged_) return;
    warpLogged_ = true;
    HostLog::write(
        QStringLiteral("input: the desktop shares no screen with this session, so the pointer cannot be "
                       "moved to a point; skipped"));
  }

  portal::RemoteDesktop* const session_;  // null for a device held for the sink's life
  DisplaySource& displays_;
  wayland::CursorState* const cursor_;  // the desktop's, told of our own moves; null in tests of the sink alone
  const std::shared_ptr<const wayland::Mapping> mapping_;
  const wayland::SeatDeviceMaker makeDevice_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<wayland::SeatDevice> device_;  // the started session's; none while no session is started
  uint32_t generation_ = 0;
  std::set<Keysym> pressed_;
  std::set<int32_t> buttons_;
  Modifiers held_{};
  Modifiers current_{};
  bool moved_ = false;  // the device's pointer moved, or was nudged
  bool skipped_ = false;
  bool warpLogged_ = false;
};

}  // namespace

std::unique_ptr<EventSink> makeWaylandEventSink(portal::RemoteDesktop& session, DisplaySource& displays,
                                                wayland::CursorState* cursor,
                                                std::shared_ptr<const wayland::Mapping> mapping,
                                                wayland::SeatDeviceMaker makeDevice) {
  return std::make_unique<WaylandEventSink>(session, displays, cursor, std::move(mapping), std::move(makeDevice));
}

std::unique_ptr<EventSink> makeWaylandEventSink(std::unique_ptr<wayland::SeatDevice> device, DisplaySource& displays,
                                                std::shared_ptr<const wayland::Mapping> mapping) {
  return std::make_unique<WaylandEventSink>(std::move(device), displays, std::move(mapping));
}

}  // namespace platform
