#pragma once
// A fixture for tests that run a real Server in this process: a private home and host log, no permission
// grants, and a pump that turns both the Qt loop (sockets) and the manual clock (the server's tasks).
#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>

#include "platform/permissions.h"
#include "protocol/host_log.h"
#include "server/server.h"
#include "support/manual_clock.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "support/host_log_text.h"

class NoGrants : public platform::Permissions {
 public:
  bool isTrusted() override { return false; }
  bool canPostEvents() override { return false; }
  bool canCaptureScreen() override { return false; }
  bool canRecordSound() override { return false; }
  void requestAccessibility() override {}
  void requestScreenCapture() override {}
  void openSettingsPane(const QString&) override {}
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static QCoreApplication* app = makeCoreApplicationIfNone();
    (void)app;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    HostLog::setPathForTesting(home.file("host.log"));
    platform::setPermissionsForTesting(&grants);
  }
  void TearDown() override { platform::setPermissionsForTesting(nullptr); }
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
  base::ScopedManualClock clock;
};
