#include "app/pairing_window.h"

#include "protocol/host_log.h"

namespace PairingWindow {
namespace {
std::function<void()>& presenter() {
  static std::function<void()> p;
  return p;
}
}  // namespace

void present() {
  if (presenter()) {
    presenter()();
    return;
  }
  // Never the code itself: the log is readable by anything the user runs.
  HostLog::write(QStringLiteral("pairing window: a pairing code is ready for the phone"));
}

void setPresenter(std::function<void()> p) { presenter() = std::move(p); }
}  // namespace PairingWindow
