#pragma once
// tv.*: the phone's view of this screen, a ScreenViewStream over the screen-view capture.
#include <memory>

#include "capture/capture_controller.h"
#include "server/handlers/message_handler.h"
#include "server/screen_view_stream.h"

namespace platform {
class Desktop;
}
class HostPermissions;
class HostState;
class PhoneChannel;

class ScreenViewHandler : public MessageHandler {
 public:
  ScreenViewHandler(PhoneChannel& phone, HostState& state, HostPermissions& permissions, platform::Desktop& desktop);
  ~ScreenViewHandler() override;
  static constexpr Kind kKinds[] = {Kind::tvSub,  Kind::tvUnsub, Kind::tvFollow,
                                    Kind::tvZoom, Kind::tvPan,   Kind::tvPoint};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;
  void reset() override { tv_->stopTV(); }
  // A pointer move is about to be posted.
  void beforePointerMove() { tv_->beforePointerMove(); }

 private:
  capture::CaptureController capture_;
  std::unique_ptr<ScreenViewStream> tv_;
};
