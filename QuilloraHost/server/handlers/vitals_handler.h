#pragma once
// vitals.sub / vitals.unsub: this computer's load, memory and volume every 1.5 s to the phone that asked.
#include "desktop/vitals_sampler.h"
#include "server/handlers/message_handler.h"
#include "server/vitals_stream.h"

class PhoneChannel;

class VitalsHandler : public MessageHandler {
 public:
  VitalsHandler(PhoneChannel& phone, platform::Desktop& desktop);
  ~VitalsHandler() override { stream_.stop(); }
  static constexpr Kind kKinds[] = {Kind::vitalsSub, Kind::vitalsUnsub};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;
  void reset() override { stream_.stop(); }

 private:
  PhoneChannel& phone_;
  VitalsSampler sampler_;
  VitalsStream stream_;
};
