#pragma once
// Every message a phone may send, in one table: its wire name, the cases it decodes to, which gates the
// dispatcher applies to it and how lastEvent describes it. Parsing (InputEvent::parse), the dispatcher's
// gates and the descriptions all read these rows, so a new message is one row here plus its handler.
#include <QString>
#include <optional>

#include "protocol/input_event.h"

struct MessageInfo {
  // The "t" value on the wire ("key" for both key cases).
  const char* wireName;
  // Answered while no session is open (the rest is dropped until the phone has authenticated).
  bool beforeSession;
  // The family a version 2 hello unlocks ("overlay", "cast", ...); nullptr when any hello will do.
  const char* versionGroup;
  // Synthetic input: described before the grant check and dropped while input may not be posted.
  bool isInput;
  // The lastEvent text the dispatcher shows once the gates pass; none when the handler decides (its text
  // depends on what the handler finds, or the message is too frequent to be worth a change).
  std::optional<QString> (*describe)(const InputEvent& event);
};

// The row of a case; every case has one.
const MessageInfo& messageInfo(InputEvent::Case kind);

// The row's description of one decoded message, if it has one.
inline std::optional<QString> describeForLastEvent(const InputEvent& event) {
  const MessageInfo& info = messageInfo(event.kind());
  return info.describe ? info.describe(event) : std::nullopt;
}
