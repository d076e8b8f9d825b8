#pragma once
// The accessibility bus of a test: at-spi-bus-launcher started on the session bus the environment names
// (a test's private bus), ready once it answers for the accessibility bus's address, so that the
// applications started afterwards find it. Ended with the object.
#include <QProcess>
#include <QProcessEnvironment>

#include "support/dbus_test_bus.h"
#include "support/xvfb.h"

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

// The whole desktop a screen-reader test reads applications on: a private X server (DISPLAY), a private
// session bus and the accessibility bus on it, started in that order and ended in reverse. An application
// started with appEnvironment() (or this process, after the same settings) is listed there.
class AtspiDesktop {
 public:
  // `screen`: as for XvfbServer ("1280x720x24").
  explicit AtspiDesktop(const QString& screen);

  bool ok() const { return x_.ok() && bus_.ok() && atspi_.ok(); }
  // This process's environment with Qt on the X server (xcb) and its accessibility bridge always on.
  static QProcessEnvironment appEnvironment();

 private:
  XvfbServer x_;
  DbusTestBus bus_;
  AtspiBus atspi_;  // after the bus: it is started on the session bus the environment now names
};
