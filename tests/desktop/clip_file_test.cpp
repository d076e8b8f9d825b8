/*
 * Checks file transfer between a phone and the desktop clipboard, using real files under a
 * temporary home. A push goes begin, chunk, done and is answered inside those calls: begin gives
 * one reply, a good chunk none, and done saves the file and puts its URL on the board. A pull
 * reads the board's first local file and answers with meta, chunks and done, which arrive while
 * the main queue is pumped, so those tests loop on runPending against real time. Most tests gather
 * replies in one shared list and clear it before counting.
 */
#include "desktop/clip_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <deque>
#include <map>
#include <thread>

#include "base/base64.h"
#include "base/scheduler.h"
#include "platform/clipboard.h"
#include "platform/linux/linux_backends.h"
#include "protocol/host_log.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

// Holds either text or files, as setting one drops the other. Tests that assign the files member
// directly bypass that rule and leave any earlier text in place.
class FakeClipboard final : public platform::Clipboard {
 public:
  std::optional<QString> text() override { return textValue; }
  void setText(const QString& t) override {
    textValue = t;
    files.clear();
  }
  void setFiles(const QList<QUrl>& f) override {
    files = f;
    textValue.reset();
  }
  // Skips URLs that are not local, so a board holding just a web address counts as having no file.
  std::optional<QUrl> firstFileUrl() override {
    for (const auto& u : files)
      if (u.isLocalFile()) return u;
    return std::nullopt;
  }
  std::optional<QString> textValue;
  QList<QUrl> files;
};

// A file that cannot be opened reads as empty, so a test that must tell missing from empty checks
// for existence separately.
QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// The assertion leaves this helper but not the calling test, which carries on without the file.
// The data is flushed when f goes out of scope.
void writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is (33536 +
// 1) & 0xff = 1. Swapped, repeated or lost pieces therefore change the joined result.
QByteArray pattern(qsizetype n) {
  QByteArray b(n, Qt::Uninitialized);
  for (qsizetype i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return b;
}

QString b64(const QByteArray& bytes) { return QString::fromLatin1(base::base64Encode(bytes)); }

}  // namespace

class ClipFileTest : public ::testing::Test {
 protected:
  // The clip member is built before this runs, so its target folder has to be worked out after
  // construction for the temporary home to take effect.
  void SetUp() override {
    oldHome_ = qgetenv("HOME");
    oldConfig_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
    HostLog::setPathForTesting(home.file("host.log"));
    folder = home.path() + "/Downloads/Quillora";
  }
  void TearDown() override {
    // The transfer object goes first, while the test's home and log path are still in force; the
    // flush then writes pending lines to the test's own log before the path changes.
    clip.reset();
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
    qputenv("HOME", oldHome_);
    qputenv("XDG_CONFIG_HOME", oldConfig_);
  }

  // The callback keeps a pointer to the fixture, so it must not be called once the fixture is
  // gone.
  ClipFile::Reply reply() {
    return [this](const QJsonObject& o) { replies.push_back(o); };
  }
  QString log() {
    // Without the flush, lines still pending would be missing from the file read next.
    HostLog::flush();
    return QString::fromUtf8(readFile(home.file("host.log")));
  }
  // Pushes one file in pieces of at most 1000 bytes; returns the reply to done.
  QJsonObject push(const QString& id, const QString& name, const QByteArray& bytes) {
    // 2500 bytes go out as pieces of 1000, 1000 and 500, since mid() stops at the end. If begin
    // refuses, the chunks and done that follow get no answer, so the refusal is what comes back.
    replies.clear();
    clip->begin(id, name, bytes.size(), reply());
    for (qsizetype at = 0; at < bytes.size(); at += 1000) clip->chunk(id, b64(bytes.mid(at, 1000)), reply());
    clip->done(id, reply());
    return replies.empty() ? QJsonObject() : replies.back();
  }
  // Runs the main queue until a pull has answered its last message.
  void pullAndWait(const QString& id) {
    replies.clear();
    clip->pull(id, reply());
    QElapsedTimer t;
    t.start();
    // The last reply alone decides: a pull ends with either done or err, while meta and chunk mean
    // that more is to come.
    auto finished = [&] {
      if (replies.empty()) return false;
      const QString type = replies.back().value("t").toString();
      return type == "clip.file.done" || type == "clip.file.err";
    };
    // Generous: the largest pull takes a few seconds, many more in the sanitizer build on a busy machine.
    while (!finished() && t.elapsed() < 100000) {
      // Reading goes on outside the main queue, so pumping once is not enough; the short sleep
      // gives it real time, which the manual clock does not provide.
      clock.clock.runPending();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(finished()) << "pull did not finish";
    EXPECT_EQ(clip->pullsInProgress(), 0u);
  }

  TempDir home;
  base::ScopedManualClock clock;
  FakeClipboard board;
  // The desktop's real clipboard, for the test that has an X server.
  std::unique_ptr<platform::Clipboard> liveBoard;
  QString folder;
  std::vector<QJsonObject> replies;
  // Declared after the boards it refers to, so it is destroyed before them.
  std::unique_ptr<ClipFile> clip = std::make_unique<ClipFile>(board);

 private:
  QByteArray oldHome_, oldConfig_;
};

TEST_F(ClipFileTest, PushIsSavedByteExactAndPutOnTheClipboard) {
  const QByteArray bytes = pattern(2500);
  const QJsonObject saved = push(QStringLiteral("7"), QStringLiteral("photo.jpg"), bytes);
  // Three chunks were sent, yet there are just two replies: the ok from begin and the result from
  // done. Good chunks are not acknowledged.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (QJsonObject{{"t", "clip.file.ok"}, {"id", "7"}}));
  const QString path = folder + "/photo.jpg";
  EXPECT_EQ(saved, (QJsonObject{{"t", "clip.file.saved"}, {"id", "7"}, {"path", path}}));
  EXPECT_TRUE(QFileInfo(saved.value("path").toString()).isAbsolute());
  EXPECT_EQ(readFile(path), bytes);
  ASSERT_EQ(board.files.size(), 1);
  EXPECT_EQ(board.files[0], QUrl::fromLocalFile(path));
  EXPECT_TRUE(log().contains("clipboard file saved: photo.jpg (2500 bytes)"));
  EXPECT_FALSE(log().contains("ended short"));
}

TEST_F(ClipFileTest, AnnouncedSizeLimits) {
  // The limits apply to the announced size, before any data arrives: one byte and exactly the
  // maximum pass, while zero, negative and one byte over are refused. Accepted cases are left
  // unfinished, and the next begin takes over from them.
  struct Case {
    qint64 size;
    bool accepted;
  } cases[] = {
      {0, false}, {-5, false}, {1, true}, {ClipFile::kMaxFileBytes, true}, {ClipFile::kMaxFileBytes + 1, false}};
  for (const auto& c : cases) {
    replies.clear();
    clip->begin(QStringLiteral("s"), QStringLiteral("x"), c.size, reply());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("t").toString(), c.accepted ? "clip.file.ok" : "clip.file.err") << c.size;
    if (!c.accepted) {
      EXPECT_EQ(replies[0].value("reason").toString(), "toolarge");
    }
  }
}

TEST_F(ClipFileTest, RefusedPushLeavesTheTransferInProgress) {
  replies.clear();
  clip->begin("a", "keep.txt", 3, reply());
  clip->chunk("a", b64("ab"), reply());
  // Neither refused begin may disturb transfer "a", which has 2 of its 3 bytes by now. The four
  // replies are its ok, the two refusals and its saved message, with nothing for the chunks.
  clip->begin("b", "big", ClipFile::kMaxFileBytes + 1, reply());
  clip->begin("c", QStringLiteral("bad\nname"), 3, reply());
  clip->chunk("a", b64("c"), reply());
  clip->done("a", reply());
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[1].value("reason").toString(), "toolarge");
  EXPECT_EQ(replies[2].value("reason").toString(), "corrupt");
  EXPECT_EQ(replies[3].value("t").toString(), "clip.file.saved");
  EXPECT_EQ(readFile(folder + "/keep.txt"), QByteArray("abc"));
}

TEST_F(ClipFileTest, ReceivedNamesStayInsideTheFolder) {
  // The last part of the path becomes the name, with both slash and backslash as separators and
  // trailing ones dropped. When nothing usable is left, as with "..", "." or "///", the fallback
  // clipboard.bin is used.
  struct Case {
    QString name;
    QString saved;
  } cases[] = {
      {QStringLiteral("C:\\Users\\ann\\notes.txt"), "notes.txt"},
      {QString(), "clipboard.bin"},
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"a/", "a"},
      {"..", "clipboard.bin"},
      {".", "clipboard.bin"},
      {"dir/../..", "clipboard.bin"},
      {"..\\..\\", "clipboard.bin"},
      {"///", "clipboard.bin"},
      {QStringLiteral("résumé ✓.pdf"), QStringLiteral("résumé ✓.pdf")},
      // Right-to-left script is a name like any other; only the invisible direction controls are refused.
      {QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u2070.txt"), QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u2070.txt")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const QString id = QString::number(n++);
    // The content carries the case number, so a save that overwrote or returned an earlier file
    // would show up in the comparison below.
    const QJsonObject r = push(id, c.name, "data" + id.toLatin1());
    ASSERT_EQ(r.value("t").toString(), "clip.file.saved") << c.name.toStdString();
    const QString path = r.value("path").toString();
    EXPECT_EQ(QFileInfo(path).absolutePath(), folder) << c.name.toStdString();
    EXPECT_EQ(readFile(path), "data" + id.toLatin1());
    // A repeated fallback name is numbered, so only the stem is compared.
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QFileInfo(c.saved).completeBaseName())) << path.toStdString();
  }
  EXPECT_TRUE(QFile::exists(folder + "/notes.txt"));
  EXPECT_TRUE(QFile::exists(folder + "/passwd"));
  // The empty name takes clipboard.bin first, so the ".." case is the second to need the fallback
  // and gets this numbered name.
  EXPECT_TRUE(QFile::exists(folder + "/clipboard (2).bin"));
  // This is where "../../x" would land if it were resolved from the Downloads/Quillora folder, two
  // levels below home.
  EXPECT_FALSE(QFile::exists(home.path() + "/x"));
}

TEST_F(ClipFileTest, NamesWithControlCharactersAreRefused) {
  // The explicit length of 3 keeps the NUL inside the string; without it the name would end at "a"
  // and be acceptable.
  const QString names[] = {QString::fromLatin1("a\0b", 3), QStringLiteral("line\nbreak.txt"), QStringLiteral("tab\t"),
                           QStringLiteral("del\x7f"), QString(QChar(0x85)) + "x",
                           // Direction controls make a name show as another ("\u202Egnp.exe" as "exe.png").
                           QStringLiteral("\u202Egnp.exe"), QStringLiteral("a\u202Ab"), QStringLiteral("a\u202Bb"),
                           QStringLiteral("a\u202Cb"), QStringLiteral("a\u202Db"), QStringLiteral("a\u2066b"),
                           QStringLiteral("a\u2067b"), QStringLiteral("a\u2068b"), QStringLiteral("x\u2069")};
  for (const QString& name : names) {
    replies.clear();
    clip->begin("n", name, 1, reply());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"t", "clip.file.err"}, {"id", "n"}, {"reason", "corrupt"}}));
    // A refused begin starts no transfer, so this done has nothing to finish and gets no answer.
    clip->done("n", reply());
    EXPECT_EQ(replies.size(), 1u);
  }
  // The listing is also empty when the folder does not exist, so this holds whether or not a
  // refusal creates it.
  EXPECT_TRUE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(ClipFileTest, RepeatedNamesAreNumbered) {
  // The number goes before the last dot, so backup.tar.gz becomes "backup.tar (2).gz". A leading
  // dot does not start an extension, so .bashrc gets its number at the end, as Makefile does.
  const std::pair<QString, QStringList> cases[] = {
      {"notes.txt", {"notes.txt", "notes (2).txt", "notes (3).txt"}},
      {"Makefile", {"Makefile", "Makefile (2)"}},
      {"backup.tar.gz", {"backup.tar.gz", "backup.tar (2).gz"}},
      {".bashrc", {".bashrc", ".bashrc (2)"}},
  };
  for (const auto& [name, expected] : cases)
    for (const QString& want : expected)
      EXPECT_EQ(push("r", name, want.toUtf8()).value("path").toString(), folder + "/" + want);
  EXPECT_EQ(readFile(folder + "/notes (2).txt"), QByteArray("notes (2).txt"));
}

TEST_F(ClipFileTest, PlantedSymlinksAreNeverFollowed) {
  // The folder has to exist before the links can be planted in it.
  QDir().mkpath(folder);
  TempDir outside;
  writeFile(outside.file("victim"), "original");
  ASSERT_EQ(::symlink(QFile::encodeName(outside.file("victim")).constData(),
                      QFile::encodeName(folder + "/notes.txt").constData()),
            0);
  // The target of this link does not exist. A check that follows links would call the name free,
  // and opening it for writing would then create the target outside the folder.
  ASSERT_EQ(::symlink(QFile::encodeName(outside.file("created")).constData(),
                      QFile::encodeName(folder + "/dangling.txt").constData()),
            0);
  // A link occupies its name just as a file does, so the save moves on to number 2.
  EXPECT_EQ(push("1", "notes.txt", "evil").value("path").toString(), folder + "/notes (2).txt");
  EXPECT_EQ(push("2", "dangling.txt", "evil").value("path").toString(), folder + "/dangling (2).txt");
  EXPECT_EQ(readFile(outside.file("victim")), QByteArray("original"));
  EXPECT_FALSE(QFile::exists(outside.file("created")));
}

TEST_F(ClipFileTest, NumberingEndsWithAWriteErrorWhenEveryNameIsTaken) {
  QDir().mkpath(folder);
  // Takes every name the numbering may try: the bare "f" stands for number 1, followed by "f (2)"
  // up to the highest number allowed.
  for (int n = 1; n <= ClipFile::kMaxDuplicateNumber; ++n) {
    const QString name = n == 1 ? QStringLiteral("f") : QStringLiteral("f (%1)").arg(n);
    QFile f(folder + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  const QJsonObject r = push("full", "f", "x");
  EXPECT_EQ(r, (QJsonObject{{"t", "clip.file.err"}, {"id", "full"}, {"reason", "write"}}));
  // The transfer ended: another done gets no answer.
  clip->done("full", reply());
  EXPECT_EQ(replies.back(), r);
  // The two replies are the ok from begin and the write error; the extra done added none.
  EXPECT_EQ(replies.size(), 2u);
}

TEST_F(ClipFileTest, FolderThatCannotBeCreatedGivesWriteError) {
  QDir().mkpath(home.path() + "/Downloads");
  // A regular file at the folder's path makes creating the directory fail, even though its parent
  // exists.
  writeFile(folder, "a file where the folder should be");
  EXPECT_EQ(push("w", "a.txt", "x").value("reason").toString(), "write");
  EXPECT_TRUE(board.files.isEmpty());
}

TEST_F(ClipFileTest, BadPiecesAbandonTheTransfer) {
  // In the second case each piece fits by itself, but 6 + 5 = 11 bytes exceed the announced 10, so
  // the total received must be checked. The last three are malformed base64, which strict decoding
  // refuses instead of skipping the odd characters.
  struct Case {
    const char* label;
    qint64 size;
    QStringList pieces;
  } cases[] = {
      {"past announced size", 10, {b64(QByteArray(11, 'x'))}},
      {"past size over two pieces", 10, {b64("123456"), b64("12345")}},
      {"missing padding", 10, {"QQ"}},
      {"line break", 10, {"QUJD\n"}},
      {"non-latin character", 10, {QStringLiteral("QUJ✓")}},
  };
  for (const auto& c : cases) {
    replies.clear();
    clip->begin("c", "x.bin", c.size, reply());
    for (const QString& p : c.pieces) clip->chunk("c", p, reply());
    // The error comes from the chunk itself, before any done is sent.
    ASSERT_EQ(replies.size(), 2u) << c.label;
    EXPECT_EQ(replies[1], (QJsonObject{{"t", "clip.file.err"}, {"id", "c"}, {"reason", "corrupt"}})) << c.label;
    // This piece is valid and would fit, but the transfer was dropped with the error, so neither
    // it nor done is answered.
    clip->chunk("c", b64("a"), reply());
    clip->done("c", reply());
    EXPECT_EQ(replies.size(), 2u) << c.label;
  }
  EXPECT_FALSE(QFile::exists(folder + "/x.bin"));
}

TEST_F(ClipFileTest, PiecesAndDoneForAnotherIdAreIgnored) {
  replies.clear();
  clip->done("nobody", reply());
  clip->chunk("nobody", b64("x"), reply());
  clip->begin("a", "a.txt", 4, reply());
  // These four bytes match the size announced for "a". If they were counted there, the real piece
  // below would run past the size and end the transfer as corrupt.
  clip->chunk("b", b64("zzzz"), reply());
  clip->done("b", reply());
  clip->chunk("a", b64("abcd"), reply());
  clip->done("a", reply());
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(readFile(folder + "/a.txt"), QByteArray("abcd"));
}

TEST_F(ClipFileTest, EmptyIdIsAnIdLikeAnyOther) {
  // Being idle must therefore be tracked apart from the id, since an empty one can name a transfer
  // that is really in progress.
  EXPECT_EQ(push("", "e.txt", "empty id").value("t").toString(), "clip.file.saved");
  // Idle again: a stray done with the empty id must not save anything.
  replies.clear();
  clip->done("", reply());
  EXPECT_TRUE(replies.empty());
  EXPECT_FALSE(QFile::exists(folder + "/e (2).txt"));
}

// Fewer bytes than announced (a connection that dropped halfway, a lost piece) is never saved as the file.
TEST_F(ClipFileTest, ShortTransferIsNotSaved) {
  // Covers a part, one byte too few, no chunk at all, and half of a transfer spread over 50
  // pieces.
  struct Case {
    qint64 size;
    qsizetype sent;
  } cases[] = {{10, 4}, {10, 9}, {10, 0}, {100'000, 50'000}};
  // Saving a file would replace this text on the board, so finding it unchanged at the end shows
  // that no short transfer reached the clipboard.
  board.setText("before");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    replies.clear();
    const QByteArray bytes = pattern(c.sent);
    clip->begin("s", "short.txt", c.size, reply());
    for (qsizetype at = 0; at < bytes.size(); at += 1000) clip->chunk("s", b64(bytes.mid(at, 1000)), reply());
    clip->done("s", reply());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], (QJsonObject{{"t", "clip.file.err"}, {"id", "s"}, {"reason", "corrupt"}}));
    EXPECT_TRUE(log().contains(
        QStringLiteral("clipboard file ended short: short.txt (%1 of %2 bytes) — not saved").arg(c.sent).arg(c.size)));
    // The transfer is over: a second done gets no answer.
    clip->done("s", reply());
    EXPECT_EQ(replies.size(), 2u);
  }
  EXPECT_FALSE(QDir(folder).exists() && !QDir(folder).isEmpty());
  EXPECT_EQ(board.textValue, "before");
  EXPECT_FALSE(log().contains("clipboard file saved"));
}

// A transfer belongs to the phone that began it: another phone's pieces with the same id change nothing.
TEST_F(ClipFileTest, AnotherPhonesPiecesAreIgnored) {
  // The first phone announces 6 bytes. In the third case the other phone's three bytes would bring
  // the total from 3 to 6, and its done would then save a file made from both, so chunk and done
  // must both check the device as well as the id.
  struct Case {
    const char* label;
    std::vector<std::pair<QString, QByteArray>> pieces;  // (device, bytes); empty bytes: done
    QByteArray saved;                                    // what the first phone's done saves
  } cases[] = {
      {"foreign piece between", {{"A", "abc"}, {"B", "xyz"}, {"A", "def"}, {"A", {}}}, "abcdef"},
      {"foreign done first", {{"A", "abc"}, {"B", {}}, {"A", "def"}, {"A", {}}}, "abcdef"},
      {"foreign piece completes nothing", {{"A", "abc"}, {"B", "def"}, {"B", {}}, {"A", "def"}, {"A", {}}}, "abcdef"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    replies.clear();
    const QString name = QStringLiteral("own%1.bin").arg(n++);
    clip->begin("7", name, 6, reply(), "A");
    for (const auto& [device, bytes] : c.pieces) {
      if (bytes.isEmpty()) clip->done("7", reply(), device);
      else clip->chunk("7", b64(bytes), reply(), device);
    }
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].value("t").toString(), "clip.file.saved");
    EXPECT_EQ(readFile(folder + "/" + name), c.saved);
  }
}

TEST_F(ClipFileTest, SecondPushReplacesTheFirstSilently) {
  replies.clear();
  clip->begin("1", "first.txt", 10, reply());
  clip->chunk("1", b64("first"), reply());
  clip->begin("2", "second.txt", 6, reply());
  // The id no longer matches, so these four bytes are dropped; counted with "second" they would
  // make 10 bytes against the 6 announced.
  clip->chunk("1", b64("late"), reply());
  clip->chunk("2", b64("second"), reply());
  clip->done("1", reply());
  clip->done("2", reply());
  // The replies are two oks and one saved message. The first transfer gets no error when it is
  // replaced, and its own done stays unanswered.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2].value("id").toString(), "2");
  EXPECT_EQ(readFile(folder + "/second.txt"), QByteArray("second"));
  EXPECT_FALSE(QFile::exists(folder + "/first.txt"));
}

TEST_F(ClipFileTest, PullSendsThePiecesInOrder) {
  const QByteArray bytes = pattern(100'000);
  writeFile(home.file("big.dat"), bytes);
  TempDir other;
  writeFile(other.file("second.dat"), "not sent");
  // With two files on the board, the first is sent and the second ignored.
  board.files = {QUrl::fromLocalFile(home.file("big.dat")), QUrl::fromLocalFile(other.file("second.dat"))};
  pullAndWait("p1");
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0], (QJsonObject{{"t", "clip.file.meta"}, {"id", "p1"}, {"name", "big.dat"}, {"size", 100000}}));
  // 100,000 bytes split into two full pieces of 49,152 and a rest of 1,696. With the meta message
  // before them and done after, that makes five replies.
  const int sizes[] = {49152, 49152, 1696};
  QByteArray joined;
  for (int i = 0; i < 3; ++i) {
    const QJsonObject& c = replies[1 + i];
    EXPECT_EQ(c.value("t").toString(), "clip.file.chunk");
    EXPECT_EQ(c.value("id").toString(), "p1");
    EXPECT_EQ(c.value("seq").toInteger(), i);
    const auto piece = base::base64DecodeStrict(c.value("data").toString().toLatin1());
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->size(), sizes[i]);
    joined += *piece;
  }
  EXPECT_EQ(joined, bytes);
  EXPECT_EQ(replies[4], (QJsonObject{{"t", "clip.file.done"}, {"id", "p1"}}));
  EXPECT_TRUE(log().contains("clipboard file sent: big.dat (100000 bytes)"));
}

TEST_F(ClipFileTest, PullOfAnEmptyFileHasNoPieces) {
  writeFile(home.file("empty"), {});
  board.files = {QUrl::fromLocalFile(home.file("empty"))};
  pullAndWait("e");
  // A pull accepts size 0 where a push refuses it, and goes straight from meta to done.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (QJsonObject{{"t", "clip.file.meta"}, {"id", "e"}, {"name", "empty"}, {"size", 0}}));
  EXPECT_EQ(replies[1].value("t").toString(), "clip.file.done");
}

TEST_F(ClipFileTest, PullOfTheLargestFileIsAccepted) {
  QFile f(home.file("limit.bin"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Resizing sets the length without writing any data, and the file reads back as zeros.
  ASSERT_TRUE(f.resize(ClipFile::kMaxFileBytes));
  f.close();
  board.files = {QUrl::fromLocalFile(home.file("limit.bin"))};
  pullAndWait("L");
  // 33,554,432 bytes are 682 pieces of 49,152 plus 32,768 left over, hence 683 chunks between meta
  // and done. Reply 0 is meta, so the chunk with seq 682 sits at index 683.
  ASSERT_EQ(replies.size(), 1u + 683u + 1u);
  EXPECT_EQ(replies[0].value("size").toInteger(), ClipFile::kMaxFileBytes);
  EXPECT_EQ(replies[683].value("seq").toInteger(), 682);
  // A full piece of 49,152 bytes divides evenly by 3 and encodes to 65,536 characters without
  // padding.
  EXPECT_EQ(replies[682].value("data").toString().size(), 65536);
  EXPECT_EQ(replies[683].value("data").toString().size(), 43692);  // the last 32,768 bytes
}

TEST_F(ClipFileTest, PullRefusesWhatIsNotASmallRegularFile) {
  QFile big(home.file("toolarge.bin"));
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  ASSERT_TRUE(big.resize(ClipFile::kMaxFileBytes + 1));
  big.close();
  // Opening a FIFO for reading normally blocks until a writer appears, and nothing writes to this
  // one. A pull that opened it that way would hang instead of answering.
  ASSERT_EQ(::mkfifo(QFile::encodeName(home.file("fifo")).constData(), 0600), 0);
  QDir().mkpath(home.file("dir"));
  // Directories, devices and missing files share the reason given for an oversized file. The
  // single reply shows that no meta goes out before the refusal.
  struct Case {
    QString path;
    const char* reason;
  } cases[] = {
      {home.file("toolarge.bin"), "toolarge"}, {home.file("fifo"), "toolarge"},    {"/dev/zero", "toolarge"},
      {home.file("dir"), "toolarge"},          {home.file("missing"), "toolarge"},
  };
  for (const auto& c : cases) {
    board.files = {QUrl::fromLocalFile(c.path)};
    pullAndWait("x");
    ASSERT_EQ(replies.size(), 1u) << c.path.toStdString();
    EXPECT_EQ(replies[0], (QJsonObject{{"t", "clip.file.err"}, {"id", "x"}, {"reason", c.reason}}));
  }
  board.setText("only text");
  replies.clear();
  // With no local file on the board the answer comes from the call itself, so nothing has to be
  // pumped.
  clip->pull("t", reply());
  EXPECT_EQ(replies, (std::vector<QJsonObject>{{{"t", "clip.file.err"}, {"id", "t"}, {"reason", "nofile"}}}));
  board.files = {QUrl(QStringLiteral("https://example.invalid/a.txt"))};
  replies.clear();
  clip->pull("u", reply());
  EXPECT_EQ(replies.back().value("reason").toString(), "nofile");
}

TEST_F(ClipFileTest, CancelledPullSendsNothingMore) {
  writeFile(home.file("big.dat"), pattern(20 * ClipFile::kPieceBytes));
  board.files = {QUrl::fromLocalFile(home.file("big.dat"))};
  replies.clear();
  clip->pull("c", reply());
  // Waits for meta and at least one chunk, so that the cancel lands in the middle of the transfer.
  QElapsedTimer t;
  t.start();
  while (replies.size() < 2 && t.elapsed() < 10000) clock.clock.runPending();
  ASSERT_GE(replies.size(), 2u);
  clip->cancelPulls();
  const size_t seen = replies.size();
  // Gives a read already under way time to finish, then pumps the queue so that anything it posted
  // would show up as an extra reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock.clock.runPending();
  EXPECT_EQ(replies.size(), seen);
  // A complete pull would give 1 + 20 + 1 = 22 replies, so fewer shows that it was cut off before
  // its end.
  EXPECT_LT(seen, 22u);
  EXPECT_EQ(clip->pullsInProgress(), 0u);
}

// Pulls wait for room: while the connection has none, each holds a few pieces and reads no further.
TEST_F(ClipFileTest, PullsHoldAFewPiecesWhileTheConnectionIsFull) {
  constexpr int kPulls = 40;
  // Five full pieces and 123 bytes more make six chunks per pull.
  const QByteArray bytes = pattern(5 * ClipFile::kPieceBytes + 123);
  writeFile(home.file("many.dat"), bytes);
  board.files = {QUrl::fromLocalFile(home.file("many.dat"))};
  std::deque<std::function<void()>> waiting;
  // Stores the callback instead of calling it, which stands for a connection without room. Calling
  // it later grants room for one piece.
  const ClipFile::Room room = [&](std::function<void()> ready) { waiting.push_back(std::move(ready)); };
  std::map<QString, QByteArray> got;
  std::map<QString, int> done;
  replies.clear();
  const ClipFile::Reply collect = [&](const QJsonObject& o) {
    const QString id = o.value("id").toString(), t = o.value("t").toString();
    // A piece that fails to decode adds "?" to the content, so the comparison at the end fails
    // instead of the test stopping here.
    if (t == "clip.file.chunk")
      got[id] += base::base64DecodeStrict(o.value("data").toString().toLatin1()).value_or("?");
    if (t == "clip.file.done") ++done[id];
    replies.push_back(o);
  };
  for (int i = 0; i < kPulls; ++i) clip->pull(QString::number(i), collect, room);
  auto settle = [&](size_t wanted) {
    QElapsedTimer t;
    t.start();
    while (waiting.size() < wanted && t.elapsed() < 20000) {
      clock.clock.runPending();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  const size_t full = kPulls * ClipFile::kPiecesAhead;
  QElapsedTimer t;
  t.start();
  while (clip->piecesWaiting() < full && t.elapsed() < 20000) {
    clock.clock.runPending();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Once the expected number is reached, extra time is allowed so that a pull reading beyond its
  // limit would be caught by the exact counts below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock.clock.runPending();
  // Only the sizes went out; every pull asked once for room and holds its read-ahead, no more.
  EXPECT_EQ(replies.size(), size_t(kPulls));
  EXPECT_EQ(clip->piecesWaiting(), full);
  EXPECT_EQ(waiting.size(), size_t(kPulls));

  // Room for one piece at a time, taken in turn, until every pull is through.
  for (int served = 0; !waiting.empty(); ++served) {
    // 40 pulls of 6 pieces need 240 grants, so the bound stops the loop if pulls keep asking for
    // room.
    ASSERT_LT(served, kPulls * 6 + 1);
    // The callback is taken out of the queue before it runs, because the same pull may ask again
    // and append a new one.
    auto ready = std::move(waiting.front());
    waiting.pop_front();
    const size_t before = waiting.size();
    ready();
    EXPECT_LE(clip->piecesWaiting(), full);
    // Between rounds every unfinished pull has one callback queued. The one just served has none,
    // so if it is still running the pulls outnumber the queue by one, and the loop waits for it to
    // ask again. If it has finished, the numbers match and there is nothing to wait for.
    if (clip->pullsInProgress() > before) settle(before + 1);
  }
  EXPECT_EQ(clip->pullsInProgress(), 0u);
  EXPECT_EQ(clip->piecesWaiting(), 0u);
  for (int i = 0; i < kPulls; ++i) {
    EXPECT_EQ(got[QString::number(i)], bytes) << i;
    EXPECT_EQ(done[QString::number(i)], 1) << i;
  }
}

// A file that shrinks or is replaced after its size went out ends in an error, never in "done" with other
// or missing bytes.
TEST_F(ClipFileTest, PulledFileThatChangesEndsInAnError) {
  const QString path = home.file("changes.dat");
  const QByteArray encoded = QFile::encodeName(path);
  struct Case {
    const char* label;
    std::function<void()> change;
  } cases[] = {
      {"truncated", [&] { ASSERT_EQ(::truncate(encoded.constData(), 100), 0); }},
      {"replaced by another file",
       [&] {
         // Base64 turns 196,608 bytes into 262,144 characters, cut back here to 196,608. The
         // replacement has the announced size but other content, so comparing sizes alone would
         // not notice it.
         writeFile(path + ".new", pattern(4 * ClipFile::kPieceBytes).toBase64().left(4 * ClipFile::kPieceBytes));
         ASSERT_EQ(::rename(QFile::encodeName(path + ".new").constData(), encoded.constData()), 0);
       }},
      {"replaced by a FIFO",
       [&] {
         // mkfifo fails on a path that exists, so the old file is removed first.
         ASSERT_EQ(::unlink(encoded.constData()), 0);
         ASSERT_EQ(::mkfifo(encoded.constData(), 0600), 0);
       }},
  };
  auto runUntil = [&](auto&& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) {
      clock.clock.runPending();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QFile::remove(path);
    writeFile(path, pattern(4 * ClipFile::kPieceBytes));
    board.files = {QUrl::fromLocalFile(path)};
    std::function<void()> held;
    replies.clear();
    clip->pull("s", reply(), [&](std::function<void()> ready) { held = std::move(ready); });
    // Pieces 0 and 1 are read; the file then changes, before piece 2 is read.
    ASSERT_TRUE(runUntil([&] { return held && clip->piecesWaiting() == ClipFile::kPiecesAhead; }));
    c.change();
    // Empties held before making the call, since the pull may store its next request there while
    // this one is still running.
    std::exchange(held, nullptr)();
    ASSERT_TRUE(runUntil([&] { return clip->pullsInProgress() == 0; }));
    // Room was granted once, for piece 0. The error follows without waiting for more, and nothing
    // read ahead is sent before it.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].value("size").toInteger(), 4 * ClipFile::kPieceBytes);
    EXPECT_EQ(replies[1].value("seq").toInteger(), 0);
    EXPECT_EQ(replies[2], (QJsonObject{{"t", "clip.file.err"}, {"id", "s"}, {"reason", "toolarge"}}));
  }
  // The log is not cleared between cases, so one line from each of the three is expected.
  EXPECT_EQ(log().count("clipboard file changed while read: changes.dat (196608 bytes announced) — not sent"), 3);
  EXPECT_FALSE(log().contains("clipboard file sent"));
}

// The real clipboard under Xvfb: another X client sees the saved file, and a file it offers is pulled.
TEST_F(ClipFileTest, FilesMoveThroughTheX11Clipboard) {
  XvfbServer x;
  ASSERT_TRUE(x.ok());
  // Has to be set before the application object is constructed, which is when Qt picks its
  // platform plugin.
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char arg0[] = "test";
  char* argv[] = {arg0, nullptr};
  QGuiApplication app(argc, argv);
  liveBoard = platform::makeQtClipboard();
  clip = std::make_unique<ClipFile>(*liveBoard);

  // This process owns the selection while xclip reads it, so it must keep handling X events to
  // serve the request; simply waiting for xclip to exit would leave both sides stuck.
  auto pump = [&](QProcess& p) {
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      clock.clock.runPending();
      p.waitForFinished(10);
    }
  };
  const QString saved = push("x", "shared notes.txt", "hello from the phone").value("path").toString();
  ASSERT_FALSE(saved.isEmpty());
  QProcess read;
  read.start("xclip", {"-selection", "clipboard", "-o", "-t", "text/uri-list"});
  pump(read);
  // The URI list ends its line with a break, which is trimmed; the space in the name is
  // percent-encoded on both sides.
  EXPECT_EQ(read.readAllStandardOutput().trimmed(), QUrl::fromLocalFile(saved).toEncoded());

  writeFile(home.file("from desktop.txt"), "desktop bytes");
  QProcess offer;
  offer.start("xclip", {"-selection", "clipboard", "-t", "text/uri-list", "-i"});
  offer.write(QUrl::fromLocalFile(home.file("from desktop.txt")).toEncoded() + "\r\n");
  offer.closeWriteChannel();
  QElapsedTimer t;
  t.start();
  // Until the new owner is noticed, the clipboard may still give the file saved above, so the loop
  // waits for this exact path before pulling.
  while (t.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    auto u = liveBoard->firstFileUrl();
    if (u && u->toLocalFile() == home.file("from desktop.txt")) break;
  }
  pullAndWait("y");
  // The 13 bytes fit in one piece, which gives meta, one chunk and done.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].value("name").toString(), "from desktop.txt");
  EXPECT_EQ(base::base64DecodeStrict(replies[1].value("data").toString().toLatin1()).value_or(""), "desktop bytes");
  offer.kill();
  offer.waitForFinished();
}
