#pragma once
// open.app: launches an application by name from its desktop entry. The entry lookup reads folders of
// desktop files, so it runs on this handler's own queue; only a failure is reported to the phone.
#include <memory>

#include "base/serial_queue.h"
#include "base/weak_handle.h"
#include "server/handlers/message_handler.h"

class HostState;
namespace platform {
class AppLauncher;
}
class PhoneChannel;

class OpenAppHandler : public MessageHandler {
 public:
  // The launcher outlives the handler.
  OpenAppHandler(PhoneChannel& phone, HostState& state, platform::AppLauncher& apps);
  // Waits for a launch still being looked up.
  ~OpenAppHandler() override;
  static constexpr Kind kKinds[] = {Kind::openApp};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;

 private:
  PhoneChannel& phone_;
  HostState& state_;
  platform::AppLauncher& apps_;
  base::WeakAnchor<OpenAppHandler> anchor_{this};
  std::unique_ptr<base::SerialQueue> launches_;
};
