#pragma once
// One family of phone messages. A handler is thin: it checks what the message asks against the connection it
// came from, notes it in lastEvent and the log, and calls its controller. It answers through PhoneChannel.
#include "protocol/input_event.h"

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // A message of this handler's family that passed the dispatcher's gates.
  virtual void handle(const InputEvent& ev) = 0;
  // The live connection changed (replaced, lost or handed off): what belonged to the old one ends.
  virtual void reset() {}
};
