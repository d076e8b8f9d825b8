#pragma once
// One TCP dial to a receiver, to tell the phone whether it can be reached.
//
// The phone reads the time an answer takes as well as the answer: a refused connection, an unreachable
// network or a name that does not resolve all answer false only when the 1.5 s limit runs out, never at
// once (Linux refuses a closed local port within a millisecond).
#include <QString>
#include <functional>

namespace CastReach {
// Tries one connection with a 1.5 s limit; completion runs exactly once on the main queue, true when the
// connection became ready (it is closed at once and carries no data). A port outside 1..65535 completes
// false without dialling, still later on the main queue. Host names are looked up off the main queue, several
// at once; a lookup that outlasts its probe's limit is no longer waited for.
void probe(const QString& addr, int port, std::function<void(bool)> completion);
}  // namespace CastReach
