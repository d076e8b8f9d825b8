/*
 * Starts the vitals stream for the connection that is live when the phone subscribes, and stops it
 * on unsubscribe. The stream draws on sampler_ and sends its messages through the phone channel.
 */
#include "server/handlers/vitals_handler.h"

#include "protocol/host_log.h"
#include "server/phone_channel.h"

VitalsHandler::VitalsHandler(PhoneChannel& phone, platform::Desktop& desktop)
    : phone_(phone),
      sampler_(desktop),
      stream_(sampler_, [&phone](const QJsonObject& m, quint64 to) { phone.send(m, to); }) {}

void VitalsHandler::handle(const InputEvent& ev) {
  if (ev.kind() == InputEvent::Case::vitalsSub) {
    HostLog::write(QStringLiteral("vitals subscribed"));
    stream_.start(phone_.liveConnection());
  } else {
    HostLog::write(QStringLiteral("vitals unsubscribed"));
    stream_.stop();
  }
}
