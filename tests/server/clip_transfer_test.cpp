// Clipboard files through a real server and real loopback connections: a push belongs to the paired phone
// that began it, across that phone's reconnections; pulls wait for room in the connection's output.
#include <netinet/in.h>
#include <sys/socket.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QUrl>
#include <map>

#include "server/loopback_phone.h"
#include "support/server_fixture.h"
#include "platform/clipboard.h"

namespace {

class OneFileClipboard final : public platform::Clipboard {
 public:
  std::optional<QString> text() override { return textValue; }
  void setText(const QString& t) override { textValue = t; }
  void setFiles(const QList<QUrl>& f) override { files = f; }
  std::optional<QUrl> firstFileUrl() override {
    if (files.isEmpty()) return std::nullopt;
    return files.front();
  }
  std::optional<QString> textValue;
  QList<QUrl> files;
};

QByteArray pattern(qsizetype n, int seed) {
  QByteArray b(n, Qt::Uninitialized);
  for (qsizetype i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + i / 253 + seed) & 0xff);
  return b;
}

class ClipTransferTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    oldConfig_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    desktop = fakes::desktop([&](fakes::Backends& b) {
      b.grants = fakes::borrow(grants);
      b.clipboard = fakes::borrow(board);
    });
    identity = std::make_unique<Identity>(home.file("store"));
    Identity::setSharedForTesting(identity.get());
    phoneA.rememberIn(*identity);
    phoneB.rememberIn(*identity);
    server = std::make_unique<Server>(*desktop, localConfig(0));
    pump();
    ASSERT_TRUE(server->state().listenPort());
    folder = home.path() + "/Downloads/Quillora";
  }
  void TearDown() override {
    server.reset();
    pump();
    Identity::setSharedForTesting(nullptr);
    qputenv("XDG_CONFIG_HOME", oldConfig_);
    ServerFixture::TearDown();
  }

  void connect(LoopbackPhone& p) {
    ASSERT_TRUE(p.connectTo(*server->state().listenPort()));
    p.openSession(identity->publicKeyDER());
    ASSERT_EQ(p.readSealed()["t"].toString(), QStringLiteral("perms"));
  }
  void drop(LoopbackPhone& p) {
    p.sock.abort();
    for (int i = 0; i < 100 && server->link().liveConnection() != 0; ++i) pump();
    ASSERT_EQ(server->link().liveConnection(), 0u);
  }
  void send(LoopbackPhone& p, const QJsonObject& o) { p.writeRaw(p.sealedLine(o)); }
  void sendPiece(LoopbackPhone& p, const QString& id, const QByteArray& bytes) {
    send(p, {{"t", "clip.file.chunk"}, {"id", id}, {"data", LoopbackPhone::b64(bytes)}});
  }
  // The next message of the host; a ping behind the phone's last messages shows whether they had an answer.
  QJsonObject answerBeforePing(LoopbackPhone& p) {
    send(p, {{"t", "ping"}});
    return p.readSealed();
  }
  const ClipFile& clipFile() {
    for (MessageHandler* h : server->handlers())
      if (auto* c = dynamic_cast<ClipboardHandler*>(h)) return c->clipFile();
    ADD_FAILURE() << "no clipboard handler";
    std::abort();
  }
  QStringList saved() const { return QDir(folder).entryList(QDir::Files); }
  // The host's end of the phone's connection: the socket of this process that is connected to the phone's port.
  int hostSocketOf(const LoopbackPhone& p) const {
    QDirIterator it(QStringLiteral("/proc/self/fd"));
    while (it.hasNext()) {
      bool ok = false;
      const int fd = it.next().section('/', -1).toInt(&ok);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (!ok || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      // A dual-stack listener's sockets name their IPv4 peers as IPv6 addresses.
      const quint16 port = peer.ss_family == AF_INET    ? ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port)
                           : peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port)
                                                        : 0;
      if (port != 0 && port == p.sock.localPort()) return fd;
    }
    return -1;
  }

  OneFileClipboard board;
  std::unique_ptr<Identity> identity;
  std::unique_ptr<Server> server;
  LoopbackPhone phoneA{QStringLiteral("phone-a"), [this] { pump(); }};
  LoopbackPhone phoneB{QStringLiteral("phone-b"), [this] { pump(); }};
  QString folder;

 private:
  QByteArray oldConfig_;
};

TEST_F(ClipTransferTest, PushBelongsToThePhoneThatBeganIt) {
  // Half of a push, then the connection drops; another paired phone sends pieces and done with its id.
  connect(phoneA);
  send(phoneA, {{"t", "clip.file.push"}, {"id", "7"}, {"name", "half.bin"}, {"size", 100'000}});
  EXPECT_EQ(phoneA.readSealed(), (QJsonObject{{"t", "clip.file.ok"}, {"id", "7"}}));
  sendPiece(phoneA, "7", pattern(50'000, 1));
  EXPECT_EQ(answerBeforePing(phoneA)["t"].toString(), "pong");
  drop(phoneA);

  connect(phoneB);
  sendPiece(phoneB, "7", pattern(50'000, 2));
  send(phoneB, {{"t", "clip.file.done"}, {"id", "7"}});
  EXPECT_EQ(answerBeforePing(phoneB)["t"].toString(), "pong");
  EXPECT_TRUE(saved().isEmpty());
  drop(phoneB);

  // The first phone, back on a new connection, ends its transfer short: refused, not saved.
  connect(phoneA);
  send(phoneA, {{"t", "clip.file.done"}, {"id", "7"}});
  EXPECT_EQ(phoneA.readSealed(), (QJsonObject{{"t", "clip.file.err"}, {"id", "7"}, {"reason", "corrupt"}}));
  EXPECT_TRUE(saved().isEmpty());
  EXPECT_TRUE(board.files.isEmpty());
  EXPECT_TRUE(log().contains("clipboard file ended short: half.bin (50000 of 100000 bytes) — not saved"));

  // A push goes on over the phone's next connection and is saved whole.
  const QByteArray whole = pattern(20'000, 3);
  send(phoneA, {{"t", "clip.file.push"}, {"id", "8"}, {"name", "whole.bin"}, {"size", whole.size()}});
  EXPECT_EQ(phoneA.readSealed()["t"].toString(), "clip.file.ok");
  sendPiece(phoneA, "8", whole.left(12'000));
  EXPECT_EQ(answerBeforePing(phoneA)["t"].toString(), "pong");
  drop(phoneA);
  connect(phoneA);
  sendPiece(phoneA, "8", whole.mid(12'000));
  send(phoneA, {{"t", "clip.file.done"}, {"id", "8"}});
  const QJsonObject ok = phoneA.readSealed();
  EXPECT_EQ(ok, (QJsonObject{{"t", "clip.file.saved"}, {"id", "8"}, {"path", folder + "/whole.bin"}}));
  QFile f(folder + "/whole.bin");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), whole);
  EXPECT_EQ(saved(), QStringList{"whole.bin"});
}

// Forty pulls to a phone that does not read: each waits with a few pieces, the connection's output stays at a few
// pieces and the connection stays open; once the phone reads, every file arrives whole.
TEST_F(ClipTransferTest, PullsWaitForRoomWhileThePhoneDoesNotRead) {
  constexpr int kPulls = 40;
  // More pieces than the host's output, both socket buffers and a read-ahead can hold, so that no pull can end
  // before the phone reads, however the pulls take turns.
  const QByteArray bytes = pattern(10 * ClipFile::kPieceBytes - 1000, 4);
  {
    QFile f(home.file("pulled.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  board.files = {QUrl::fromLocalFile(home.file("pulled.bin"))};
  // The system buffers little on either side: loopback's own buffers grow to megabytes, enough for the whole
  // file of a pull that runs ahead of the others.
  const int small = 65536;
  phoneA.sock.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, small);
  connect(phoneA);
  const int hostSide = hostSocketOf(phoneA);
  ASSERT_GE(hostSide, 0);
  ASSERT_EQ(::setsockopt(hostSide, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // The phone stops reading: its socket takes nothing more.
  phoneA.sock.setReadBufferSize(1);
  for (int i = 0; i < kPulls; ++i) send(phoneA, {{"t", "clip.file.pull"}, {"id", QString::number(i)}});

  // What may wait at most: just under the threshold when the last piece was handed over, that piece (a little
  // over kPieceLineBytes with its JSON and seal), and each pull's short meta line, which waits for no room.
  const qint64 bound =
      ClipFile::kPiecesQueued * ClipFile::kPieceLineBytes + ClipFile::kPieceLineBytes * 21 / 20 + kPulls * 256;
  qint64 most = 0;
  QElapsedTimer t;
  t.start();
  const size_t full = kPulls * ClipFile::kPiecesAhead;
  const auto parked = [&] {
    return clipFile().pullsInProgress() == size_t(kPulls) && clipFile().piecesWaiting() == full &&
           server->link().queuedOutput() >= ClipFile::kPiecesQueued * ClipFile::kPieceLineBytes;
  };
  // Until that has held for a while: the system's buffers take a little more of the output while they fill,
  // and each piece that then leaves lets a pull move on.
  QElapsedTimer held;
  while (t.elapsed() < 30000) {
    if (!parked()) held.invalidate();
    else if (!held.isValid()) held.start();
    else if (held.elapsed() >= 200) break;
    pump();
    most = std::max(most, server->link().queuedOutput());
  }
  for (int i = 0; i < 20; ++i) {
    pump();
    most = std::max(most, server->link().queuedOutput());
  }
  // Every pull is parked with its read-ahead: the output has no room, and nothing more was read.
  EXPECT_EQ(clipFile().pullsInProgress(), size_t(kPulls));
  EXPECT_EQ(clipFile().piecesWaiting(), full);
  EXPECT_LE(most, bound);
  EXPECT_NE(server->link().liveConnection(), 0u);

  phoneA.sock.setReadBufferSize(0);
  std::map<QString, QByteArray> got;
  std::map<QString, qint64> nextSeq;
  int finished = 0;
  while (finished < kPulls) {
    const QJsonObject m = phoneA.readSealed(5000);
    ASSERT_FALSE(m.isEmpty()) << finished << " pulls finished";
    const QString id = m["id"].toString(), type = m["t"].toString();
    if (type == "clip.file.meta") {
      EXPECT_EQ(m["size"].toInteger(), bytes.size());
      EXPECT_FALSE(nextSeq.count(id));
      nextSeq[id] = 0;
    } else if (type == "clip.file.chunk") {
      ASSERT_TRUE(nextSeq.count(id));
      EXPECT_EQ(m["seq"].toInteger(), nextSeq[id]++);
      got[id] += LoopbackPhone::unb64(m["data"]);
    } else {
      ASSERT_EQ(type, "clip.file.done");
      ++finished;
    }
  }
  for (int i = 0; i < kPulls; ++i) EXPECT_TRUE(got[QString::number(i)] == bytes) << i;
  pump();
  EXPECT_EQ(clipFile().pullsInProgress(), 0u);
  EXPECT_FALSE(log().contains("the phone stopped reading"));
}

}  // namespace
