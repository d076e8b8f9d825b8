/*
 * Unpacks each overlay event into its typed payload and passes it to the overlay controller. Mode,
 * clear and timer events also leave a log line; target and ink events do not.
 */
#include "server/handlers/overlay_handler.h"

#include "desktop/overlay_view.h"
#include "protocol/host_log.h"

using C = InputEvent::Case;

void OverlayHandler::handle(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::ovlMode: {
      const auto& m = ev.as<InputEvent::OvlMode>();
      HostLog::write(QStringLiteral("overlay ") + m.mode);
      overlay_.setMode(m.mode, m.rf, m.dim, m.col);
      break;
    }
    case C::ovlMove: {
      const auto& m = ev.as<InputEvent::OvlMove>();
      // Both position events end in setTarget; the flag is false for ovlMove and true for
      // ovlCursor.
      overlay_.setTarget(QPointF(m.x, m.y), false);
      break;
    }
    case C::ovlCursor: {
      const auto& m = ev.as<InputEvent::OvlCursor>();
      overlay_.setTarget(QPointF(m.x, m.y), true);
      break;
    }
    case C::ovlInk: {
      const auto& m = ev.as<InputEvent::OvlInk>();
      overlay_.ink(m.phase, m.x, m.y);
      break;
    }
    case C::ovlClear:
      HostLog::write(QStringLiteral("overlay clear"));
      // view() can be null, and then there is no ink to clear.
      if (auto* view = overlay_.view()) view->clearInk();
      break;
    case C::ovlTimer: {
      const auto& m = ev.as<InputEvent::OvlTimer>();
      HostLog::write(m.on ? QStringLiteral("overlay timer on") : QStringLiteral("overlay timer off"));
      overlay_.setTimer(m.on, m.secs, m.warn);
      break;
    }
    default: break;
  }
}
