#pragma once
// perm.fix: the phone asks this host to fix one of the grants it reported in "perms".
#include "server/handlers/message_handler.h"

class HostPermissions;

class PermissionsHandler : public MessageHandler {
 public:
  explicit PermissionsHandler(HostPermissions& permissions) : permissions_(permissions) {}
  static constexpr Kind kKinds[] = {Kind::permFix};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;

 private:
  HostPermissions& permissions_;
};
