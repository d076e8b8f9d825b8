/*
 * Checks the host identity store through what it leaves behind. An Identity opened on a directory
 * reads or creates identity.bin there and keeps the paired devices in devices.json; the tests
 * damage, lock or replace those files, then judge the result by the bytes and modes on disk, the
 * lines in the host log, and a second Identity opened on the same directory, which sees only what
 * was really saved. Each fixture test has its own temporary directory for store and log. A test
 * that plants a devices.json creates the identity first, since a list found without its key is
 * moved aside.
 */
#include "protocol/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>

#include "base/base64.h"
#include "protocol/host_log.h"
#include "support/manual_clock.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace {

// Gives an empty array when the file cannot be opened, so a missing file and an empty one look the
// same here; tests that need the difference check existence or size as well.
QByteArray readAll(const QString& p) {
  QFile f(p);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The ASSERT returns from this helper only: after a failed open the calling test is marked failed
// but runs on. The bytes are out when f closes at the end of the scope.
void writeFile(const QString& p, const QByteArray& bytes) {
  QFile f(p);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Uses lstat, so a link reports its own mode and not that of its target. A path that cannot be
// examined gives 0, which fails a comparison with 0600 or 0700.
unsigned modeOf(const QString& p) {
  struct stat st {};
  if (::lstat(QFile::encodeName(p).constData(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

QString newSpk() { return QString::fromLatin1(base::base64Encode(QL1::PrivateKey::generate()->publicKey().spki())); }

// The default spk is evaluated at each call, so two devices made without one have different keys
// even when dev is the same. pairedAt is a whole second in UTC, so it survives the trip through
// JSON and can be compared exactly.
Identity::Device device(const QString& dev, const QString& name, const QString& spk = newSpk()) {
  return {
      dev,         spk, name, QStringLiteral("android"), QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()),
      std::nullopt};
}

}  // namespace

// Gives each test an empty directory and a log of its own. The store directory is not created
// here: opening an Identity does that, or the test calls mkpath when it must plant a file first.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { HostLog::setPathForTesting(logPath); }
  // The log path is shared by the whole process, so it must not keep pointing into tmp, which goes
  // away with the fixture. The flush comes first, while the path is still the one of this test.
  void TearDown() override {
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  // Flushes before reading, so that records written just before the call are seen. The text covers
  // the whole test so far; a loop over cases must look for something unique to its round or cut
  // off the earlier part.
  QString log() {
    HostLog::flush();
    return QString::fromUtf8(readAll(logPath));
  }
  QString store() const { return tmp.file("store"); }
  // The store with its host identity, as a host that paired phones leaves it (without identity.bin, the
  // phones of a devices.json written next are not this host's).
  void makeStore() { Identity made(store()); }
  QString file(const char* name) const { return store() + '/' + QLatin1String(name); }

  // Must stay above logPath: members are initialised in the order of declaration, and the
  // initialiser of logPath calls tmp.file().
  TempDir tmp;
  QString logPath = tmp.file("host.log");
  base::ScopedManualClock clock;
};

TEST_F(IdentityTest, SurvivesARestartWithItsFilesPrivate) {
  QString hid;
  QByteArray pub;
  {
    Identity first(store());
    ASSERT_TRUE(first.valid());
    hid = first.hostID();
    pub = first.publicKeyDER();
    // Saving a device is also what creates devices.json, whose mode is checked below.
    first.remember(device(QStringLiteral("d1"), QStringLiteral("Pixel")));
  }
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(hid).hasMatch()) << hid.toStdString();
  // The log shows only the first 8 of the 32 hex digits, followed by an ellipsis character.
  EXPECT_TRUE(
      log().contains(QStringLiteral("QL1: generated a new host identity (") + hid.left(8) + QChar(0x2026) + ')'));
  const QByteArray bin = readAll(file("identity.bin"));
  // The layout is a 32-byte private scalar followed by the 16-byte host ID, 48 bytes in all; hence
  // mid(32) is the ID, and its hex form is the 32 digits matched above.
  ASSERT_EQ(bin.size(), 48);
  EXPECT_EQ(QString::fromLatin1(bin.mid(32).toHex()), hid);
  EXPECT_EQ(modeOf(file("identity.bin")), 0600u);
  EXPECT_EQ(modeOf(file("devices.json")), 0600u);
  EXPECT_EQ(modeOf(store()), 0700u);

  Identity second(store());
  EXPECT_EQ(second.hostID(), hid);
  EXPECT_EQ(second.publicKeyDER(), pub);
  EXPECT_TRUE(second.persistent());
  EXPECT_EQ(readAll(file("identity.bin")), bin);  // a valid file is never rewritten
  const auto list = second.devices();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].name, QStringLiteral("Pixel"));
  EXPECT_EQ(list[0].pairedAt, QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()));
  EXPECT_FALSE(list[0].lastSeen.has_value());
  // One such line after two openings: the second Identity read the key and did not make another.
  EXPECT_EQ(log().count(QStringLiteral("generated a new host identity")), 1);
}

TEST_F(IdentityTest, MalformedIdentityFileIsReplaced) {
  // The curve order n itself is one past the largest valid scalar.
  const QByteArray order = QByteArray::fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // The first two are one byte short of and one byte over the 48 that a file must have. The other
  // two have the right length and fail only on the value, since a valid scalar lies between 1 and
  // n - 1.
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"47 bytes", QByteArray(47, '\x01')},
      {"49 bytes", QByteArray(49, '\x01')},
      {"zero scalar", QByteArray(48, '\0')},
      {"scalar equal to the order", order + QByteArray(16, '\x07')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is not emptied between rounds: from the second one on, writeFile overwrites the
    // good identity that the round before left.
    QDir().mkpath(store());
    writeFile(file("identity.bin"), c.bytes);
    Identity id(store());
    ASSERT_TRUE(id.valid());
    EXPECT_TRUE(id.persistent());
    const QByteArray bin = readAll(file("identity.bin"));
    ASSERT_EQ(bin.size(), 48);
    EXPECT_NE(bin, c.bytes);
    EXPECT_EQ(QString::fromLatin1(bin.mid(32).toHex()), id.hostID());
    EXPECT_EQ(modeOf(file("identity.bin")), 0600u);
    // The log still holds the lines of earlier rounds, so the start of the new ID is what ties the
    // message to this one.
    EXPECT_TRUE(log().contains(QStringLiteral("QL1: generated a new host identity (") + id.hostID().left(8)));
    EXPECT_EQ(Identity(store()).hostID(), id.hostID());
  }
}

TEST_F(IdentityTest, UnreadableIdentityFileIsLeftAlone) {
  // A read error that is not "missing" must not unpair every phone by replacing the key.
  ASSERT_TRUE(QDir().mkpath(file("identity.bin")));
  // A directory at the path cannot be read as a file by any user, root included, so the test does
  // not depend on who runs it.
  Identity id(store());
  EXPECT_TRUE(id.valid());
  EXPECT_FALSE(id.persistent());
  EXPECT_TRUE(QFileInfo(file("identity.bin")).isDir());
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: could not read identity.bin")));
  // No write was even tried: the key of this run lives in memory only, which is what persistent()
  // being false reports.
  EXPECT_FALSE(log().contains(QStringLiteral("could not write identity.bin")));
  EXPECT_NE(Identity(store()).hostID(), id.hostID());  // each such run is on its own key
}

// Two different answers to a file that is not as it should be: a mode that is too open is
// tightened and the key kept, while a file owned by another user costs the key.
TEST_F(IdentityTest, KeyFileMustBePrivateAndOurs) {
  QString hid;
  { hid = Identity(store()).hostID(); }
  ASSERT_EQ(::chmod(QFile::encodeName(file("identity.bin")).constData(), 0644), 0);
  EXPECT_EQ(Identity(store()).hostID(), hid);
  EXPECT_EQ(modeOf(file("identity.bin")), 0600u);

  // The mode half has been checked by now; without root the test ends here and is reported as
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  ASSERT_EQ(::chown(QFile::encodeName(file("identity.bin")).constData(), 65534, 65534), 0);
  // Running as root, the process can still read the file after the chown, so the new key comes
  // from the check of the owner and not from a failed read.
  Identity replaced(store());
  EXPECT_NE(replaced.hostID(), hid);
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: identity.bin does not belong to this user — replacing it")));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(file("identity.bin")).constData(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(IdentityTest, LinkAtIdentityPathIsReplacedNotFollowed) {
  QDir().mkpath(store());
  const QString victim = tmp.file("victim");
  writeFile(victim, "keep me");
  ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(file("identity.bin")).constData()), 0);
  Identity id(store());
  // The 7 bytes are no valid identity, so a new one had to be written. Writing through the link
  // would have put its 48 bytes into the victim.
  EXPECT_EQ(readAll(victim), QByteArray("keep me"));
  EXPECT_FALSE(QFileInfo(file("identity.bin")).isSymLink());
  EXPECT_EQ(readAll(file("identity.bin")).size(), 48);
}

TEST_F(IdentityTest, SupportDirectoryIsPrivateUnderDataHome) {
  const QByteArray old = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.file("data")));
  const QString dir = Identity::supportDirectory();
  // Put back before the checks, because the environment belongs to the process and later tests
  // would inherit the change. A null value means that the variable was not set, which differs from
  // set but empty.
  if (old.isNull()) qunsetenv("XDG_DATA_HOME");
  else qputenv("XDG_DATA_HOME", old);
  EXPECT_EQ(dir, tmp.file("data") + QStringLiteral("/Quillora Host"));
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(IdentityTest, RememberForgetAndSeen) {
  makeStore();
  // An edited file may hold duplicates of one dev.
  const auto a = device(QStringLiteral("A"), QStringLiteral("a1")),
             a2 = device(QStringLiteral("A"), QStringLiteral("a2")),
             b = device(QStringLiteral("B"), QStringLiteral("b"));
  writeFile(file("devices.json"), Identity::encodeDevices({a, b, a2}));
  Identity id(store());

  id.remember(device(QStringLiteral("A"), QStringLiteral("a3")));
  // From A/a1, B, A/a2 the pairing of A drops both old records of A and appends the new one, which
  // leaves B, A/a3.
  auto list = id.devices();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].dev, QStringLiteral("B"));
  EXPECT_EQ(list[1].name, QStringLiteral("a3"));
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: paired with a3 (android)")));

  // Unknown dev: no save, no log.
  const QByteArray before = readAll(file("devices.json"));
  ::unlink(QFile::encodeName(file("devices.json")).constData());
  // With the file gone, a save by either call would create it again, so its absence afterwards
  // proves that nothing was written.
  id.forget(QStringLiteral("nobody"));
  id.noteSeen(QStringLiteral("nobody"));
  EXPECT_FALSE(QFile::exists(file("devices.json")));
  EXPECT_FALSE(log().contains(QStringLiteral("removed paired device")));
  // Restores the list of B and a3 for the steps that follow.
  writeFile(file("devices.json"), before);

  id.noteSeen(QStringLiteral("B"));
  {
    // Read by a fresh Identity, so the time must have reached the disk and not just the memory of
    // id. The 5 seconds allow for a slow run.
    const auto reread = Identity(store()).devices();
    ASSERT_EQ(reread.size(), 2);
    ASSERT_TRUE(reread[0].lastSeen.has_value());
    EXPECT_LE(qAbs(reread[0].lastSeen->secsTo(QDateTime::currentDateTimeUtc())), 5);
    EXPECT_FALSE(reread[1].lastSeen.has_value());
    // A device that was not seen has no lastSeen key at all, rather than a null.
    EXPECT_FALSE(readAll(file("devices.json")).contains("\"lastSeen\":null"));
  }

  id.forget(QStringLiteral("B"));
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: removed paired device b")));
  EXPECT_EQ(id.devices().size(), 1);

  id.forgetAll();
  // The file stays, holding an empty list. That is so because this one has no unreadable records,
  // which forgetAll would keep.
  EXPECT_EQ(readAll(file("devices.json")), QByteArray("[]"));
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: removed all paired devices")));
  EXPECT_EQ(modeOf(file("devices.json")), 0600u);
}

// Differs from remember, which drops all records of a dev: forget takes out one, so a duplicate
// from an edited file survives the first call.
TEST_F(IdentityTest, ForgetRemovesOnlyTheFirstDuplicate) {
  makeStore();
  writeFile(file("devices.json"), Identity::encodeDevices({device(QStringLiteral("A"), QStringLiteral("first")),
                                                           device(QStringLiteral("A"), QStringLiteral("second"))}));
  Identity id(store());
  id.forget(QStringLiteral("A"));
  const auto list = Identity(store()).devices();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].name, QStringLiteral("second"));
}

TEST_F(IdentityTest, UnreadableRecordIsSkippedOthersKept) {
  makeStore();
  const QString spk = newSpk();
  // Five entries, of which three are unreadable: one lacks platform, one has a string for its
  // date, and 17 is not an object. The last entry is kept although "AAAA" decodes to three bytes,
  // too few for a key: loading does not reject a record for that.
  const QByteArray json =
      QByteArrayLiteral("[") + R"({"dev":"good1","spk":")" + spk.toLatin1() +
      R"(","name":"One","platform":"ios","pairedAt":700000000.5},)" +
      R"({"dev":"noplat","spk":"AAAA","name":"Two","pairedAt":1},)" +
      R"({"dev":"strdate","spk":"AAAA","name":"Three","platform":"ios","pairedAt":"yesterday"},)" + R"(17,)" +
      R"({"dev":"good2","spk":"AAAA","name":"Four","platform":"android","pairedAt":1,"lastSeen":2})" + "]";
  writeFile(file("devices.json"), json);
  Identity id(store());
  auto list = id.devices();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].dev, QStringLiteral("good1"));
  // Dates in the file count seconds from 2001-01-01 UTC, which is 978307200 in Unix time. So
  // 700000000.5 becomes 1678307200.5 s, or 1678307200500 ms; the half second must not be lost.
  EXPECT_EQ(list[0].pairedAt,
            QDateTime::fromMSecsSinceEpoch((978307200LL + 700000000LL) * 1000 + 500, QTimeZone::utc()));
  EXPECT_EQ(list[1].dev, QStringLiteral("good2"));
  ASSERT_TRUE(list[1].lastSeen.has_value());
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: skipped 3 unreadable record(s) in devices.json")));

  id.remember(device(QStringLiteral("new"), QStringLiteral("Five")));
  list = Identity(store()).devices();
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[0].dev, QStringLiteral("good1"));
  EXPECT_EQ(list[2].dev, QStringLiteral("new"));
}

TEST_F(IdentityTest, DamagedListIsMovedAsideBeforeAnythingIsWritten) {
  // An empty file counts as damage and not as an empty list, and so does sound JSON whose top
  // level is not an array. The garbage has its length given, 11 bytes, because it is binary data.
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"0 bytes", QByteArray()},
      {"garbage", QByteArray("\x89\x01{not json", 11)},
      {"an object, not a list", R"({"dev":"A","spk":"AAAA","name":"a","platform":"ios","pairedAt":1})"},
      {"a string", R"("devices")"},
  };
  // Matches a UTC stamp such as 20240102T030405Z, with or without a number after it.
  const QRegularExpression asideName(QStringLiteral("^devices\\.json\\.damaged-\\d{8}T\\d{6}Z(-\\d+)?$"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copy set aside by the round before; otherwise the count of exactly one below
    // would fail.
    QDir(store()).removeRecursively();
    makeStore();
    writeFile(file("devices.json"), c.bytes);
    Identity id(store());
    EXPECT_TRUE(id.devices().isEmpty());
    const QStringList aside = QDir(store()).entryList({QStringLiteral("devices.json.damaged-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
    EXPECT_TRUE(asideName.match(aside[0]).hasMatch()) << aside[0].toStdString();
    EXPECT_EQ(readAll(store() + '/' + aside[0]), c.bytes);
    EXPECT_EQ(modeOf(store() + '/' + aside[0]), 0600u);
    EXPECT_TRUE(log().contains(QStringLiteral("QL1: devices.json is damaged — moved it aside as ") + aside[0]));

    // The next pairing writes a new list; the copy stays as it was.
    ASSERT_TRUE(id.remember(device(QStringLiteral("new"), QStringLiteral("New"))));
    const auto list = Identity(store()).devices();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].dev, QStringLiteral("new"));
    EXPECT_EQ(readAll(store() + '/' + aside[0]), c.bytes);
  }
}

TEST_F(IdentityTest, UnreadableRecordsStayInTheFileAtEverySave) {
  makeStore();
  // The uneven spacing here and the escaped quotes, comma and brackets in the next record are
  // deliberate. The checks compare bytes, so a record that was parsed and written out anew, or
  // split at a comma inside a string, would be noticed.
  const QByteArray noPlatform = R"({ "dev": "noplat", "spk":"AAAA", "name":"Two","pairedAt":1 })";
  const QByteArray stringDate =
      R"({"dev":"strdate","spk":"AAAA","name":"Three \"x\", [y]","platform":"ios","pairedAt":"yesterday"})";
  // Takes the brackets off the encoded one-device list and splices the raw records in behind it,
  // giving one good entry and three unreadable ones in a single array.
  writeFile(file("devices.json"),
            "[" + Identity::encodeDevices({device(QStringLiteral("good"), QStringLiteral("One"))}).mid(1).chopped(1) +
                ",\n  " + noPlatform + ", 17 ,\n" + stringDate + "]");
  Identity id(store());
  ASSERT_EQ(id.devices().size(), 1);
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: skipped 3 unreadable record(s) in devices.json")));

  // Run after each kind of save. The unreadable records must come back byte for byte and in their
  // old order, while the blanks around 17 may go: " 17 ," in the input is ",17," once saved.
  const auto keepsThem = [&](const char* after) {
    SCOPED_TRACE(after);
    const QByteArray text = readAll(file("devices.json"));
    EXPECT_TRUE(text.contains(noPlatform)) << text.toStdString();
    EXPECT_TRUE(text.contains(stringDate)) << text.toStdString();
    EXPECT_TRUE(text.contains(",17,")) << text.toStdString();
    QList<QByteArray> unreadable;
    const auto decoded = Identity::decodeDevices(text, &unreadable);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(unreadable, (QList<QByteArray>{noPlatform, "17", stringDate}));
  };
  ASSERT_TRUE(id.remember(device(QStringLiteral("new"), QStringLiteral("Five"))));
  keepsThem("remember");
  id.noteSeen(QStringLiteral("good"));
  keepsThem("noteSeen");
  ASSERT_TRUE(id.forget(QStringLiteral("good")));
  keepsThem("forget");
  // Clears only the devices that could be read, so the file does not shrink to "[]" here.
  ASSERT_TRUE(id.forgetAll());
  keepsThem("forgetAll");
  EXPECT_TRUE(Identity(store()).devices().isEmpty());
}

TEST_F(IdentityTest, UnreadableListIsNotOverwritten) {
  // devices.json that cannot be read (here: a directory stands at the path) is not replaced, and no phone
  // is paired while it cannot be saved with the others.
  QDir().mkpath(file("devices.json"));
  Identity id(store());
  // The result is false on failure and then carries the reason in error(), the same text that the
  // log line ends with.
  const auto saved = id.remember(device(QStringLiteral("during"), QStringLiteral("During")));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().startsWith(QStringLiteral("devices.json could not be read (")))
      << saved.error().toStdString();
  EXPECT_TRUE(QFileInfo(file("devices.json")).isDir());
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: could not read devices.json")));
  EXPECT_TRUE(
      log().contains(QStringLiteral("QL1: could not save the pairing with During — devices.json could not be read (")));
  EXPECT_FALSE(log().contains(QStringLiteral("QL1: paired with During")));
  EXPECT_TRUE(id.devices().isEmpty());

  // Once readable again, the file's phones are there.
  QDir(file("devices.json")).removeRecursively();
  writeFile(file("devices.json"), Identity::encodeDevices({device(QStringLiteral("old"), QStringLiteral("Old"))}));
  // Asked of the same Identity that failed before: a failed read is not remembered as an empty
  // list, and the file is tried again.
  const auto list = id.devices();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].dev, QStringLiteral("old"));
  EXPECT_TRUE(id.remember(device(QStringLiteral("during"), QStringLiteral("During"))));
  EXPECT_EQ(Identity(store()).devices().size(), 2);
}

TEST_F(IdentityTest, DamagedOrMissingIdentityTakesItsPhonesAside) {
  // The phones of devices.json were paired with the old key: under a new one each would fail with "mac".
  const QByteArray phones = Identity::encodeDevices({device(QStringLiteral("A"), QStringLiteral("Ana"))});
  // Whatever is wrong with the key, its list must go too, even one that is itself damaged and
  // cannot be parsed. Only an empty list stays where it is, as it holds no phone of the old key.
  const struct {
    const char* name;
    std::optional<QByteArray> identity;  // nullopt: no identity.bin
    QByteArray list;
    bool listAside;
  } cases[] = {
      {"0 bytes", QByteArray(), phones, true},
      {"garbage of the right length", QByteArray(48, '\0'), phones, true},
      {"a JSON file", R"({"privateKey":"AAAA","hostID":"0011"})", phones, true},
      {"missing", std::nullopt, phones, true},
      {"damaged, with a damaged list", QByteArray(47, '\x01'), "[{oops", true},
      {"missing, with an empty list", std::nullopt, "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(store()).removeRecursively();
    QDir().mkpath(store());
    if (c.identity) writeFile(file("identity.bin"), *c.identity);
    writeFile(file("devices.json"), c.list);
    // Marks how long the log was, so that said below holds the lines of this round alone.
    const QString before = log();

    Identity id(store());
    ASSERT_TRUE(id.valid());
    EXPECT_TRUE(id.persistent());
    EXPECT_TRUE(id.devices().isEmpty());
    const QString said = log().mid(before.size());
    EXPECT_TRUE(said.contains(QStringLiteral("QL1: generated a new host identity (") + id.hostID().left(8)));

    const QStringList idAside = QDir(store()).entryList({QStringLiteral("identity.bin.damaged-*")}, QDir::Files);
    const QStringList listAside = QDir(store()).entryList({QStringLiteral("devices.json.damaged-*")}, QDir::Files);
    ASSERT_EQ(idAside.size(), c.identity ? 1 : 0);
    if (c.identity) {
      EXPECT_EQ(readAll(store() + '/' + idAside[0]), *c.identity);
      EXPECT_EQ(modeOf(store() + '/' + idAside[0]), 0600u);
      EXPECT_TRUE(said.contains(QStringLiteral("QL1: identity.bin is damaged — moved it aside as ") + idAside[0]))
          << said.toStdString();
    }
    ASSERT_EQ(listAside.size(), c.listAside ? 1 : 0);
    if (c.listAside) {
      EXPECT_EQ(readAll(store() + '/' + listAside[0]), c.list);
      EXPECT_EQ(modeOf(store() + '/' + listAside[0]), 0600u);
      EXPECT_TRUE(said.contains(QStringLiteral("QL1: devices.json moved aside as ") + listAside[0]))
          << said.toStdString();
      // The list was moved and not copied, and no new one is written until something is saved.
      EXPECT_FALSE(QFile::exists(file("devices.json")));
      // Both copies carry the one moment they were taken aside.
      if (c.identity) {
        // Neither base name contains a dash, so the first one starts the stamp:
        // "identity.bin.damaged-20240102T030405Z" gives "-20240102T030405Z", and the same must
        // come from the list.
        EXPECT_EQ(idAside[0].mid(idAside[0].indexOf('-')), listAside[0].mid(listAside[0].indexOf('-')));
      }
    } else {
      EXPECT_EQ(readAll(file("devices.json")), c.list);
    }
    EXPECT_EQ(readAll(file("identity.bin")).size(), 48);
    EXPECT_EQ(Identity(store()).hostID(), id.hostID());
  }
}

namespace {

// One fault of the disk under the store, applied once the store holds one phone ("old") on disk.
enum class Fault { fullDisk, directoryAtList, listUnreadableFromStart, listMode000, temporaryIdentity };

}  // namespace

// Nothing is reported as saved that is not on disk, and what is on disk stays as it was: the disk filled
// up, a directory in the file's place, the file unreadable to its user, a key of this run only.
TEST_F(IdentityTest, ChangesThatCannotBeSavedChangeNothing) {
  constexpr uid_t kUser = 65534;
  const struct {
    const char* name;
    Fault fault;
    const char* why;  // how the failure begins
    bool listLoaded;  // the list was read before the fault: forget and forgetAll must fail too
  } cases[] = {
      {"full disk", Fault::fullDisk, "devices.json could not be written (No space left on device)", true},
      {"a directory takes the file's place", Fault::directoryAtList, "devices.json could not be written (", true},
      {"a directory at the file from the start", Fault::listUnreadableFromStart, "devices.json could not be read (",
       false},
      // Mode 000 binds only a user who is not root: the store runs as that user.
      {"mode 000 for its user", Fault::listMode000, "devices.json could not be read (Permission denied)", false},
      {"identity.bin unreadable", Fault::temporaryIdentity,
       "the host identity is temporary: identity.bin could not be read (", false},
  };
  // Lets the other user pass through the temporary directory to the paths below it, without being
  // able to list it.
  ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0711), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file system of 1 MiB for each case, small enough to fill quickly, mounted at a path that
    // carries the number of the fault.
    SmallTmpfs fs(tmp.file(QStringLiteral("fs-%1").arg(int(c.fault))), 1 << 20, kUser);
    // Leaves the whole test and not just this case, so the remaining faults are not tried either.
    if (!fs.ok()) GTEST_SKIP() << fs.error().toStdString();
    // The log of the run as that user is a file of that user, off the disk that fills up.
    HostLog::flush();
    const QString logDir = tmp.file(QStringLiteral("log-%1").arg(int(c.fault)));
    ASSERT_TRUE(QDir().mkpath(logDir));
    ASSERT_EQ(::chown(QFile::encodeName(logDir).constData(), kUser, kUser), 0);
    // The member is changed along with the path of HostLog, because log() reads whatever logPath
    // names.
    logPath = logDir + QStringLiteral("/host.log");
    HostLog::setPathForTesting(logPath);
    const QString dir = fs.path() + QStringLiteral("/store");
    QByteArray onDisk;
    {
      // From here to the end of the block everything runs as the unprivileged user, so the files
      // are its own and their mode bits count.
      AsUser user(kUser, kUser);
      ASSERT_TRUE(user.ok());
      {
        Identity first(dir);
        ASSERT_TRUE(first.remember(device(QStringLiteral("old"), QStringLiteral("Old"))));
      }
      // Taken before any fault, as the state that the disk must still show at the end.
      onDisk = readAll(dir + QStringLiteral("/devices.json"));
      const QString list = dir + QStringLiteral("/devices.json");
      // These three faults come before the Identity under test is opened, so it never gets to read
      // the list, or the key in the last case. The other two come after devices() has loaded the
      // list and hit only the save.
      if (c.fault == Fault::listUnreadableFromStart) {
        ::rename(QFile::encodeName(list).constData(), QFile::encodeName(list + ".saved").constData());
        ASSERT_TRUE(QDir().mkpath(list + "/inside"));
      }
      if (c.fault == Fault::listMode000) {
        ASSERT_EQ(::chmod(QFile::encodeName(list).constData(), 0), 0);
      }
      if (c.fault == Fault::temporaryIdentity) {
        ASSERT_EQ(::chmod(QFile::encodeName(dir + "/identity.bin").constData(), 0), 0);
      }

      Identity id(dir);
      const auto shown = id.devices();
      if (c.fault == Fault::fullDisk) {
        ASSERT_TRUE(fs.fill());
      }
      if (c.fault == Fault::directoryAtList) {
        ASSERT_EQ(::unlink(QFile::encodeName(list).constData()), 0);
        ASSERT_TRUE(QDir().mkpath(list + "/inside"));
      }

      const auto paired = id.remember(device(QStringLiteral("new"), QStringLiteral("New")));
      ASSERT_FALSE(paired);
      EXPECT_TRUE(paired.error().startsWith(QLatin1String(c.why))) << paired.error().toStdString();
      // A failed save must leave the list in memory as it was too, or the device would seem paired
      // until the next start.
      EXPECT_EQ(id.devices(), shown);
      if (c.listLoaded) {
        const auto removed = id.forget(QStringLiteral("old"));
        ASSERT_FALSE(removed);
        EXPECT_TRUE(removed.error().startsWith(QLatin1String(c.why))) << removed.error().toStdString();
        const auto cleared = id.forgetAll();
        ASSERT_FALSE(cleared);
        EXPECT_TRUE(cleared.error().startsWith(QLatin1String(c.why))) << cleared.error().toStdString();
        EXPECT_EQ(id.devices(), shown);
        ASSERT_EQ(shown.size(), 1);
      }
      // Done inside the block, so that the pending records go to the log while the process is
      // still the user who owns its directory.
      HostLog::flush();
      fs.unfill();
    }
    const QString said = log();
    EXPECT_TRUE(said.contains(QStringLiteral("QL1: could not save the pairing with New — ") + QLatin1String(c.why)))
        << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("QL1: paired with New"))) << said.toStdString();
    if (c.listLoaded) {
      EXPECT_TRUE(said.contains(QStringLiteral("QL1: could not remove paired device Old — ") + QLatin1String(c.why)));
      EXPECT_TRUE(said.contains(QStringLiteral("QL1: could not remove all paired devices — ") + QLatin1String(c.why)));
      EXPECT_FALSE(said.contains(QStringLiteral("QL1: removed")));
    }
    // What the disk holds is what it held before; the files left behind are the ones that were there.
    const QString list = dir + QStringLiteral("/devices.json");
    if (c.fault == Fault::listUnreadableFromStart || c.fault == Fault::directoryAtList) {
      EXPECT_TRUE(QFileInfo(list).isDir());
    } else {
      // Read after the AsUser block on purpose: in the mode 000 case that user could not open the
      // file, and readAll would return nothing.
      EXPECT_EQ(readAll(list), onDisk);
    }
    // The Hidden filter is needed to see names that begin with a dot; without it a leftover of
    // that kind would go unnoticed.
    const QStringList left = QDir(dir).entryList({QStringLiteral("*.tmp-*")}, QDir::AllEntries | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
  }
}

TEST_F(IdentityTest, DeviceMatchesByTag) {
  makeStore();
  auto key = QL1::PrivateKey::generate();
  const QByteArray spk = key->publicKey().spki();
  const QString spkB64 = QString::fromLatin1(base::base64Encode(spk));
  // The order matters: the record whose key is not base64 comes first and must be passed over
  // without ending the search, and of the two with the same key the earlier one is to be found.
  writeFile(
      file("devices.json"),
      Identity::encodeDevices({device(QStringLiteral("broken"), QStringLiteral("x"), QStringLiteral("not base64!")),
                               device(QStringLiteral("other"), QStringLiteral("y")),
                               device(QStringLiteral("mine"), QStringLiteral("z"), spkB64),
                               device(QStringLiteral("mine-again"), QStringLiteral("w"), spkB64)}));
  Identity id(store());
  const QByteArray nonce = *QL1::randomBytes(16);
  auto found = id.device(*QL1::deviceTag(nonce, spk), nonce);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->dev, QStringLiteral("mine"));
  // The right key with a tag made over another nonce must not match, so an old tag is of no use
  // with a new nonce.
  EXPECT_FALSE(id.device(*QL1::deviceTag(*QL1::randomBytes(16), spk), nonce).has_value());
}

TEST_F(IdentityTest, FailedWriteIsLoggedAndLeavesNoTemporary) {
  QString why;
  // The directory does not exist, so no file can be created in it; why receives the system's error
  // text. The calls below show that the argument may be left out.
  EXPECT_FALSE(Identity::writePrivate("x", tmp.file("missing-dir/devices.json"), &why));
  EXPECT_EQ(why, QStringLiteral("No such file or directory"));
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: could not write devices.json")));
  EXPECT_TRUE(Identity::writePrivate("x", tmp.file("written.json")));
  EXPECT_EQ(readAll(tmp.file("written.json")), QByteArray("x"));

  // Rename onto a directory fails after the temporary file was written: it must be removed.
  QDir().mkpath(tmp.file("target.json"));
  EXPECT_FALSE(Identity::writePrivate("x", tmp.file("target.json")));
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: could not write target.json")));
  const auto left = QDir(tmp.path()).entryList({QStringLiteral("*.tmp-*")}, QDir::AllEntries | QDir::Hidden);
  EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
}

TEST(PairedDevicesTest, AssignmentPublishes) {
  PairedDevices pd;
  int changes = 0;
  QObject::connect(&pd, &PairedDevices::listChanged, [&] { ++changes; });
  Identity::Device d{QStringLiteral("A"),       QStringLiteral("AAAA"),          QStringLiteral("Pixel"),
                     QStringLiteral("android"), QDateTime::currentDateTimeUtc(), std::nullopt};
  pd.setList({d});
  pd.setList({d});
  // Two assignments but one signal: setting a list equal to the present one is not announced. The
  // slot runs directly within setList, so the count is final here.
  EXPECT_EQ(changes, 1);
  const auto shown = pd.property("list").toList();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0].toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Pixel"));
  // As in the file, a device not yet seen has no lastSeen entry in its map, so a reader must test
  // for the key.
  EXPECT_FALSE(shown[0].toMap().contains(QStringLiteral("lastSeen")));
}
