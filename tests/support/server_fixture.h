#pragma once
// A fixture for tests that run a real Server in this process: a private home and host log, no permission
// grants, and a pump that turns both the Qt loop (sockets) and the manual clock (the server's tasks).
#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>

#include "support/fake_desktop.h"
#include "protocol/host_log.h"
#include "server/server.h"
#include "support/manual_clock.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "support/host_log_text.h"

using NoGrants = fakes::NoGrants;

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static QCoreApplication* app = makeCoreApplicationIfNone();
    (void)app;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    HostLog::setPathForTesting(home.file("host.log"));
  }
  void pump() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      clock.clock.runPending();
    }
  }
  QString log() { return hostLogText(home.file("host.log")); }
  // A server that stays on this machine: no advertising, no network watch.
  static Server::Config localConfig(quint16 port) {
    Server::Config c;
    c.port = port;
    c.advertise = false;
    c.watchNetwork = false;
    c.computerName = QStringLiteral("test box");
    return c;
  }

  TempDir home;
  NoGrants grants;
  // The server's desktop: these grants, and inert fakes for the rest.
  std::unique_ptr<platform::Desktop> desktop =
      fakes::desktop([&](fakes::Backends& b) { b.grants = fakes::borrow(grants); });
  base::ScopedManualClock clock;
};
