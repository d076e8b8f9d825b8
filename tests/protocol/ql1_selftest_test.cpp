/*
 * Checks the QL1 self-test against a vectors file on disk, both the committed one and damaged
 * copies of it. A damaged copy is made by loading the committed JSON, changing a few members in
 * memory, writing the result to the fixture's temporary directory and evaluating that path. The
 * outcome is compared as a whole: pass flag, ordered list of failed check names, and the verdict
 * text built from them. Unusable keys and unreadable files have verdicts of their own. The last
 * test follows the verdict into the host log, whose path is shared state and has to be put back.
 */
#include "protocol/ql1_selftest.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>

#include "base/scheduler.h"
#include "protocol/host_log.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// QUILLORA_SOURCE_DIR has to expand to a string literal, since it is joined to the rest of the
// path at compile time.
QString committedVectors() { return QStringLiteral(QUILLORA_SOURCE_DIR "/QuilloraHost/resources/vectors.json"); }

// EXPECT is used because ASSERT needs a function that returns void. If the file does not open, the
// result is an empty object and the caller goes on with that.
QJsonObject committed() {
  QFile f(committedVectors());
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return QJsonDocument::fromJson(f.readAll()).object();
}

// A failed ASSERT leaves this helper but not the calling test. The QFile closes on return, which
// puts the bytes on disk before evaluate reads the path.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Sets root[outer][inner] (or removes it when value is undefined).
void setMember(QJsonObject& root, const char* outer, const char* inner, const QJsonValue& value) {
  // QJsonObject hands out copies, so the inner object is taken out, changed and put back; without
  // the last insert the root would stay as it was.
  QJsonObject o = root.value(QLatin1String(outer)).toObject();
  if (value.isUndefined()) o.remove(QLatin1String(inner));
  else o.insert(QLatin1String(inner), value);
  root.insert(QLatin1String(outer), o);
}

// The index must already exist in the array, because replace() needs a valid position.
void setArrayMember(QJsonObject& root, const char* array, int index, const char* inner, const QJsonValue& value) {
  QJsonArray a = root.value(QLatin1String(array)).toArray();
  QJsonObject o = a.at(index).toObject();
  if (value.isUndefined()) o.remove(QLatin1String(inner));
  else o.insert(QLatin1String(inner), value);
  a.replace(index, o);
  root.insert(QLatin1String(array), a);
}

// The same hex with its first digit changed.
QString altered(const QString& hex) {
  // The length stays the same and the result is still hex, so the value decodes and then fails its
  // comparison instead of being skipped as malformed: "7f" becomes "0f", and "0f" becomes "1f".
  // The input must not be empty.
  QString h = hex;
  h[0] = h[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
  return h;
}

QString member(const QJsonObject& root, const char* outer, const char* inner) {
  return root.value(QLatin1String(outer)).toObject().value(QLatin1String(inner)).toString();
}

}  // namespace

class QL1SelfTestFile : public ::testing::Test {
 protected:
  // Starts from the committed vectors on each call, so one case's damage does not leak into the
  // next. The same path is reused, which works because writeFile truncates.
  QL1SelfTest::Outcome evaluateWith(const std::function<void(QJsonObject&)>& change) {
    QJsonObject root = committed();
    change(root);
    const QString path = dir.file(QStringLiteral("vectors.json"));
    writeFile(path, QJsonDocument(root).toJson());
    return QL1SelfTest::evaluate(path);
  }
  TempDir dir;
};

TEST_F(QL1SelfTestFile, CommittedVectorsPass) {
  const auto o = QL1SelfTest::evaluate(committedVectors());
  EXPECT_TRUE(o.passed) << o.verdict.toStdString();
  EXPECT_EQ(o.verdict, QStringLiteral("QL1 self-test passed"));
  EXPECT_TRUE(o.failures.isEmpty());
}

TEST_F(QL1SelfTestFile, AlteredVectorsNameTheirChecks) {
  const QJsonObject base = committed();
  struct Case {
    const char* name;
    std::function<void(QJsonObject&)> change;
    // Compared as an ordered list, so names have to stand in the order in which the self-test
    // reports them.
    QStringList failures;
  } cases[] = {
      {"transcript hash and device tag",
       [&](QJsonObject& r) {
         setMember(r, "pairing", "TH_hex", altered(member(base, "pairing", "TH_hex")));
         // "AAAA" is valid base64 for three zero bytes, so the tag can be read and is merely
         // unequal. Text that does not decode is skipped instead, as in the nonce case further
         // down.
         setMember(r, "session", "tag_b64", QStringLiteral("AAAA"));
       },
       {"pairing TH", "device tag"}},
      {"code that does not parse",
       [](QJsonObject& r) { setMember(r, "pairing", "code_text", QStringLiteral("P3DW-8FZN-6GS")); },
       {"CODE8 parses"}},
      {"another valid code",
       [](QJsonObject& r) { setMember(r, "pairing", "code_text", QStringLiteral("P3DW-8FZN-6GSB")); },
       // The test's own wrong code is now the vectors' code, so it no longer changes the MAC.
       {"CODE8", "code normalization", "pairing mac_p", "pairing mac_h", "a wrong code changes mac_p"}},
      {"missing host MAC",
       [](QJsonObject& r) { setMember(r, "pairing", "mac_host_b64", QJsonValue::Undefined); },
       {"pairing mac_h"}},
      {"wrong phone static key",
       [&](QJsonObject& r) { setMember(r, "pairing", "spk_phone_b64", member(base, "pairing", "epk_host_b64")); },
       {"SPKI phone static"}},
      {"wrong pairing secret",
       [&](QJsonObject& r) { setMember(r, "pairing", "Z_hex", altered(member(base, "pairing", "Z_hex"))); },
       {"pairing Z"}},
      {"wrong session secrets and keys",
       [&](QJsonObject& r) {
         // Three independent values are changed to show that one mismatch does not stop the later
         // checks. The host MAC is replaced by the pairing's, a real MAC from the other handshake.
         setMember(r, "session", "Zes_hex", altered(member(base, "session", "Zes_hex")));
         setMember(r, "session", "k_host_to_phone_hex", altered(member(base, "session", "k_host_to_phone_hex")));
         setMember(r, "session", "mac_host_b64", member(base, "pairing", "mac_host_b64"));
       },
       {"Zes", "k host\u2192phone", "session mac_h"}},
      {"altered sealed line",
       [&](QJsonObject& r) {
         const QString line = r.value(QLatin1String("sealed_lines"))
                                  .toArray()
                                  .at(1)
                                  .toObject()
                                  .value(QLatin1String("line_b64"))
                                  .toString();
         // Swapping the first character between 'A' and 'B' keeps the text valid base64 of the
         // same length but alters the first ciphertext byte. The line is copied first because
         // replace() changes the string it is called on.
         setArrayMember(r, "sealed_lines", 1, "line_b64", QString(line).replace(0, 1, line[0] == 'A' ? "B" : "A"));
       },
       {"sealed line 1"}},
      {"sealed line with a counter past the limit",
       [](QJsonObject& r) { setArrayMember(r, "sealed_lines", 0, "counter", 4294967296.0); },
       {"sealed line 4294967296"}},
      {"valid point as the invalid one",
       [&](QJsonObject& r) {
         // The self-test expects this key to be refused, so a good key here has to show up as a
         // failure.
         setMember(r, "must_reject", "invalid_point_spki_b64", member(base, "pairing", "spk_phone_b64"));
       },
       {"the invalid point is rejected"}},
      {"wrong PRK: the OKM is still derived from the computed one",
       [&](QJsonObject& r) {
         const QString prk = r.value(QLatin1String("hkdf_rfc5869"))
                                 .toArray()
                                 .at(0)
                                 .toObject()
                                 .value(QLatin1String("prk_hex"))
                                 .toString();
         // Entry 0 loses its PRK but keeps its OKM, and entry 2 the reverse. Entry 0's OKM is
         // absent from the expected failures because expansion does not start from the altered
         // PRK.
         setArrayMember(r, "hkdf_rfc5869", 0, "prk_hex", altered(prk));
         const QString okm = r.value(QLatin1String("hkdf_rfc5869"))
                                 .toArray()
                                 .at(2)
                                 .toObject()
                                 .value(QLatin1String("okm_hex"))
                                 .toString();
         setArrayMember(r, "hkdf_rfc5869", 2, "okm_hex", altered(okm));
       },
       {QStringLiteral("HKDF PRK \u2014 RFC 5869 A.1"), QStringLiteral("HKDF OKM \u2014 RFC 5869 A.3")}},
      // Malformed parts skip their case without a failure.
      {"HKDF case without a name or with bad hex",
       [](QJsonObject& r) {
         setArrayMember(r, "hkdf_rfc5869", 0, "name", QJsonValue::Undefined);
         setArrayMember(r, "hkdf_rfc5869", 1, "okm_hex", QStringLiteral("zz"));
       },
       {}},
      {"sealed line without a counter",
       [](QJsonObject& r) { setArrayMember(r, "sealed_lines", 1, "counter", QStringLiteral("1")); },
       {}},
      {"nonces that are not base64",
       [](QJsonObject& r) { setMember(r, "session", "n_phone_b64", QStringLiteral("not base64!")); },
       {}},
      {"only the fixed keys",
       [](QJsonObject& r) {
         // With every checked section gone, nothing can fail and the verdict is still "passed": it
         // means that no check failed, not that a check ran.
         for (const char* k : {"hkdf_rfc5869", "pairing", "session", "sealed_lines", "must_reject"})
           r.remove(QLatin1String(k));
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = evaluateWith(c.change);
    EXPECT_EQ(o.failures, c.failures);
    EXPECT_EQ(o.passed, c.failures.isEmpty());
    // With two failures the text reads "QL1 SELF-TEST FAILED: pairing TH, device tag".
    if (c.failures.isEmpty()) EXPECT_EQ(o.verdict, QStringLiteral("QL1 self-test passed"));
    else EXPECT_EQ(o.verdict, QStringLiteral("QL1 SELF-TEST FAILED: ") + c.failures.join(QStringLiteral(", ")));
  }
}

TEST_F(QL1SelfTestFile, UnusableKeysOrFile) {
  const QString noKeys = QStringLiteral("QL1 self-test FAILED \u2014 could not load the fixed test keys");
  struct Case {
    const char* name;
    std::function<void(QJsonObject&)> change;
  } keyCases[] = {
      {"missing e_host, with a failing HKDF case too",
       [](QJsonObject& r) {
         // The shortened OKM would fail its own check, yet the verdict has to be the one about the
         // keys: a key that does not load outranks other failures.
         setMember(r, "fixed_private_keys_hex", "e_host", QJsonValue::Undefined);
         setArrayMember(r, "hkdf_rfc5869", 0, "okm_hex", QStringLiteral("00"));
       }},
      {"zero scalar", [](QJsonObject& r) { setMember(r, "fixed_private_keys_hex", "s_host", QString(64, '0')); }},
      {"group order as scalar",
       [](QJsonObject& r) {
         // This is the order n of the P-256 group. Private scalars run from 1 to n - 1, so n is
         // the first value too large, as zero is the one too small.
         setMember(r, "fixed_private_keys_hex", "s_phone",
                   QStringLiteral("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"));
       }},
      {"not hex", [](QJsonObject& r) { setMember(r, "fixed_private_keys_hex", "e_phone", QStringLiteral("xy")); }},
  };
  for (const auto& c : keyCases) {
    SCOPED_TRACE(c.name);
    const auto o = evaluateWith(c.change);
    EXPECT_FALSE(o.passed);
    EXPECT_EQ(o.verdict, noKeys);
  }

  const QString skipped = QStringLiteral("QL1 self-test SKIPPED \u2014 vectors.json is missing from the bundle");
  const QString bad = dir.file(QStringLiteral("bad.json"));
  // A JSON array, a truncated object and an empty file all exist on disk but give no usable
  // object, so they get the same verdict as an absent file.
  for (const QByteArray& content : {QByteArray("[1, 2]"), QByteArray("{\"hkdf_rfc5869\": ["), QByteArray()}) {
    SCOPED_TRACE(content.constData());
    writeFile(bad, content);
    const auto o = QL1SelfTest::evaluate(bad);
    EXPECT_FALSE(o.passed);
    EXPECT_EQ(o.verdict, skipped);
  }
  const auto missing = QL1SelfTest::evaluate(dir.file(QStringLiteral("absent.json")));
  EXPECT_FALSE(missing.passed);
  EXPECT_EQ(missing.verdict, skipped);
}

TEST_F(QL1SelfTestFile, RunWritesOneVerdictLine) {
  base::ScopedManualClock clock;  // the live tail's entries queue here instead of needing an event loop
  const QString log = dir.file(QStringLiteral("host.log"));
  // The path has to be set before the runs, so that their records land in the temporary file.
  HostLog::setPathForTesting(log);
  EXPECT_TRUE(QL1SelfTest::run(committedVectors()));
  EXPECT_FALSE(QL1SelfTest::run(dir.file(QStringLiteral("absent.json"))));
  // Flushing comes before the path is restored and the file is read. The restore precedes the
  // assertions, since a failed ASSERT would return early and leave later tests logging to this
  // test's directory.
  HostLog::flush();
  HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  QFile f(log);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = f.readAll().split('\n');
  ASSERT_EQ(lines.size(), 3);  // two records and the empty rest after the last newline
  // Only the end of a record is compared, because the log puts its own text in front of the
  // verdict.
  EXPECT_TRUE(lines[0].endsWith(": QL1 self-test passed"));
  EXPECT_TRUE(lines[1].endsWith(
      QStringLiteral(": QL1 self-test SKIPPED \u2014 vectors.json is missing from the bundle").toUtf8()));
}
