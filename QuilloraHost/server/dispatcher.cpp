#include "server/dispatcher.h"

#include "base/queue_check.h"
#include "protocol/host_log.h"
#include "protocol/log_summary.h"
#include "protocol/message_table.h"
#include "server/host_state.h"
#include "server/phone_channel.h"

Dispatcher::Dispatcher(PhoneChannel& phone, HostState& state) : phone_(phone), state_(state) { routes_.fill(nullptr); }

void Dispatcher::add(MessageHandler& handler) {
  QUILLORA_ON_MAIN();
  for (InputEvent::Case c : handler.kinds()) {
    MessageHandler*& slot = routes_[size_t(c)];
    if (!slot) slot = &handler;
  }
}

void Dispatcher::reset() {
  QUILLORA_ON_MAIN();
  loggedInput_ = false;
  loggedInputDrop_ = false;
}

void Dispatcher::dispatch(const InputEvent& ev) {
  QUILLORA_ON_MAIN();
  if (onApply) onApply(ev);
  const InputEvent::Case kind = ev.kind();
  const MessageInfo& info = messageInfo(kind);

  // A connection that has not proved it is a paired phone may only introduce itself.
  if (!phone_.sessionOpen() && !info.beforeSession) {
    LogSummary::strangers().write(QStringLiteral("QL1: dropped a message from an unauthenticated connection"));
    return;
  }
  if (kind == InputEvent::Case::ping) {
    phone_.send(QJsonObject{{"t", "pong"}});
    return;
  }

  // A version 1 phone may send words that once meant something else; only a v2 hello vouches for them.
  if (info.versionGroup && phone_.helloVersion() < 2) {
    const QString word = QLatin1String(info.versionGroup);
    state_.setLastEvent(word + QStringLiteral(" ignored (no v2 hello)"));
    HostLog::write(word + QStringLiteral(" ignored: no v2 hello on this connection"));
    return;
  }

  const std::optional<QString> description = info.describe ? info.describe(ev) : std::nullopt;
  if (description) state_.setLastEvent(*description);
  if (info.isInput) {
    // What was typed or where the pointer went is never logged; that input arrives is, once.
    if (kind == InputEvent::Case::consumer) {
      if (description) HostLog::write(*description);
    } else if (!loggedInput_) {
      loggedInput_ = true;
      HostLog::write(QStringLiteral("input arriving (typing and pointer events are not logged)"));
    }
    // Without the grant an event would vanish in the display server; it is dropped here, once logged.
    if (!state_.accessibilityTrusted()) {
      if (!loggedInputDrop_) {
        loggedInputDrop_ = true;
        HostLog::write(QStringLiteral("input dropped: Accessibility is not granted to this build"));
      }
      return;
    }
  }

  if (MessageHandler* h = routes_[size_t(kind)]) h->handle(ev);
}
