#include "server/handlers/audio_handler.h"

#include "protocol/host_log.h"
#include "server/host_state.h"
#include "server/permissions.h"
#include "server/phone_channel.h"

AudioHandler::AudioHandler(PhoneChannel& phone, HostState& state, HostPermissions& permissions,
                           platform::AudioSource& sound)
    : phone_(phone),
      // On Linux the grant for the phone's sound is that the sound server can be reached and recorded; no
      // screen access is involved, so a host without a display still streams sound.
      stream_(
          sound,
          [&permissions, &state] {
            permissions.refreshSound();
            return state.soundGranted();
          },
          [&phone](const QJsonObject& m, quint64 to) { phone.send(m, to); },
          [&phone](const QByteArray& line, quint64 to) { phone.sendLine(line, to); }) {}

void AudioHandler::handle(const InputEvent& ev) {
  if (ev.kind() == InputEvent::Case::audioSub) {
    HostLog::write(QStringLiteral("audio subscribed"));
    stream_.start(phone_.liveConnection());
  } else {
    HostLog::write(QStringLiteral("audio unsubscribed"));
    stream_.stop();
  }
}
