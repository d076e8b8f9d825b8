/*
 * Turns the phone's screen-view events into calls on a ScreenViewStream. The constructor wires
 * that stream to the phone channel, host state and permissions through hooks, so the stream
 * reaches them without holding them itself. A subscribe event starts the stream; the follow, zoom,
 * pan and point events adjust it.
 */
#include "server/handlers/screen_view_handler.h"

#include "protocol/host_log.h"
#include "server/host_state.h"
#include "server/permissions.h"
#include "server/phone_channel.h"

using C = InputEvent::Case;

namespace {
// The shortest decimal that reads back as the same number, with at least one digit after the point.
QString shortestDecimal(double v) {
  QString s = QString::number(v, 'g', 17);
  // Tries rising precision until the text parses back to v: 1.25 fails with one and two digits and
  // stops at three. 17 digits are enough for any finite double.
  for (int p = 1; p <= 17; ++p) {
    const QString t = QString::number(v, 'g', p);
    if (t.toDouble() == v) {
      s = t;
      break;
    }
  }
  // A whole number gets a point, so 2 becomes "2.0"; exponent forms, infinities and NaN are left
  // alone.
  if (!s.contains('.') && !s.contains('e') && !s.contains("inf") && !s.contains("nan")) s += QStringLiteral(".0");
  return s;
}
}  // namespace

ScreenViewHandler::ScreenViewHandler(PhoneChannel& phone, HostState& state, HostPermissions& permissions,
                                     platform::Desktop& desktop)
    : capture_(desktop) {
  // The hooks capture by reference, so phone, state and permissions must outlive tv_.
  ScreenViewStream::Hooks hooks;
  hooks.liveConnection = [&phone] { return phone.liveConnection(); };
  hooks.send = [&phone](quint64 to, const QJsonObject& m) { phone.send(m, to); };
  hooks.wireBytes = [&phone](const QByteArray& line) { return phone.wireBytes(line); };
  hooks.sendBytes = [&phone](quint64 to, const QByteArray& b, std::function<void()> done) {
    phone.sendBytes(to, b, std::move(done));
  };
  hooks.cancelConnection = [&phone](quint64 c) { phone.cancel(c); };
  // Refreshes first and reads the flag afterwards, so the stream gets the current answer.
  hooks.refreshScreenRecording = [&permissions, &state] {
    permissions.refreshScreenRecording();
    return state.screenRecordingTrusted();
  };
  hooks.setLastEvent = [&state](const QString& e) { state.setLastEvent(e); };
  tv_ = std::make_unique<ScreenViewStream>(capture_, std::move(hooks));
}

// The stream goes first, while the capture_ it was built on still exists.
ScreenViewHandler::~ScreenViewHandler() { tv_.reset(); }

void ScreenViewHandler::handle(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::tvSub: {
      const auto& m = ev.as<InputEvent::TvSub>();
      HostLog::write(QStringLiteral("tv subscribed %1x%2 z=%3 follow=%4")
                         .arg(m.w)
                         .arg(m.h)
                         .arg(shortestDecimal(m.zoom), m.follow));
      tv_->startTV(m.w, m.h, m.zoom, m.follow);
      break;
    }
    case C::tvUnsub:
      HostLog::write(QStringLiteral("tv unsubscribed"));
      tv_->stopTV();
      break;
    case C::tvFollow: tv_->setFollow(ev.as<InputEvent::TvFollow>().mode); break;
    case C::tvZoom: tv_->setZoom(ev.as<InputEvent::TvZoom>().zoom); break;
    case C::tvPan: {
      const auto& m = ev.as<InputEvent::TvPan>();
      tv_->setPan(m.dx, m.dy);
      break;
    }
    case C::tvPoint: {
      const auto& m = ev.as<InputEvent::TvPoint>();
      tv_->pointAt(m.x, m.y, m.seq);
      break;
    }
    default: break;
  }
}
