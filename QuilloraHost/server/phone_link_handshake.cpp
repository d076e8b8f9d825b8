// The plaintext handshake of the live connection (pairing, session confirmation, a hello's channel fields),
// and the hand-off to a second connection that probation vetted.
#include "base/json.h"
#include "base/queue_check.h"
#include "protocol/host_log.h"
#include "protocol/identity.h"
#include "protocol/pairing_code.h"
#include "server/host_state.h"
#include "server/phone_link.h"
#include "server/plain_fields.h"

using plain::channelFields;
using plain::stringOr;
using plain::typeOf;

// ---- the plaintext handshake

bool PhoneLink::handleHandshake(const QByteArray& line) {
  const auto obj = base::parseObject(line);
  const auto t = typeOf(obj);
  if (!t) return false;
  const quint64 live = liveConnection();

  if (*t == QLatin1String("pair.begin")) {
    const QString dev = stringOr(*obj, "dev", QString());
    const QString spk = stringOr(*obj, "spk", QString());
    const QString epk = stringOr(*obj, "epk", QString());
    const QString name = stringOr(*obj, "name", QStringLiteral("a phone"));
    const QString plat = stringOr(*obj, "plat", QStringLiteral("?"));
    std::optional<QString> code = PairingCode::box().live();
    if (code) {
      PairingCode::writeTestCode(*code);
      // The phone tries again with the same code after a pairing that could not be saved: show the code
      // again in place of that failure.
      base::mainQueue().async([] { PairingCode::shared().clearSaveFailure(); });
    } else {
      code = PairingCode::mintForHandshake();
      // Both run before this line's reply is written: whoever shows the code shows the minted one.
      base::mainQueue().async([w = anchor_.handle()] {
        PairingCode::shared().adoptMinted();
        if (PhoneLink* s = w.get()) s->state_.announcePairingBegan();
      });
    }
    send(ql1_->beginPairing(dev, spk, epk, name, plat, code, config_.computerName), live, false);
    // A person now reads the code off this screen and types it: that takes longer than a phone's own steps.
    if (ql1_->phase() == QL1Session::Phase::pairing) onPairingBegun(dev, spk);
    return true;
  }

  if (*t == QLatin1String("pair.cancel")) {
    if (ql1_->phase() != QL1Session::Phase::pairing) return true;
    ql1_->cancelPairing();
    base::mainQueue().async([] {
      PairingCode::shared().burn(QStringLiteral("cancelled on the phone"));
      PairingCode::shared().setStatus(QStringLiteral("Pairing was cancelled on phone"));
    });
    return true;
  }

  if (*t == QLatin1String("pair.conf")) {
    auto result = ql1_->confirmPairing(stringOr(*obj, "mac", QString()));
    if (result.paired) {
      const QString name = result.paired->name;
      base::mainQueue().async([name] {
        PairingCode::shared().noteSuccess(name);
        PairedDevices::shared().setList(Identity::shared().devices());
      });
    } else if (result.notSaved) {
      // The code was right: it stays live and this is no wrong attempt. The store logged why.
      base::mainQueue().async([why = *result.notSaved] { PairingCode::shared().noteSaveFailure(why); });
    } else {
      base::mainQueue().async([] { PairingCode::shared().noteFailure(); });
    }
    send(result.reply, live, false);
    return true;
  }

  if (*t == QLatin1String("ql.conf")) {
    const QJsonObject reply = ql1_->confirmSession(stringOr(*obj, "mac", QString()));
    send(reply, live, true);
    if (ql1_->phase() != QL1Session::Phase::open || !ql1_->device()) return true;
    sessionOpened(ql1_->device()->name, false);
    return true;
  }

  if (*t == QLatin1String("hello")) {
    if (auto f = channelFields(*obj)) helloQL1_ = HelloFields{f->tag, f->nonce, f->epk};
    return false;  // the dispatcher answers it
  }
  return false;
}

PhoneChannel::HelloAnswer PhoneLink::answerHello(int64_t version) {
  QUILLORA_ON_MAIN();
  helloVersion_ = version;
  const quint64 live = liveConnection();
  if (ql1_->phase() == QL1Session::Phase::open) {
    // A hello inside the sealed session only refreshes the phone's name and version: the session stays
    // open and keeps sealing. Its channel fields (if any) were never set aside: those only come in the clear.
    send(hiCommon(), live, false);
    return HelloAnswer::answered;
  }
  if (helloQL1_) {
    const HelloFields f = *helloQL1_;
    helloQL1_.reset();
    auto start = ql1_->beginSession(f.tag, f.nonce, f.epk);
    if (start.failure) {
      send(*start.failure, live, false);
      return HelloAnswer::answered;
    }
    QJsonObject hi = hiCommon();
    for (auto it = start.fields.begin(); it != start.fields.end(); ++it) hi.insert(it.key(), it.value());
    send(hi, live, false);
    return HelloAnswer::answered;
  }
  ql1_->setLegacy();
  return HelloAnswer::legacy;
}

void PhoneLink::sessionOpened(const QString& name, bool tookOver) {
  base::mainQueue().async([name] { PairingCode::shared().setConnected(name); });
  HostLog::write(QStringLiteral("QL1: session open with ") + name +
                 (tookOver ? QStringLiteral(" (took over from the previous phone)") : QString()));
  if (events_.sessionOpened) events_.sessionOpened(name, tookOver);
}

void PhoneLink::promote(Probation::Vetted vetted) {
  // The old phone's keys and buttons must not stay held by a phone that is gone.
  if (events_.liveChanged) events_.liveChanged(LiveChange::handedOff);
  if (connection_) connection_->cancel();  // silently: the old phone gets no message

  connection_ = std::move(vetted.conn);
  ql1_ = std::make_unique<QL1Session>(std::move(vetted.ql1));
  framer_ = std::move(vetted.framer);
  helloVersion_ = vetted.helloVersion;
  helloQL1_.reset();
  pairingPeer_.reset();
  pairingYields_.cancel();
  installLiveHandlers(connection_);
  schedulePumpOutput();  // senders that waited for the old connection are let go

  if (ql1_->device()) sessionOpened(ql1_->device()->name, true);
  // The connection keeps reading; its lines now reach the live loop. Lines already here are sealed.
  drainLines();
}
