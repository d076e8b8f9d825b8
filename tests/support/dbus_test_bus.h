#pragma once
// A private dbus-daemon for tests, standing in for both the session and the system bus (both addresses are
// pointed at it while it lives), and python3-dbusmock services started on it. The daemon dies with the test
// process, so a test that crashes leaves no bus behind (in a network namespace nobody could reach it). It
// activates no service (session_bus.conf): one it started would outlive it.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

class DbusTestBus {
 public:
  // `listen`: the address to listen on, for a process whose libraries keep the first bus address they read
  // (libdbus does); empty: one the daemon picks.
  explicit DbusTestBus(const QString& listen = QString());
  ~DbusTestBus();
  DbusTestBus(const DbusTestBus&) = delete;
  DbusTestBus& operator=(const DbusTestBus&) = delete;

  bool ok() const { return !address_.isEmpty(); }
  const QString& address() const { return address_; }
  // Starts `python3 -m dbusmock <args>` and waits until busName is owned on the bus. Killed with the bus
  // or by stopMock.
  bool startMock(const QString& busName, const QStringList& args);
  void stopMocks();

 private:
  QProcess daemon_;
  QString address_;
  std::vector<std::unique_ptr<QProcess>> mocks_;
  QByteArray oldSession_, oldSystem_;
};
