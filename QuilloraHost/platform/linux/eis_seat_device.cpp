// An EIS connection as a seat device: keys as the keycodes of the EIS keyboard's own keymap, so what it can
// type is what that keymap has (eis_event_sink.h).
#include <unistd.h>

#include <memory>

#include "platform/linux/eis_event_sink.h"
#include "platform/linux/seat_device.h"

namespace platform::wayland {

namespace {

class EisDevice final : public SeatDevice {
 public:
  explicit EisDevice(std::unique_ptr<eis::Input> input) : eis_(std::move(input)) {}
  ~EisDevice() override { eis_->close(); }

  InputPath path() const override { return InputPath::eis; }
  bool canType(Keysym sym) override { return eis_->hasKeysym(sym); }
  void key(Keysym sym, bool down) override { eis_->key(sym, down); }
  void motion(double dx, double dy) override { eis_->motion(dx, dy); }
  void moveTo(const Coordinates& c, const StreamPoint& at, QPointF global) override {
    eis_->moveTo(c, at.nodeId, global);
  }
  void button(int32_t evdevButton, bool down) override { eis_->button(evdevButton, down); }
  // scrollFor gives EIS wheel steps on every desktop.
  void scroll(const Scroll& s) override {
    if (s.kind == Scroll::Kind::discrete) eis_->scroll(s.stepsX, s.stepsY);
  }
  void nudge() override {
    eis_->motion(1, 0);
    eis_->motion(-1, 0);
  }
  // An EIS connection keeps what it is given until its devices resume, and a warm-up after: the sink does not
  // pause it.
  void pause(int) override {}
  bool takeSkipped() override { return eis_->takeSkipped(); }

 private:
  const std::unique_ptr<eis::Input> eis_;
};

}  // namespace

std::unique_ptr<SeatDevice> makeEisDevice(int fd) {
  auto input = eis::Input::make();
  if (!input) {
    ::close(fd);
    return nullptr;
  }
  input->open(fd);
  return std::make_unique<EisDevice>(std::move(input));
}

}  // namespace platform::wayland
