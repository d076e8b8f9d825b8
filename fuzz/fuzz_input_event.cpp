// Phone messages are outside input: parse must never crash, hang or leak, and every value it gives must keep
// the limits its case promises.
#include <cstdint>
#include <cstdlib>

#include "protocol/input_event.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const auto ev = InputEvent::parse(bytes);
  if (!ev) return 0;
  using Ev = InputEvent;
  if (auto* p = ev->getIf<Ev::ProxArm>()) {
    require(!p->token.isEmpty() && p->near >= -100 && p->near <= -40 && p->grace >= 10);
  } else if (auto* r = ev->getIf<Ev::CastReach>()) {
    require(!r->addr.isEmpty() && r->port >= 1 && r->port <= 65535);
  } else if (auto* s = ev->getIf<Ev::CastStart>()) {
    require(!s->targetId.isEmpty());
  } else if (auto* pin = ev->getIf<Ev::CastPin>()) {
    require(pin->code.size() >= 1 && pin->code.size() <= 8);
    for (QChar c : pin->code) require(c >= u'0' && c <= u'9');
  } else if (auto* v = ev->getIf<Ev::CastVolume>()) {
    require(v->level >= 0.0 && v->level <= 1.0);
  } else if (auto* k = ev->getIf<Ev::KeyChar>()) {
    require(!k->character.isEmpty());
  }
  // Decoding is pure: the same bytes give the same value.
  const auto again = InputEvent::parse(bytes);
  require(again && *again == *ev);
  return 0;
}
