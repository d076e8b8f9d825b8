#pragma once
// Every decoded phone message passes here on its way to the handler of its family. The gates come from the
// message table (protocol/message_table.h) and are applied once, in order: before the session opens only
// what the table allows is heard (a stranger must not reach a controller); a family that a version 1 phone
// does not know is refused until the connection's hello said version 2; the table's lastEvent text is
// shown; input is dropped while this host cannot post input events. Main queue only.
#include <functional>
#include <initializer_list>
#include <array>

#include "protocol/input_event.h"
#include "server/handlers/message_handler.h"

class HostState;
class PhoneChannel;

class Dispatcher {
 public:
  Dispatcher(PhoneChannel& phone, HostState& state);

  // The handler for these cases; a case routed twice goes to the last handler named.
  void route(std::initializer_list<InputEvent::Case> cases, MessageHandler& handler);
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
