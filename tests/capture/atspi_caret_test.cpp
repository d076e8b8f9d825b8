// The caret of a real Qt line edit through AT-SPI: Xvfb, a private session bus, the accessibility bus
// launcher and the application with Qt's accessibility switched on. The lens tests run the whole capture
// path on it: the X11 grabber, the AT-SPI caret source and the controller's tracking.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/capture_controller.h"
#include "capture/caret_locator.h"
#include "protocol/host_log.h"
#include "support/atspi_bus.h"
#include "support/host_log_text.h"
#include "support/live_desktop.h"
#include "support/temp_dir.h"

#include <X11/Xlib.h>

using capture::CaptureController;
using capture::TVFollow;
using capture::TVLens;
using namespace std::chrono_literals;

namespace {

class AtspiCaret : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLog::setPathForTesting(dir.file("host.log"));
    ASSERT_TRUE(desktop.ok());
    // The pointer far from the field, so a lens on the caret cannot be a lens on the pointer.
    ASSERT_EQ(QProcess::execute("xdotool", {"mousemove", "1200", "680"}), 0);

    app.setProcessEnvironment(AtspiDesktop::appEnvironment());
    app.start(QStringLiteral(QUILLORA_BINARY_DIR "/tests/caret_text_field"), {QStringLiteral("hello world")});
    ASSERT_TRUE(app.waitForStarted());
  }
  void TearDown() override {
    if (app.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(app.processId()), SIGCONT);
      app.kill();
      app.waitForFinished();
    }
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }

  // The application's own report of where its cursor is, after its latest command.
  std::optional<QPointF> readCaret() {
    for (int i = 0; i < 100; ++i) {
      while (app.canReadLine()) {
        const QList<QByteArray> w = app.readLine().simplified().split(' ');
        if (w.size() == 3 && w[0] == "caret") return QPointF(w[1].toInt(), w[2].toInt());
      }
      app.waitForReadyRead(100);
    }
    return std::nullopt;
  }
  void command(const char* line) {
    app.write(line);
    app.waitForBytesWritten();
  }
  QString log() { return hostLogText(dir.file("host.log")); }

  TempDir dir;
  AtspiDesktop desktop{QStringLiteral("1280x720x24")};
  QProcess app;
};

// Lenses and frames of a running capture, as its callbacks deliver them.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TVLens> lenses;
  int frames = 0;

  void start(CaptureController& ctl) {
    ctl.setOnState([this](const TVLens& l, std::optional<QPointF>) {
      std::lock_guard lk(mu);
      lenses.push_back(l);
      cv.notify_all();
    });
    ctl.start(360, 480, 2.0, TVFollow::Auto, [this](const capture::EncodedFrame&) {
      std::lock_guard lk(mu);
      ++frames;
      cv.notify_all();
    });
  }
  int frameCount() {
    std::lock_guard lk(mu);
    return frames;
  }
  // Waits for a lens published from now on that shows the caret at c (display-local, the only display).
  bool lensOn(QPointF c, std::chrono::seconds limit = 10s) {
    std::unique_lock lk(mu);
    const size_t from = lenses.size();
    return cv.wait_for(lk, limit, [&] {
      for (size_t i = from; i < lenses.size(); ++i)
        if (onCaret(lenses[i], c)) return true;
      return false;
    });
  }
  // The caret at 70 % of the region's width and half its height, in auto follow resolved to the caret.
  // The application's cursor middle and the accessible character box agree on x; vertically only to
  // within the 40-pixel field.
  static bool onCaret(const TVLens& l, QPointF c) {
    const QRectF& r = l.region;
    return l.resolved == TVFollow::Caret && r.contains(c) && std::abs(r.left() + 0.7 * r.width() - c.x()) < 4 &&
           std::abs(r.center().y() - c.y()) < 20;
  }
  TVLens last() {
    std::lock_guard lk(mu);
    return lenses.empty() ? TVLens{} : lenses.back();
  }
};

// Keeps a small block of the root window changing, so capture has frames to send while it runs.
class Animator {
 public:
  explicit Animator(QPoint at) {
    thread_ = std::thread([this, at] {
      ::Display* dpy = XOpenDisplay(nullptr);
      if (!dpy) return;
      GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
      for (unsigned i = 0; !stop_; ++i) {
        XSetForeground(dpy, gc, (i & 1) ? 0xff4010 : 0x10a0ff);
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, at.x(), at.y(), 20, 20);
        XSync(dpy, False);
        std::this_thread::sleep_for(16ms);
      }
      XFreeGC(dpy, gc);
      XCloseDisplay(dpy);
    });
  }
  ~Animator() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST_F(AtspiCaret, FindsTheCaretOfAFocusedLineEdit) {
  capture::CaretLocator locator(liveDesktop().caret());
  std::optional<QPointF> caret;
  const QRectF display(0, 0, 1280, 720);
  for (int i = 0; i < 100 && !caret; ++i) {
    std::this_thread::sleep_for(100ms);
    caret = locator.caretLocal(display, 720);
  }
  ASSERT_TRUE(caret) << "last source: " << locator.lastCaretSource().toStdString();
  // At the end of the text: the right edge of the last character, inside the line edit at (300, 200).
  EXPECT_EQ(locator.lastCaretSource(), QStringLiteral("char-before"));
  EXPECT_GT(caret->x(), 310);
  EXPECT_LT(caret->x(), 700);
  EXPECT_GT(caret->y(), 200);
  EXPECT_LT(caret->y(), 240);
}

TEST_F(AtspiCaret, LensFollowsTheCaretAsItMoves) {
  const auto c0 = readCaret();
  ASSERT_TRUE(c0);
  Watch w;  // outlives the controller, whose queue calls into it until it is gone
  CaptureController ctl(liveDesktop());
  w.start(ctl);
  ASSERT_TRUE(w.lensOn(*c0)) << "last region x " << w.last().region.x() << " y " << w.last().region.y();

  // The field goes elsewhere and its cursor to an offset in the text: char-at answers there.
  command("move 760 420\npos 2\n");
  ASSERT_TRUE(readCaret());
  const auto c1 = readCaret();
  ASSERT_TRUE(c1);
  ASSERT_GT(c1->x(), 760);
  EXPECT_TRUE(w.lensOn(*c1)) << "last region x " << w.last().region.x() << " y " << w.last().region.y();
  EXPECT_GT(w.frameCount(), 0);
}

TEST_F(AtspiCaret, AHungApplicationDoesNotStallCapture) {
  const auto c0 = readCaret();
  ASSERT_TRUE(c0);
  Watch w;
  CaptureController ctl(liveDesktop());
  w.start(ctl);
  ASSERT_TRUE(w.lensOn(*c0));

  // Frozen with the focus: its queries time out, the lens stays on the caret it knew, and frames of what
  // changes inside the lens keep coming. Only the hang's own report counts: a slow build can overrun the
  // time-out once before, on the first query, and recover (the lens above was found after it).
  const auto stalls = [&] { return log().count(QStringLiteral("the focused application is not answering")); };
  const qsizetype stallsBefore = stalls();
  ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), SIGSTOP), 0);
  command("move 700 500\n");  // waits in the pipe until the application runs again
  {
    Animator inLens(QPoint(c0->x() - 100, c0->y() - 80));
    const int before = w.frameCount();
    std::this_thread::sleep_for(2s);
    EXPECT_GE(w.frameCount() - before, 15);
  }
  EXPECT_TRUE(Watch::onCaret(w.last(), *c0));
  EXPECT_EQ(stalls() - stallsBefore, 1) << log().toStdString();

  ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), SIGCONT), 0);
  const auto c1 = readCaret();
  ASSERT_TRUE(c1);
  // Answering again: the caret is found where the application has gone meanwhile.
  EXPECT_TRUE(w.lensOn(*c1)) << "last region x " << w.last().region.x() << " y " << w.last().region.y();
}
