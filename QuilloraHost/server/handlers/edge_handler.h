#pragma once
// edge.*: the pointer crossing a screen edge towards the phone, watched by an EdgeDetector made on first use.
#include <memory>

#include "desktop/edge_detector.h"
#include "server/handlers/message_handler.h"

class PhoneChannel;
namespace platform {
class Desktop;
}

class EdgeHandler : public MessageHandler {
 public:
  // The desktop outlives the handler.
  EdgeHandler(PhoneChannel& phone, platform::Desktop& desktop);
  // Joins the watcher's queue first: no edge report runs once the handler starts to go.
  ~EdgeHandler() override;
  static constexpr Kind kKinds[] = {Kind::edgeArm, Kind::edgeDisarm, Kind::edgeRelease, Kind::edgeEnter};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;
  void reset() override {
    if (edge_) edge_->disarm();
  }
  EdgeDetector& edge();

 private:
  PhoneChannel& phone_;
  platform::Desktop& desktop_;
  std::unique_ptr<EdgeDetector> edge_;
};
