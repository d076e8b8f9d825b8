// The backends of a wlroots desktop (sway and kin), over the compositor's own virtual devices and screen
// copies: a seat device for the Wayland event sink, the displays and the pointer, and the grants, which are
// the compositor's globals (it asks the user nothing).
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/audio_source.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/seat_device.h"
#include "platform/linux/wlr_connection.h"
#include "platform/linux/wlr_virtual_input.h"

namespace platform {

// What the displays tell other threads (the capture queue asks for the pointer): the virtual devices are the
// main thread's, so the main thread copies where their pointer went and the outputs' places here.
class WlrPlaces {
 public:
  explicit WlrPlaces(std::shared_ptr<wlr::VirtualInput> input) : in_(std::move(input)) { refresh(); }
  // Main thread.
  void refresh() {
    auto pointer = in_->position();
    auto outputs = in_->outputs();
    std::lock_guard lock(mu_);
    pointer_ = pointer;
    outputs_ = std::move(outputs);
  }
  void pointerMoved() {
    auto pointer = in_->position();
    std::lock_guard lock(mu_);
    pointer_ = pointer;
  }
  // Main thread: f runs after each change of the outputs' places, until the returned id is forgotten.
  int listen(std::function<void()> f) {
    listeners_.emplace_back(++lastId_, std::move(f));
    return lastId_;
  }
  void forget(int id) {
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  }
  void outputsChanged() {
    refresh();
    for (const auto& l : std::vector(listeners_)) l.second();
  }
  // Any thread.
  std::optional<QPointF> pointer() const {
    std::lock_guard lock(mu_);
    return pointer_;
  }
  std::vector<wlr::VirtualInput::OutputPlace> outputs() const {
    std::lock_guard lock(mu_);
    return outputs_;
  }

 private:
  const std::shared_ptr<wlr::VirtualInput> in_;
  mutable std::mutex mu_;
  std::optional<QPointF> pointer_;
  std::vector<wlr::VirtualInput::OutputPlace> outputs_;
  std::vector<std::pair<int, std::function<void()>>> listeners_;  // main thread
  int lastId_ = 0;
};

namespace {

// Xwayland's RandR changes and the outputs' own, which may come in either order.
class WlrDisplayWatch final : public DisplayWatch {
 public:
  WlrDisplayWatch(std::shared_ptr<WlrPlaces> places, std::function<void()> onChange)
      : places_(std::move(places)), id_(places_->listen(onChange)) {
    x11_ = watchX11Displays([places = places_, onChange = std::move(onChange)] {
      places->refresh();
      onChange();
    });
  }
  ~WlrDisplayWatch() override { places_->forget(id_); }

 private:
  const std::shared_ptr<WlrPlaces> places_;
  const int id_;
  std::unique_ptr<DisplayWatch> x11_;
};

}  // namespace

namespace {

class WlrSeatDevice final : public wayland::SeatDevice {
 public:
  WlrSeatDevice(std::shared_ptr<wlr::VirtualInput> input, std::shared_ptr<WlrPlaces> places)
      : in_(std::move(input)), places_(std::move(places)) {}
  wayland::InputPath path() const override { return wayland::InputPath::wlroots; }
  // The keymap grows a key for any keysym it lacks.
  bool canType(Keysym sym) override { return sym != 0; }
  void key(Keysym sym, bool down) override { in_->keysym(sym, down); }
  void motion(double dx, double dy) override {
    in_->motion(dx, dy);
    places_->pointerMoved();
  }
  // The output layout is Xwayland's root: the global point is the layout's.
  void moveTo(const wayland::Coordinates&, const wayland::StreamPoint&, QPointF global) override {
    in_->moveTo(global);
    places_->refresh();
  }
  void button(int32_t evdevButton, bool down) override { in_->button(uint32_t(evdevButton), down); }
  void scroll(const wayland::Scroll& s) override {
    if (s.kind == wayland::Scroll::Kind::discrete) in_->scroll(s.stepsX, s.stepsY);
  }
  void nudge() override {
    in_->motion(1, 0);
    in_->motion(-1, 0);
    places_->pointerMoved();
  }
  void pause(int ms) override { in_->pause(ms); }

 private:
  const std::shared_ptr<wlr::VirtualInput> in_;
  const std::shared_ptr<WlrPlaces> places_;
};

// The outputs' logical rectangles, as the virtual pointer and the screen copy place them (Xwayland's monitors
// round a fractional scale's logical size: 848 for sway's 853), with each output's scale; Xwayland's monitors
// until the outputs are known. The pointer where the host's own virtual pointer put it, else Xwayland's (which
// sees it only over X windows). Any thread.
class WlrDisplays final : public DisplaySource {
 public:
  WlrDisplays(std::shared_ptr<const WlrPlaces> places, std::shared_ptr<DisplaySource> xwayland)
      : places_(std::move(places)), xwayland_(std::move(xwayland)) {}

  std::vector<Display> displays() override {
    const auto places = places_->outputs();
    if (places.empty()) return xwayland_->displays();
    std::vector<Display> out;
    for (const auto& p : places) {
      Display d;
      d.id = p.name;
      d.frame = p.logical;
      d.name = p.connector;
      d.isMain = p.logical.topLeft() == QPoint(0, 0);
      if (p.logical.width() > 0 && p.pixels.width() > 0) d.backingScale = double(p.pixels.width()) / p.logical.width();
      out.push_back(d);
    }
    for (auto& d : out)
      for (const auto& other : out)
        if (&d != &other && d.frame == other.frame) d.mirrored = true;
    // The main display first: the one at the layout's origin, else the first.
    auto main = std::find_if(out.begin(), out.end(), [](const Display& d) { return d.isMain; });
    if (main == out.end()) out.front().isMain = true;
    else std::rotate(out.begin(), main, main + 1);
    return out;
  }

  std::optional<QPointF> pointer() override {
    if (auto p = places_->pointer()) return p;
    return xwayland_->pointer();
  }

 private:
  const std::shared_ptr<const WlrPlaces> places_;
  const std::shared_ptr<DisplaySource> xwayland_;
};

class WlrPermissions final : public Permissions {
 public:
  WlrPermissions(std::shared_ptr<wlr::VirtualInput> input, std::shared_ptr<ScreenGrabber> grabber)
      : in_(std::move(input)), grabber_(std::move(grabber)) {}
  GrantWay grantWay() override { return GrantWay::compositorGlobals; }
  bool isTrusted() override { return canPostEvents(); }
  bool canPostEvents() override { return in_->connected() && in_->hasKeyboard() && in_->hasPointer(); }
  bool canCaptureScreen() override { return grabber_->canGrab(); }
  bool canRecordSound() override { return canRecordSystemSound(); }
  // Nothing to ask: the compositor offers the devices and the screen to every program of the session.
  void requestAccessibility() override {}
  void requestScreenCapture() override {}
  void openSettingsPane(const QString&) override { openPermissionsReadme(); }

 private:
  const std::shared_ptr<wlr::VirtualInput> in_;
  const std::shared_ptr<ScreenGrabber> grabber_;
};

}  // namespace

QStringList wlrMissingGlobals(const wlr::Connection& connection) {
  const QStringList& offered = connection.offered();
  QStringList missing;
  for (const char* g :
       {"zwp_virtual_keyboard_manager_v1", "zwlr_virtual_pointer_manager_v1", "zwlr_screencopy_manager_v1"})
    if (!offered.contains(QLatin1String(g))) missing.append(QLatin1String(g));
  return missing;
}

std::shared_ptr<WlrPlaces> makeWlrPlaces(std::shared_ptr<wlr::VirtualInput> input) {
  auto places = std::make_shared<WlrPlaces>(input);
  input->onOutputsChanged([weak = std::weak_ptr<WlrPlaces>(places)] {
    if (auto p = weak.lock()) p->outputsChanged();
  });
  return places;
}

std::unique_ptr<DisplayWatch> watchWlrDisplays(std::shared_ptr<WlrPlaces> places, std::function<void()> onChange) {
  return std::make_unique<WlrDisplayWatch>(std::move(places), std::move(onChange));
}

std::unique_ptr<wayland::SeatDevice> makeWlrSeatDevice(std::shared_ptr<wlr::VirtualInput> input,
                                                       std::shared_ptr<WlrPlaces> places) {
  return std::make_unique<WlrSeatDevice>(std::move(input), std::move(places));
}

std::unique_ptr<DisplaySource> makeWlrDisplaySource(std::shared_ptr<const WlrPlaces> places,
                                                    std::shared_ptr<DisplaySource> xwayland) {
  return std::make_unique<WlrDisplays>(std::move(places), std::move(xwayland));
}

std::unique_ptr<Permissions> makeWlrPermissions(std::shared_ptr<wlr::VirtualInput> input,
                                                std::shared_ptr<ScreenGrabber> grabber) {
  return std::make_unique<WlrPermissions>(std::move(input), std::move(grabber));
}

}  // namespace platform
