#include "server/dispatcher.h"

#include "protocol/host_log.h"
#include "server/host_state.h"
#include "server/phone_channel.h"

using C = InputEvent::Case;

namespace {

// The family word of a message that needs a version 2 hello, or nullptr.
const char* versionGroup(C c) {
  switch (c) {
    case C::clipSet:
    case C::clipGet:
      return "clipboard";
    case C::openApp:
      return "open";
    case C::proxArm:
    case C::proxDisarm:
      return "proximity";
    case C::ovlMode:
    case C::ovlMove:
    case C::ovlInk:
    case C::ovlCursor:
    case C::ovlClear:
      return "overlay";
    case C::tvSub:
    case C::tvUnsub:
    case C::tvFollow:
    case C::tvZoom:
    case C::tvPoint:
      return "tv";
    case C::edgeArm:
    case C::edgeDisarm:
    case C::edgeRelease:
    case C::edgeEnter:
      return "edge";
    case C::castScanSub:
    case C::castScanUnsub:
    case C::castReach:
    case C::castStart:
    case C::castStop:
    case C::castPin:
    case C::castQuality:
    case C::castVolume:
    case C::castDisplay:
    case C::castSig:
      return "cast";
    case C::vitalsSub:
    case C::vitalsUnsub:
      return "vitals";
    case C::audioSub:
    case C::audioUnsub:
      return "audio";
    default:
      return nullptr;
  }
}

bool isInput(C c) {
  switch (c) {
    case C::keyChar:
    case C::keyNamed:
    case C::text:
    case C::modifier:
    case C::mouseMove:
    case C::mouseButton:
    case C::mouseClick:
    case C::scroll:
    case C::zoom:
    case C::consumer:
      return true;
    default:
      return false;
  }
}

// What lastEvent shows for an input message: the kind of input, never its content.
QString describe(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::keyChar:
    case C::keyNamed:
    case C::text:
    case C::modifier:
      return QStringLiteral("typing");
    case C::consumer:
      return QStringLiteral("media ") + ev.as<InputEvent::Consumer>().usage;
    default:
      return QStringLiteral("pointer");
  }
}

}  // namespace

Dispatcher::Dispatcher(PhoneChannel& phone, HostState& state) : phone_(phone), state_(state) {}

void Dispatcher::route(std::initializer_list<InputEvent::Case> cases, MessageHandler& handler) {
  for (C c : cases) routes_[int(c)] = &handler;
}

void Dispatcher::reset() {
  loggedInput_ = false;
  loggedInputDrop_ = false;
}

void Dispatcher::dispatch(const InputEvent& ev) {
  if (onApply) onApply(ev);
  const C kind = ev.kind();

  // A connection that has not proved it is a paired phone may only introduce itself.
  if (!phone_.sessionOpen() && kind != C::hello && kind != C::ping) {
    HostLog::write(QStringLiteral("QL1: dropped a message from an unauthenticated connection"));
    return;
  }
  if (kind == C::ping) {
    phone_.send(QJsonObject{{"t", "pong"}});
    return;
  }

  // A version 1 phone may send words that once meant something else; only a v2 hello vouches for them.
  if (const char* group = versionGroup(kind); group && phone_.helloVersion() < 2) {
    const QString word = QLatin1String(group);
    state_.setLastEvent(word + QStringLiteral(" ignored (no v2 hello)"));
    HostLog::write(word + QStringLiteral(" ignored: no v2 hello on this connection"));
    return;
  }

  if (isInput(kind)) {
    noteInput(ev);
    // Without the grant an event would vanish in the display server; it is dropped here, once logged.
    if (!state_.accessibilityTrusted()) {
      if (!loggedInputDrop_) {
        loggedInputDrop_ = true;
        HostLog::write(QStringLiteral("input dropped: Accessibility is not granted to this build"));
      }
      return;
    }
  }

  if (auto it = routes_.find(int(kind)); it != routes_.end()) it->second->handle(ev);
}

void Dispatcher::noteInput(const InputEvent& ev) {
  const QString text = describe(ev);
  state_.setLastEvent(text);
  if (ev.kind() == C::consumer) {
    HostLog::write(text);
  } else if (!loggedInput_) {
    loggedInput_ = true;
    HostLog::write(QStringLiteral("input arriving (typing and pointer events are not logged)"));
  }
}
