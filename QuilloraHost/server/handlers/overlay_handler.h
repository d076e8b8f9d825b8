#pragma once
// ovl.*: the presenter overlay (spotlight, laser, ink, audience timer) drawn over this screen.
#include "desktop/overlay_controller.h"
#include "server/handlers/message_handler.h"

class OverlayHandler : public MessageHandler {
 public:
  explicit OverlayHandler(platform::Desktop& desktop) : overlay_(desktop) {}
  static constexpr Kind kKinds[] = {Kind::ovlMode, Kind::ovlMove,  Kind::ovlCursor,
                                    Kind::ovlInk,  Kind::ovlClear, Kind::ovlTimer};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;
  // The overlay goes away with the phone that drew it.
  void reset() override { overlay_.reset(); }

 private:
  desktop::OverlayController overlay_;
};
