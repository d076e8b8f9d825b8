/*
 * Launches the app a phone names and reports back only a failure. The launch runs on its own
 * serial queue, so a slow one does not block the main queue; the failure returns to the main queue
 * and goes to the connection that asked.
 */
#include "server/handlers/open_app_handler.h"

#include <QTextBoundaryFinder>

#include "base/scheduler.h"
#include "platform/app_launcher.h"
#include "protocol/host_log.h"
#include "server/host_state.h"
#include "server/phone_channel.h"

namespace {
// Counts characters as a reader sees them: an e with a combining accent is 1, though size() says
// 2. The loop ends when toNextBoundary returns -1.
qsizetype graphemeCount(const QString& s) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype n = 0;
  while (f.toNextBoundary() > 0) ++n;
  return n;
}
}  // namespace

OpenAppHandler::OpenAppHandler(PhoneChannel& phone, HostState& state, platform::AppLauncher& apps)
    : phone_(phone), state_(state), apps_(apps), launches_(std::make_unique<base::SerialQueue>("quillora.openapp")) {}

OpenAppHandler::~OpenAppHandler() {
  // With the anchor gone first, a failure still queued for the main queue finds no handler.
  anchor_.reset();
  launches_.reset();
}

void OpenAppHandler::handle(const InputEvent& ev) {
  const QString name = ev.as<InputEvent::OpenApp>().name.trimmed();
  if (name.isEmpty() || graphemeCount(name) > 64) return;
  state_.setLastEvent(QStringLiteral("open ") + name);
  HostLog::write(QStringLiteral("open app"));  // the name is the phone's business
  // The queue is joined before the handler (and the desktop) goes.
  launches_->async([w = anchor_.handle(), apps = &apps_, name, from = phone_.liveConnection()] {
    const platform::LaunchResult r = apps->launch(name);
    if (r == platform::LaunchResult::started) return;  // success is not reported
    base::mainQueue().async([w, name, from] {
      if (OpenAppHandler* s = w.get())
        s->phone_.send(QJsonObject{{"t", "openresult"}, {"ok", false}, {"app", name}}, from);
    });
  });
}
