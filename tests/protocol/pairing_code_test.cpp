/*
 * Follows a pairing code from being shown or minted to its end by expiry, failures, success or
 * replacement. The code is held in two places, the PairingCode object and the static box that
 * live() reads, and the tests check where the two agree and where they part. Time moves only when
 * a test advances the manual clock, and log lines are read back from a file in a temporary
 * directory.
 */
#include "protocol/pairing_code.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>

#include "protocol/host_log.h"
#include "protocol/log_summary.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {
QByteArray readAll(const QString& p) {
  QFile f(p);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

class PairingCodeTest : public ::testing::Test {
 protected:
  // The box and the log path are static and outlive a test, so both are set afresh here; otherwise
  // a code left by one test would be live in the next.
  void SetUp() override {
    HostLog::setPathForTesting(tmp.file("host.log"));
    PairingCode::box().set(std::nullopt, std::nullopt);
  }
  // Runs while tmp still exists. The log is flushed before the path changes, so that pending lines
  // go to this test's file.
  void TearDown() override {
    qunsetenv("QUILLORA_QL1_TEST_CODE_FILE");
    PairingCode::box().set(std::nullopt, std::nullopt);
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  // Returns everything logged since the test began, so a match may come from an earlier step.
  QString log() {
    HostLog::flush();
    return QString::fromUtf8(readAll(tmp.file("host.log")));
  }
  std::optional<QString> live() const { return PairingCode::box().live(); }

  // Members are destroyed in reverse order: pc goes before the clock it counts on, and the
  // directory goes last.
  TempDir tmp;
  base::ScopedManualClock clock;
  PairingCode pc;
};

TEST_F(PairingCodeTest, ShownCodeExpiresAfter600Seconds) {
  int codeSignals = 0;
  QObject::connect(&pc, &PairingCode::codeChanged, [&] { ++codeSignals; });
  pc.show();
  ASSERT_TRUE(pc.code().has_value());
  // Three groups of four digits or capitals, without I, L, O and U.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}$"))
                  .match(*pc.code())
                  .hasMatch());
  EXPECT_EQ(live(), pc.code());
  EXPECT_EQ(pc.secondsRemaining(), 600);
  EXPECT_TRUE(pc.expiresAtTime().isValid());
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: pairing code shown, valid for 10 minutes")));

  clock.clock.advanceSeconds(599.5);
  EXPECT_EQ(live(), pc.code());
  // The half second left is cut down to 0 while the code is still live, so 0 does not mean
  // expired.
  EXPECT_EQ(pc.secondsRemaining(), 0);
  clock.clock.advanceSeconds(0.5);
  EXPECT_FALSE(live().has_value());
  EXPECT_FALSE(pc.code().has_value());
  EXPECT_FALSE(pc.expiresAtTime().isValid());
  EXPECT_EQ(pc.secondsRemaining(), 0);
  // One signal for showing the code and one for retiring it.
  EXPECT_EQ(codeSignals, 2);
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: pairing code retired — expired")));

  clock.clock.advanceSeconds(100);
  EXPECT_EQ(pc.secondsRemaining(), 0);
}

TEST_F(PairingCodeTest, BoxExpiresOnItsOwnDeadline) {
  // Without a timer to retire it, the box itself stops reporting the code at its expiry.
  PairingCode::box().set(QStringLiteral("ABCD-EFGH-JKMN"), clock.clock.now() + base::seconds(600));
  clock.clock.advanceSeconds(599.999);
  EXPECT_TRUE(live().has_value());
  // The deadline itself already counts as expired: the code is live at 599.999 s and gone at 600
  // s.
  clock.clock.advanceSeconds(0.001);
  EXPECT_FALSE(live().has_value());
}

TEST_F(PairingCodeTest, ShowReplacesALiveCode) {
  pc.show();
  const QString first = *pc.code();
  pc.noteFailure();
  clock.clock.advanceSeconds(300);
  pc.show();
  EXPECT_NE(*pc.code(), first);
  EXPECT_EQ(live(), pc.code());
  EXPECT_EQ(pc.attempts(), 0);
  // The first show's timer would have fired at 600 s, so this also proves that the second show
  // cancelled it.
  clock.clock.advanceSeconds(400);  // 700 s after the first show, 400 s after the second
  EXPECT_EQ(live(), pc.code());
  EXPECT_EQ(pc.secondsRemaining(), 200);
}

TEST_F(PairingCodeTest, ThirdFailureRetiresTheCode) {
  pc.show();
  pc.noteFailure();
  pc.noteFailure();
  EXPECT_TRUE(live().has_value());
  EXPECT_EQ(pc.attempts(), 2);
  pc.noteFailure();
  EXPECT_FALSE(live().has_value());
  EXPECT_FALSE(pc.code().has_value());
  EXPECT_EQ(pc.attempts(), 0);
  const QString l = log();
  const auto failed = l.indexOf(QStringLiteral("QL1: pairing attempt failed (3/3)"));
  const auto retired = l.indexOf(QStringLiteral("QL1: pairing code retired — too many failed attempts"));
  // Without this check a missing line, found at -1, would let the order test below pass.
  ASSERT_GE(failed, 0);
  EXPECT_GT(retired, failed);
  EXPECT_TRUE(l.contains(QStringLiteral("(2/3)")));
  LogSummary::strangers().flush();  // the log's summary windows are no timers of the code
  // Retiring the code early must also cancel its expiry timer.
  EXPECT_EQ(clock.clock.pendingTimers(), 0u);

  // Without a code the count goes on and retires nothing.
  pc.noteFailure();
  EXPECT_EQ(pc.attempts(), 1);
}

TEST_F(PairingCodeTest, SuccessRetiresAndRemembersThePhone) {
  pc.setStatus(QStringLiteral("Pairing was cancelled on phone"));
  pc.show();
  EXPECT_FALSE(pc.status().has_value());
  pc.noteSuccess(QStringLiteral("Pixel"));
  EXPECT_FALSE(live().has_value());
  EXPECT_EQ(pc.lastPaired(), QStringLiteral("Pixel"));
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: pairing code retired — paired with Pixel")));

  // Retiring what is already retired says nothing.
  pc.burn(QStringLiteral("window closed before a phone paired"));
  EXPECT_FALSE(log().contains(QStringLiteral("window closed")));
  EXPECT_EQ(pc.lastPaired(), QStringLiteral("Pixel"));
  pc.show();
  EXPECT_FALSE(pc.lastPaired().has_value());
}

// The box and the window run on separate deadlines. Minted at 10 s, the code leaves the box at 610
// s; adopted at 11 s, it stays in the window until 611 s. At 610.5 s only the window still has it.
TEST_F(PairingCodeTest, MintedCodeIsAdoptedWithItsOwnTimer) {
  pc.show();
  pc.burn(QStringLiteral("window closed before a phone paired"));
  clock.clock.advanceSeconds(10);
  const auto minted = PairingCode::mintForHandshake();
  ASSERT_TRUE(minted.has_value());
  EXPECT_EQ(live(), minted);
  EXPECT_FALSE(pc.code().has_value());  // only the box has it until adopted
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: pairing code shown (minted on pair.begin), valid for 10 minutes")));

  clock.clock.advanceSeconds(1);
  pc.adoptMinted();
  EXPECT_EQ(pc.code(), minted);
  EXPECT_EQ(pc.secondsRemaining(), 600);  // counted from the adoption
  pc.noteFailure();
  pc.adoptMinted();  // same code: nothing changes
  EXPECT_EQ(pc.attempts(), 1);

  clock.clock.advanceSeconds(599.5);
  EXPECT_FALSE(live().has_value());    // the box expired first...
  EXPECT_TRUE(pc.code().has_value());  // ...while the window still counts down
  clock.clock.advanceSeconds(0.5);
  EXPECT_FALSE(pc.code().has_value());
}

TEST_F(PairingCodeTest, TestHookReplacesWhateverIsAtThePath) {
  const QString path = tmp.file("code.txt");
  const QString victim = tmp.file("victim");
  const struct {
    const char* name;
    bool link;
  } cases[] = {{"old readable file", false}, {"symbolic link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(QFile::encodeName(path).constData());
    {
      QFile v(c.link ? victim : path);
      ASSERT_TRUE(v.open(QIODevice::WriteOnly | QIODevice::Truncate));
      v.write("old content");
      // Readable by others on purpose: the 0600 checked below cannot come from the old file's
      // mode.
      v.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }
    if (c.link) {
      ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(path).constData()), 0);
    }
    qputenv("QUILLORA_QL1_TEST_CODE_FILE", QFile::encodeName(path));
    pc.show();
    EXPECT_EQ(readAll(path), pc.code()->toUtf8());
    // lstat does not follow links, so a symbolic link left at the path would fail the regular-file
    // check.
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (c.link) {
      // Writing through the link would have overwritten this file.
      EXPECT_EQ(readAll(victim), QByteArray("old content"));
    }
  }
  const auto minted = PairingCode::mintForHandshake();
  EXPECT_EQ(readAll(path), minted->toUtf8());
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: TEST HOOK ACTIVE — writing the pairing code to ") + path));

  qputenv("QUILLORA_QL1_TEST_CODE_FILE", QFile::encodeName(tmp.file("no-such-dir/code.txt")));
  pc.show();
  EXPECT_TRUE(log().contains(QStringLiteral("QL1: could not write the test code file")));
  EXPECT_TRUE(live().has_value());  // the hook's failure does not affect pairing
}
