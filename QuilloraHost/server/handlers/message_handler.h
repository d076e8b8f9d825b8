#pragma once
// One family of phone messages. A handler is thin: it checks what the message asks against the connection it
// came from, notes it in lastEvent and the log, and calls its controller. It answers through PhoneChannel.
#include <span>

#include "protocol/input_event.h"

class MessageHandler {
 public:
  using Kind = InputEvent::Case;

  virtual ~MessageHandler() = default;
  // The message kinds this handler takes. The dispatcher routes from these; every kind that is not answered
  // by the dispatcher itself belongs to exactly one handler.
  virtual std::span<const Kind> kinds() const = 0;
  // A message of this handler's family that passed the dispatcher's gates.
  virtual void handle(const InputEvent& ev) = 0;
  // The live connection changed (replaced, lost or handed off): what belonged to the old one ends.
  virtual void reset() {}
};
