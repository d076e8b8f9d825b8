#pragma once
// hello: the phone names itself and its protocol version. The link answers it within the secure channel;
// a phone that predates the channel is answered here with what it needs to pair over a new connection.
#include "server/handlers/message_handler.h"

namespace platform {
class Permissions;
}
class HostPermissions;
class HostState;
class PhoneChannel;

class HelloHandler : public MessageHandler {
 public:
  HelloHandler(PhoneChannel& phone, HostState& state, HostPermissions& permissions, platform::Permissions& grants);
  static constexpr Kind kKinds[] = {Kind::hello};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;

 private:
  PhoneChannel& phone_;
  HostState& state_;
  HostPermissions& permissions_;
  platform::Permissions& grants_;
};
