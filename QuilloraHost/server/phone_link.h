#pragma once
// The phone link: everything between the TCP port and a decoded phone message. It owns the listener (bind
// retry, fall-back to a port the system picks, advertising once bound), the live connection with its line
// framing and QL1 session, the plaintext handshake (pairing, session confirmation, a hello's channel
// fields), probation of a second connection while a session is open and the hand-off when that connection
// proves it is a paired phone. Before a session opens, a connection has kProbationSeconds to open one
// (kPairingSeconds from its first "pair.begin", which waits for a person; a repeat re-arms nothing). A
// newcomer never pushes aside a connection whose handshake is under way, and one that has said nothing
// pushes aside nobody: newcomers wait (at most kMaxWaiting, none longer than kProbationSeconds; when the
// table is full, the one that has shown least goes) and take the live place once it is free, or, once they
// have begun a pairing or a session, from a live connection whose own handshake is not under way. A pairing
// holds the place kProbationSeconds from its first "pair.begin" against everyone, and after that gives way
// only to the same phone beginning again (the device id and key of its first "pair.begin") or to a hello
// whose tag names a paired phone. It reports upward through Events and publishes listening and port in the
// host state; it knows nothing of what the messages mean. Main queue only, except send and sendLine.
#include <QJsonObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "base/scheduler.h"
#include "base/weak_handle.h"
#include "protocol/input_event.h"
#include "protocol/ql1_session.h"
#include "server/connection.h"
#include "server/line_framer.h"
#include "server/listener.h"
#include "server/phone_channel.h"
#include "server/probation.h"

class HostState;
namespace platform {
class Advertiser;
}

class PhoneLink : public PhoneChannel {
 public:
  static constexpr int kMaxProbation = Probation::kMaxWaiting;
  static constexpr double kProbationSeconds = Probation::kDeadlineSeconds;
  static constexpr int kMaxWaiting = 4;
  // From the pairing's start: time for a person to read the code and type it on the phone.
  static constexpr double kPairingSeconds = 120.0;

  struct Config {
    // None: a port the system chooses from the start.
    std::optional<quint16> port;
    QString serviceName;
    // The computer's name for "hi" and pairing.
    QString computerName;
    // Advertises the service once the listener is up; null: nothing leaves the machine.
    std::unique_ptr<platform::Advertiser> advertiser;
    // Whether "hi" offers direct casting.
    std::function<bool()> directCast;
  };

  // Why the live connection changed.
  enum class LiveChange {
    // A new connection became the live one in place of none, or of one whose session never opened.
    accepted,
    // A vetted phone took over from the open session; the old phone is gone without a word.
    handedOff,
    // The live connection closed; none is live now.
    lost,
  };

  struct Events {
    // Each decoded message of the live connection that the handshake did not consume.
    std::function<void(const InputEvent&)> message;
    std::function<void(const QString& name, bool tookOver)> sessionOpened;
    // Runs before the new connection's first line is read.
    std::function<void(LiveChange)> liveChanged;
  };

  PhoneLink(Config config, HostState& state, Events events);
  ~PhoneLink() override;

  // PhoneChannel
  void send(const QJsonObject& message, ConnectionId to = 0, bool plaintext = false) override;
  void sendLine(const QByteArray& line, ConnectionId to = 0) override;
  std::optional<QByteArray> wireBytes(const QByteArray& line) override;
  void sendBytes(ConnectionId to, const QByteArray& bytes, std::function<void()> done) override;
  void cancel(ConnectionId connection) override;
  void whenOutputBelow(ConnectionId to, qint64 bytes, std::function<void()> ready) override;
  ConnectionId liveConnection() const override { return connection_ ? connection_->id() : 0; }
  QString deviceId() const override;
  bool sessionOpen() const override { return connection_ && ql1_->phase() == QL1Session::Phase::open; }
  int64_t helloVersion() const override { return helloVersion_; }
  HelloAnswer answerHello(int64_t version) override;
  QJsonObject hiCommon() const override;

  // For tests and tools.
  QL1Session::Phase phase() const { return ql1_->phase(); }
  size_t pendingCount() const { return probation_.size(); }
  size_t waitingCount() const { return waiting_.size(); }
  // Output of the live connection not yet handed to the system.
  qint64 queuedOutput() const { return connection_ ? connection_->queuedOutput() : 0; }
  int portAttempts() const { return portAttempts_; }
  // The host is quitting: the port is let go now, not when the rest of the teardown is done, and no retry
  // takes it again.
  void stopListening();
  // Moves the live session's record counters (the end of the 2^32 range cannot be reached by sending).
  void setSessionCountersForTesting(uint64_t in, uint64_t out) { ql1_->setCountersForTesting(in, out); }

 private:
  void startListener(std::optional<quint16> port);
  void onListenerState(Listener* l, Listener::State s);

  void accept(ConnectionPtr conn);
  // `said`: what it sent while it waited, handled now as the live connection's first lines.
  void takeLive(ConnectionPtr conn, LineFramer said);
  // Closes the live connection `seconds` from now unless its session has opened by then.
  void armLiveDeadline(double seconds);
  void wait(ConnectionPtr conn);
  void onWaitingRead(quint64 id, Connection::Read r, const QByteArray& bytes);
  void dropWaiting(quint64 id);
  // Gives the live place to a waiting connection when it may have it, or sends them all to probation once
  // a session is open.
  void seatWaiting();
  // seatWaiting after the current line's handling, which a hand-off must not pull the connection from under.
  void postSeating();
  struct Waiting;
  // Whether `w` may take the live place now (there is a live connection, and it is not closing): never
  // from a session handshake under way, nor from a pairing in the first kProbationSeconds after the
  // connection's first "pair.begin"; from a pairing after those only the same phone or a paired one;
  // otherwise anyone who began a pairing or a session.
  bool mayTakeLive(const Waiting& w) const;
  // The live connection began a pairing: it may stay kPairingSeconds, and holds its place for
  // kProbationSeconds, both from this first one.
  void onPairingBegun(const QString& dev, const QString& spk);
  // Keeps the waiting table within kMaxWaiting: the one that has shown least goes.
  void trimWaiting();
  void installLiveHandlers(const ConnectionPtr& conn);
  void onLiveRead(Connection* c, Connection::Read r, const QByteArray& bytes);
  void drainLines();
  void onLiveClosed(Connection* c);

  // True when the line belonged to the handshake and was answered here.
  bool handleHandshake(const QByteArray& line);
  void sessionOpened(const QString& name, bool tookOver);

  // The vetted connection becomes the live one in place of the open session's.
  void promote(Probation::Vetted vetted);

  // Wakes the first sender waiting for room in the live connection's output, if there is room.
  void schedulePumpOutput();
  void pumpOutput();

  Config config_;
  HostState& state_;
  Events events_;
  base::WeakAnchor<PhoneLink> anchor_{this};

  Listener* listener_ = nullptr;  // owned; old ones are deleted later (they may be inside their own callback)
  base::Timer portRetry_;
  int portAttempts_ = 0;

  ConnectionPtr connection_;
  LineFramer framer_;
  std::unique_ptr<QL1Session> ql1_;
  base::Timer liveDeadline_;
  base::Timer pairingYields_;  // active while a pairing just begun holds the live place
  // The device id and key of the live connection's first "pair.begin"; none until it begins a pairing.
  struct PairingPeer {
    QString dev, spk;
  };
  std::optional<PairingPeer> pairingPeer_;
  int64_t helloVersion_ = 0;
  struct HelloFields {
    QString tag, nonce, epk;
  };
  // A plaintext hello's channel fields, set aside for the answer to that hello.
  std::optional<HelloFields> helloQL1_;
  base::Timer drain_;
  struct OutputWaiter {
    ConnectionId to;
    qint64 below;
    std::function<void()> ready;
  };
  std::deque<OutputWaiter> outputWaiters_;
  bool outputPumpPosted_ = false;
  struct Waiting {
    ConnectionPtr conn;
    LineFramer said;
    base::Instant arrived{};
    base::Timer deadline;
    bool heard = false;                  // its first line came
    bool spoke = false;                  // and it began a pairing or a session
    bool pairedHello = false;            // with a hello whose tag names a paired phone
    std::optional<PairingPeer> pairing;  // or with this "pair.begin"
    // 0 nothing yet, 1 something, 2 the start of a pairing or a session, 3 a paired phone's hello.
    int shown() const { return pairedHello ? 3 : spoke ? 2 : (heard || said.pending() > 0) ? 1 : 0; }
  };
  std::deque<std::unique_ptr<Waiting>> waiting_;  // oldest first
  bool seatingPosted_ = false;
  // Sends posted on the main thread and not yet run: no waiting connection takes the place before they are.
  int answersPosted_ = 0;
  // Marks one of them run when it goes out of scope (whichever way the send ends), and looks at those who
  // wait once none is left.
  struct AnswerOut {
    PhoneLink& link;
    bool counted;
    AnswerOut(PhoneLink& l, bool c) : link(l), counted(c) {}
    ~AnswerOut() {
      if (counted && --link.answersPosted_ == 0 && !link.waiting_.empty()) link.postSeating();
    }
  };
  Probation probation_{[this] { return hiCommon(); }, [this](Probation::Vetted v) { promote(std::move(v)); }};
};
