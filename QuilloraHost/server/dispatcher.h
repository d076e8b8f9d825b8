#pragma once
// Every decoded phone message passes here on its way to the handler of its family. The gates come from the
// message table (protocol/message_table.h) and are applied once, in order: before the session opens only
// what the table allows is heard (a stranger must not reach a controller); a family that a version 1 phone
// does not know is refused until the connection's hello said version 2; the table's lastEvent text is
// shown; input is dropped while this host cannot post input events. Main queue only.
#include <array>
#include <functional>

#include "protocol/input_event.h"
#include "server/handlers/message_handler.h"

class HostState;
class PhoneChannel;

class Dispatcher {
 public:
  Dispatcher(PhoneChannel& phone, HostState& state);

  // Kinds answered here, never by a handler (a connection on probation has them answered by the handshake).
  static constexpr InputEvent::Case kAnsweredHere[] = {InputEvent::Case::ping};

  // Routes the kinds the handler declares to it. A kind declared twice is a wiring fault: the first
  // handler keeps it, and routeFor tells which one that is.
  void add(MessageHandler& handler);
  // The handler a kind goes to; nullptr for a kind answered here or declared by no handler.
  MessageHandler* routeFor(InputEvent::Case kind) const { return routes_[size_t(kind)]; }
  void dispatch(const InputEvent& ev);
  // The live connection changed: its notes about what was logged start over.
  void reset();

  // Called with each decoded message before the gates (tests and benchmarks observe the dispatcher entry).
  std::function<void(const InputEvent&)> onApply;

 private:
  PhoneChannel& phone_;
  HostState& state_;
  std::array<MessageHandler*, InputEvent::caseCount> routes_;
  bool loggedInput_ = false;
  bool loggedInputDrop_ = false;
};
