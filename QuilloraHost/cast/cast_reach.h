#pragma once
// One TCP dial to a receiver, to tell the phone whether it can be reached.
#include <QString>
#include <functional>

namespace CastReach {
// Tries one connection with a 1.5 s limit; completion runs exactly once on the main queue, true when the
// connection became ready. A port outside 1..65535 completes false at once (still on the main queue).
void probe(const QString& addr, int port, std::function<void(bool)> completion);
}
