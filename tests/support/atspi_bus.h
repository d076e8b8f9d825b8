#pragma once
// The accessibility bus of a test: at-spi-bus-launcher started on the session bus the environment names
// (a test's private bus), ready once it answers for the accessibility bus's address, so that the
// applications started afterwards find it. Ended with the object.
#include <QProcess>
#include <QProcessEnvironment>

class AtspiBus {
 public:
  // `env`: the launcher's environment (its DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR); by default this
  // process's.
  explicit AtspiBus(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
  ~AtspiBus();
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;

  // Started and answering.
  bool ok() const { return ready_; }

 private:
  QProcess launcher_;
  bool ready_ = false;
};
