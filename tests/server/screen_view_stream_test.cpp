// The screen view's pacing, messages and retries, with the real capture controller on a fake grabber and
// the manual clock.
#include "server/screen_view_stream.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>

#include "capture/capture_fakes.h"
#include "protocol/host_log.h"

namespace {

struct Sent {
  ScreenViewStream::ConnectionId to;
  QByteArray bytes;
  std::function<void()> done;
};

struct Rig {
  Rig() {
    mc.clock.advanceSeconds(100);
    capture::CaptureDeps d;
    d.warpPointer = [](QPointF) { return true; };
    d.onMainQueue = true;
    cap = std::make_unique<capture::CaptureController>(*desktop, d);
    ScreenViewStream::Hooks h;
    h.liveConnection = [this] { return live; };
    h.send = [this](ScreenViewStream::ConnectionId to, const QJsonObject& m) {
      if (to == live) messages.push_back(m);
    };
    h.wireBytes = [this](const QByteArray& line) -> std::optional<QByteArray> {
      if (sealFails) return std::nullopt;
      return line;
    };
    h.sendBytes = [this](ScreenViewStream::ConnectionId to, const QByteArray& b, std::function<void()> done) {
      sent.push_back({to, b, std::move(done)});
    };
    h.cancelConnection = [this](ScreenViewStream::ConnectionId c) { cancelled.push_back(c); };
    h.refreshScreenRecording = [this] { return granted; };
    h.setLastEvent = [this](const QString& e) { lastEvent = e; };
    tv = std::make_unique<ScreenViewStream>(*cap, h);
  }
  ~Rig() {
    tv.reset();
    cap.reset();
  }
  void run() { mc.clock.runPending(); }
  void frame() {
    ASSERT_TRUE(grabber.live);
    grabber.live->emitFrame();
    run();
  }
  int errors(const QString& code) const {
    int n = 0;
    for (const auto& m : messages) n += m["t"] == "tv.err" && m["err"] == code;
    return n;
  }
  // The frame number carried in a sent line (frames are told apart by their lens sequence here).
  static QJsonObject parse(const QByteArray& line) { return QJsonDocument::fromJson(line).object(); }

  base::ScopedManualClock mc;
  FakeDisplays displays;
  FakeGrabber grabber;
  FakeCaretSource caret;
  std::unique_ptr<platform::Desktop> desktop = fakes::desktop([&](fakes::Backends& b) {
    b.grabber = fakes::borrow(grabber);
    b.displays = fakes::borrow(displays);
    b.caret = fakes::borrow(caret);
  });
  std::unique_ptr<capture::CaptureController> cap;
  std::unique_ptr<ScreenViewStream> tv;
  ScreenViewStream::ConnectionId live = 7;
  bool granted = true;
  bool sealFails = false;
  std::vector<QJsonObject> messages;
  std::vector<Sent> sent;
  std::vector<ScreenViewStream::ConnectionId> cancelled;
  QString lastEvent;
};

}  // namespace

TEST(ScreenViewStream, FrameLineLayout) {
  const QByteArray line = ScreenViewStream::frameLine(360, 480, 7, QByteArray("\xff\xd8\xff", 3));
  EXPECT_EQ(line, QByteArray("{\"t\":\"tv.frame\",\"w\":360,\"h\":480,\"sq\":7,\"d\":\"/9j/\"}\n"));
}

TEST(ScreenViewStream, OneFrameInFlightAndTheNewestWaiting) {
  Rig r;
  r.tv->startTV(100, 100, 2.0, "nonsense");
  r.run();
  ASSERT_TRUE(r.grabber.live);
  EXPECT_EQ(QSize(r.grabber.live->config.width, r.grabber.live->config.height), QSize(120, 120));
  r.frame();
  ASSERT_EQ(r.sent.size(), 1u);
  const QJsonObject first = Rig::parse(r.sent[0].bytes);
  EXPECT_EQ(first["w"].toInt(), 100);  // as the phone asked, not the capture's 120
  EXPECT_EQ(first["h"].toInt(), 100);
  EXPECT_FALSE(QByteArray::fromBase64(first["d"].toString().toLatin1()).isEmpty());
  EXPECT_FALSE(r.sent[0].bytes.chopped(1).contains('\n'));

  // Three frames while the first is in flight: only the newest goes after the completion.
  for (int i = 0; i < 3; ++i) {
    r.cap->setZoom(2.0 + i);  // a new lens number per frame, to tell them apart
    r.run();
    r.frame();
  }
  ASSERT_EQ(r.sent.size(), 1u);
  r.sent[0].done();
  r.run();
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(Rig::parse(r.sent[1].bytes)["sq"].toInt(), r.cap->currentSeq());

  // tv.state came for each lens, with the unknown word read as auto.
  int states = 0;
  for (const auto& m : r.messages)
    if (m["t"] == "tv.state") {
      ++states;
      EXPECT_EQ(m["f"].toString(), "auto");
      EXPECT_EQ(m["fr"].toString(), "cursor");
    }
  EXPECT_EQ(states, 3);

  // Unsubscribing drops the waiting frame; nothing more is sent.
  r.frame();
  r.tv->stopTV();
  r.sent[1].done();
  r.run();
  EXPECT_EQ(r.sent.size(), 2u);
  EXPECT_FALSE(r.grabber.live);
}

TEST(ScreenViewStream, SendWatchdogAndLateCompletion) {
  Rig r;
  r.tv->startTV(360, 480, 2.0, "cursor");
  r.run();
  r.frame();
  ASSERT_EQ(r.sent.size(), 1u);
  r.mc.clock.advanceSeconds(0.5);
  r.frame();
  r.mc.clock.advanceSeconds(0.49);
  EXPECT_EQ(r.sent.size(), 1u);
  r.mc.clock.advanceSeconds(0.02);  // 1 s after the stuck send began
  ASSERT_EQ(r.sent.size(), 2u);
  // The stuck send's late completion must not free the newer send.
  r.sent[0].done();
  r.run();
  r.frame();
  EXPECT_EQ(r.sent.size(), 2u);
  r.sent[1].done();
  r.run();
  EXPECT_EQ(r.sent.size(), 3u);
}

TEST(ScreenViewStream, NoPermissionIsReportedOnce) {
  Rig r;
  r.granted = false;
  r.tv->startTV(360, 480, 2.0, "auto");
  r.run();
  r.mc.clock.advanceSeconds(10);
  EXPECT_EQ(r.errors("noperm"), 1);
  EXPECT_EQ(r.grabber.starts, 0);
  EXPECT_EQ(r.tv->subscriber(), 0u);
}

TEST(ScreenViewStream, CaptureFailureRetriesEveryTwoAndAHalfSeconds) {
  Rig r;
  r.grabber.failStarts = true;
  r.tv->startTV(360, 480, 2.0, "auto");
  r.run();
  EXPECT_EQ(r.errors("capture"), 1);
  EXPECT_EQ(r.lastEvent, "tv capture failed");
  r.mc.clock.advanceSeconds(2.4);
  EXPECT_EQ(r.grabber.starts, 1);
  r.mc.clock.advanceSeconds(0.2);
  EXPECT_EQ(r.grabber.starts, 2);
  EXPECT_EQ(r.errors("capture"), 2);
  r.mc.clock.advanceSeconds(2.5);
  EXPECT_EQ(r.errors("capture"), 3);
  // Capture comes back: the retry starts it and frames flow.
  r.grabber.failStarts = false;
  r.mc.clock.advanceSeconds(2.5);
  EXPECT_EQ(r.errors("capture"), 3);
  r.frame();
  EXPECT_EQ(r.sent.size(), 1u);
}

TEST(ScreenViewStream, RetryForAReplacedConnectionDoesNothing) {
  Rig q;
  q.grabber.failStarts = true;
  q.tv->startTV(360, 480, 2.0, "auto");
  q.run();
  q.live = 8;
  q.mc.clock.advanceSeconds(3);
  EXPECT_EQ(q.grabber.starts, 1);
}

TEST(ScreenViewStream, UnsealableFrameClosesTheConnection) {
  Rig r;
  r.tv->startTV(360, 480, 2.0, "auto");
  r.run();
  r.sealFails = true;
  r.frame();
  EXPECT_TRUE(r.sent.empty());
  ASSERT_EQ(r.cancelled.size(), 1u);
  EXPECT_EQ(r.cancelled[0], 7u);
}
