#pragma once
// aud.sub / aud.unsub: the computer's sound, recorded from the sound server, to the phone that asked.
#include "server/audio_stream.h"
#include "server/handlers/message_handler.h"

namespace platform {
class AudioSource;
}
class HostPermissions;
class HostState;
class PhoneChannel;

class AudioHandler : public MessageHandler {
 public:
  AudioHandler(PhoneChannel& phone, HostState& state, HostPermissions& permissions, platform::AudioSource& sound);
  ~AudioHandler() override { stream_.stop(); }
  static constexpr Kind kKinds[] = {Kind::audioSub, Kind::audioUnsub};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;
  void reset() override { stream_.stop(); }

 private:
  PhoneChannel& phone_;
  AudioStream stream_;
};
