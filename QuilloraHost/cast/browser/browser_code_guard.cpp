/*
 * Keeps two counts of wrong codes, per address and for the whole cast, and turns each into a time
 * before which no code is compared; the later time wins.
 */
#include "cast/browser/browser_code_guard.h"

#include <algorithm>
#include <cmath>

namespace {

// first · 2^steps, at most `cap` (the steps are capped so that the power stays finite).
base::Duration doubled(double first, int steps, double cap) {
  // The 25th wrong code of a cast gives 2^5 = 32 s, the 26th 2^6 = 64 s, cut to 60.
  return base::seconds(std::min(cap, std::ldexp(first, std::clamp(steps, 0, 30))));
}

}  // namespace

BrowserCodeGuard::Answer BrowserCodeGuard::ask(quint32 peer, base::Instant now) const {
  base::Instant until = castWaitUntil_;
  if (auto p = peers_.find(peer); p != peers_.end()) {
    if (p->second.wrong >= kMaxWrongPerPeer) return {Verdict::refused};
    until = std::max(until, p->second.waitUntil);
  }
  if (now < until) return {Verdict::wait, until - now};
  return {Verdict::compare};
}

bool BrowserCodeGuard::wrong(quint32 peer, base::Instant now) {
  ++castWrong_;
  if (castWrong_ >= kFreeWrongPerCast) {
    castWaitUntil_ = now + doubled(kFirstCastDelay, castWrong_ - kFreeWrongPerCast, kMaxCastDelay);
  }
  Peer& p = peers_[peer];
  // True only on reaching the limit, so the refusal is reported once.
  if (++p.wrong >= kMaxWrongPerPeer) return p.wrong == kMaxWrongPerPeer;
  p.waitUntil = now + doubled(kFirstPeerDelay, p.wrong - 1, 1e9);
  return false;
}
