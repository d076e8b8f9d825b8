#include "server/handlers/edge_handler.h"

#include "server/phone_channel.h"

using C = InputEvent::Case;

EdgeHandler::EdgeHandler(PhoneChannel& phone, platform::Desktop& desktop) : phone_(phone), desktop_(desktop) {}

EdgeHandler::~EdgeHandler() { edge_.reset(); }

EdgeDetector& EdgeHandler::edge() {
  if (!edge_) {
    // The reports run on the watcher's queue; send moves them to the main queue. The detector is joined
    // before the phone channel goes, so the channel outlives every report.
    PhoneChannel* phone = &phone_;
    edge_ = std::make_unique<EdgeDetector>(
        [phone](const QString& side, double position) {
          phone->send(QJsonObject{{"t", "edge"}, {"side", side}, {"y", position}});
        },
        [phone] {
          phone->send(QJsonObject{{"t", "edge.cancel"}});
        },
        desktop_);
  }
  return *edge_;
}

void EdgeHandler::handle(const InputEvent& ev) {
  switch (ev.kind()) {
    case C::edgeArm: edge().arm(ev.as<InputEvent::EdgeArm>().sides); return;
    case C::edgeDisarm: edge().disarm(); return;
    case C::edgeRelease: {
      const auto& m = ev.as<InputEvent::EdgeRelease>();
      edge().park(m.to, m.y);
      return;
    }
    case C::edgeEnter: {
      const auto& m = ev.as<InputEvent::EdgeEnter>();
      edge().enter(m.from, m.y);
      return;
    }
    default: return;
  }
}
