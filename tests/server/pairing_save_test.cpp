// Pairing through a real server on loopback when the paired phone cannot be saved: the disk is full, a
// directory stands where devices.json goes, or this run's host key is a temporary one. The phone must hear
// "busy" (try again later), never "ok" for a pairing that a restart forgets; the code stays live and the
// attempt is no wrong one, so the same code pairs once the fault is gone.
#include <sys/stat.h>

#include <QDir>
#include <memory>

#include "protocol/pairing_code.h"
#include "server/loopback_phone.h"
#include "support/server_fixture.h"
#include "support/small_tmpfs.h"

namespace {

enum class Fault { fullDisk, directoryAtList, temporaryIdentity };

}  // namespace

class PairingSaveTest : public ServerFixture {
 protected:
  void TearDown() override {
    server.reset();
    pump();
    PairingCode::shared().burn(QStringLiteral("test over"));
    Identity::setSharedForTesting(nullptr);
    ServerFixture::TearDown();
  }
  QJsonObject read(LoopbackPhone& sock) { return QJsonDocument::fromJson(sock.readLine()).object(); }

  std::unique_ptr<Identity> identity;
  std::unique_ptr<Server> server;
};

TEST_F(PairingSaveTest, APairingThatCannotBeSavedIsBusyAndKeepsTheCode) {
  const struct {
    const char* name;
    Fault fault;
    const char* why;  // how the window's and the log's reason begins
  } cases[] = {
      {"a directory at devices.json", Fault::directoryAtList, "devices.json could not be read ("},
      {"identity.bin unreadable", Fault::temporaryIdentity,
       "the host identity is temporary: identity.bin could not be read ("},
      // Last: it needs root for its disk, and skips the test without it.
      {"full disk", Fault::fullDisk, "devices.json could not be written (No space left on device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SmallTmpfs> fs;
    QString store = home.file(QStringLiteral("store-%1").arg(int(c.fault)));
    if (c.fault == Fault::fullDisk) {
      fs = std::make_unique<SmallTmpfs>(home.file(QStringLiteral("fs")), 1 << 20);
      if (!fs->ok()) GTEST_SKIP() << "the other cases passed; no small disk to fill: " << fs->error().toStdString();
      store = fs->path() + QStringLiteral("/store");
    }
    { Identity made(store); }
    if (c.fault == Fault::directoryAtList) {
      ASSERT_TRUE(QDir().mkpath(store + QStringLiteral("/devices.json/inside")));
    }
    if (c.fault == Fault::temporaryIdentity) {
      ASSERT_EQ(::unlink(QFile::encodeName(store + QStringLiteral("/identity.bin")).constData()), 0);
      ASSERT_TRUE(QDir().mkpath(store + QStringLiteral("/identity.bin/inside")));
    }
    identity = std::make_unique<Identity>(store);
    Identity::setSharedForTesting(identity.get());
    server = std::make_unique<Server>(*desktop, localConfig(0));
    pump();
    ASSERT_TRUE(server->state().listenPort());
    if (fs) {
      ASSERT_TRUE(fs->fill());
    }
    const QString logBefore = log();

    LoopbackPhone sock(QStringLiteral("socket"), [this] { pump(); });
    ASSERT_TRUE(sock.connectTo(*server->state().listenPort()));
    PairingPhone phone;
    std::optional<QString> code;
    // More tries than the wrong codes that retire a code: none of these counts as one.
    for (int attempt = 0; attempt < PairingCode::kMaxAttempts + 1; ++attempt) {
      SCOPED_TRACE(attempt);
      sock.writeRaw(phone.beginLine());
      const QJsonObject hi = read(sock);
      ASSERT_EQ(hi["t"].toString(), QStringLiteral("pair.hi"));
      pump();
      if (attempt == 0) code = PairingCode::box().live();
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(PairingCode::box().live(), code) << "each try reuses the one live code";
      EXPECT_EQ(PairingCode::shared().status(), std::nullopt) << "the window shows the code again for the try";
      sock.writeRaw(phone.confLine(hi, *code));
      EXPECT_EQ(read(sock), (QJsonObject{{"t", "pair.no"}, {"why", "busy"}}));
      pump();
      EXPECT_EQ(PairingCode::shared().attempts(), 0);
      EXPECT_EQ(PairingCode::box().live(), code);
      ASSERT_TRUE(PairingCode::shared().status().has_value());
      EXPECT_TRUE(PairingCode::shared().status()->contains(QLatin1String(c.why)))
          << PairingCode::shared().status()->toStdString();
    }
    const QString said = log().mid(logBefore.size());
    EXPECT_TRUE(
        said.contains(QStringLiteral("QL1: could not save the pairing with Pia's phone — ") + QLatin1String(c.why)))
        << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("QL1: paired with"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("pairing attempt failed"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("pairing code retired"))) << said.toStdString();
    EXPECT_TRUE(PairedDevices::shared().list().isEmpty());
    EXPECT_TRUE(identity->devices().isEmpty());

    if (c.fault != Fault::temporaryIdentity) {
      // The fault mended, the phone's next try with the same code pairs, and a restart keeps it.
      if (fs) fs->unfill();
      if (c.fault == Fault::directoryAtList) QDir(store + QStringLiteral("/devices.json")).removeRecursively();
      sock.writeRaw(phone.beginLine());
      const QJsonObject hi = read(sock);
      sock.writeRaw(phone.confLine(hi, *code));
      EXPECT_EQ(read(sock)["t"].toString(), QStringLiteral("pair.ok"));
      pump();
      EXPECT_EQ(PairingCode::shared().lastPaired(), phone.name);
      ASSERT_EQ(PairedDevices::shared().list().size(), 1);
      EXPECT_EQ(Identity(store).devices().size(), 1);
    }
    server.reset();
    pump();
    Identity::setSharedForTesting(nullptr);
    identity.reset();
    PairingCode::shared().burn(QStringLiteral("next case"));
    PairedDevices::shared().setList({});
  }
}
