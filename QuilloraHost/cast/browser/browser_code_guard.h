#pragma once
// Who may have a browser cast's 4-digit code compared, and when. The code is short, and anyone on the LAN
// can take as many addresses as they like, so the budget is per address and per cast:
// - Per address: each wrong code makes that address wait before its next code is compared, 1 s after the
//   first and twice as long after each further one; its 10th wrong code refuses it codes for the rest of
//   the cast.
// - Per cast: the first 20 wrong codes, from whatever addresses, cost the cast nothing more; after each
//   further one every address waits, 1 s after the 20th and twice as long after each one since, at most
//   60 s. Codes then go at most one a minute: about 84 of the 10,000 in an hour's cast (under 1 %), however
//   many addresses ask, and once the guessing stops the right code is compared within a minute.
// A code that comes during a wait is not compared and counts for nothing: it is told how long the wait
// still lasts, so no one holds a connection to wait.
// No clock of its own: the caller passes the time. Not thread-safe; the server uses it on its queue.
#include <QtGlobal>

#include <map>

#include "base/scheduler.h"

class BrowserCodeGuard {
 public:
  static constexpr int kMaxWrongPerPeer = 10;
  static constexpr double kFirstPeerDelay = 1.0;
  static constexpr int kFreeWrongPerCast = 20;
  static constexpr double kFirstCastDelay = 1.0;
  static constexpr double kMaxCastDelay = 60.0;

  enum class Verdict { compare, wait, refused };
  struct Answer {
    Verdict verdict;
    // For wait: how long until a code from this address is compared again (> 0).
    base::Duration retryAfter{};
  };

  // Whether a code from `peer` that comes now is compared.
  Answer ask(quint32 peer, base::Instant now) const;
  // A compared code from `peer` did not match. True when that was the address's last: it is refused now.
  bool wrong(quint32 peer, base::Instant now);

  int wrongCodes() const { return castWrong_; }

 private:
  struct Peer {
    int wrong = 0;
    base::Instant waitUntil{};
  };
  std::map<quint32, Peer> peers_;
  int castWrong_ = 0;
  base::Instant castWaitUntil_{};
};
