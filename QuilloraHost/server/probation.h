#pragma once
// A second connection while a phone's session is open is vetted before it may take over: it may ping, greet
// and open a session of its own, everything else it says is dropped without a word, and an unknown phone
// learns nothing of the host. At most kMaxWaiting wait at once: when a newcomer makes one too many, the
// one that has shown least goes, the oldest of those that said nothing first, then of those whose words name
// no paired phone, so a flood of silent connections cannot push out a paired phone's hello; one that has
// not opened its session within kDeadlineSeconds is dropped and the open session stays. A
// connection whose session opens is handed to the owner with what it brought. Main queue only.
#include <QJsonObject>
#include <functional>
#include <map>
#include <memory>

#include "base/scheduler.h"
#include "base/weak_handle.h"
#include "protocol/ql1_session.h"
#include "server/connection.h"
#include "server/line_framer.h"

class Probation {
 public:
  // Room enough that a phone, which says its hello one round trip after it connects, is still here when
  // the hello comes even while a flood brings thousands of silent connections a second; each is a socket
  // and a small record, and one that says nothing is the first to go.
  static constexpr int kMaxWaiting = 32;
  static constexpr double kDeadlineSeconds = 15.0;

  // A connection that opened its session. The lines that followed its "ql.conf" are still in the framer,
  // and the connection keeps reading: the next owner installs its handlers before the next read.
  struct Vetted {
    ConnectionPtr conn;
    QL1Session ql1;
    LineFramer framer;
    int64_t helloVersion = 0;
  };

  // `hiCommon`: the fields of every "hi". `onVetted` may replace the live connection.
  Probation(std::function<QJsonObject()> hiCommon, std::function<void(Vetted)> onVetted);
  ~Probation();
  Probation(const Probation&) = delete;
  Probation& operator=(const Probation&) = delete;

  void admit(ConnectionPtr conn);
  // A connection that already waited and may have spoken: what it said is vetted now, and it is dropped
  // once `left` has passed.
  void admit(ConnectionPtr conn, LineFramer said, base::Duration left);
  size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    Vetted v;
    base::Timer deadline;
    bool heard = false;   // some bytes came
    bool paired = false;  // a hello whose tag names a paired phone
    int shown() const { return paired ? 2 : heard ? 1 : 0; }
    explicit Pending(ConnectionPtr c) : v{std::move(c), QL1Session(nullptr), LineFramer(), 0} {}
  };

  // Keeps the table within kMaxWaiting.
  void trim();
  void onRead(quint64 id, Connection::Read r, const QByteArray& bytes);
  void drain(Pending& p);
  void promote(quint64 id);
  static void writePlain(Connection& c, const QJsonObject& obj);

  std::function<QJsonObject()> hiCommon_;
  std::function<void(Vetted)> onVetted_;
  std::map<quint64, std::unique_ptr<Pending>> pending_;
  base::WeakAnchor<Probation> anchor_{this};
};
