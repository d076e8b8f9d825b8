/*
 * Records the phone's name, then lets the phone channel answer the hello by its version. Only when
 * the channel does not answer is the phone noted as a legacy one and sent a reply built here, with
 * this host's id and its two permission flags.
 */
#include "server/handlers/hello_handler.h"

#include "platform/permissions.h"
#include "protocol/host_log.h"
#include "protocol/log_summary.h"
#include "protocol/identity.h"
#include "server/host_state.h"
#include "server/permissions.h"
#include "server/phone_channel.h"

HelloHandler::HelloHandler(PhoneChannel& phone, HostState& state, HostPermissions& permissions,
                           platform::Permissions& grants)
    : phone_(phone), state_(state), permissions_(permissions), grants_(grants) {}

void HelloHandler::handle(const InputEvent& ev) {
  const auto& m = ev.as<InputEvent::Hello>();
  state_.setClientName(m.name);
  state_.setLastEvent(QStringLiteral("connected: ") + m.name);
  // Until the session is open, the line goes to the summary for strangers, which gets a form
  // without the name beside the full one.
  if (phone_.sessionOpen()) HostLog::write(QStringLiteral("connected: ") + m.name);
  else LogSummary::strangers().write(QStringLiteral("connected: …"), QStringLiteral("connected: ") + m.name);
  if (phone_.answerHello(m.version) == PhoneChannel::HelloAnswer::answered) return;

  // A phone that predates the channel: answered, but refused input until it pairs over a new connection.
  state_.setLegacyPhoneName(m.name);
  LogSummary::strangers().write(
      QStringLiteral("QL1: … connected without QL1 — refusing input until it pairs"),
      QStringLiteral("QL1: ") + m.name + QStringLiteral(" connected without QL1 — refusing input until it pairs"));
  // Both grants are refreshed first, because the log line and the reply below read them from the
  // state.
  permissions_.refreshAccessibility();
  permissions_.refreshScreenRecording();
  auto& perms = grants_;
  auto tf = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
  // ax and sr are the state's values, while axRaw and cgPreflight are asked of the platform
  // directly, so the line shows where the two disagree.
  LogSummary::strangers().write(QStringLiteral("perms probe: …"),
                                QStringLiteral("perms probe: ax=") + tf(state_.accessibilityTrusted()) +
                                    QStringLiteral(" sr=") + tf(state_.screenRecordingTrusted()) +
                                    QStringLiteral(" axRaw=") + tf(perms.isTrusted()) +
                                    QStringLiteral(" cgPreflight=") + tf(perms.canPostEvents()));
  QJsonObject hi = phone_.hiCommon();
  hi.insert("ql", 1);
  hi.insert("hid", Identity::shared().hostID());
  // The flags travel as the numbers 1 and 0, not as JSON booleans.
  hi.insert("ax", state_.accessibilityTrusted() ? 1 : 0);
  hi.insert("sr", state_.screenRecordingTrusted() ? 1 : 0);
  phone_.send(hi);
}
