// The caret on a Wayland session, through AT-SPI on the headless GNOME session's bus: a native Wayland
// window (GTK 4) cannot place its caret on the desktop, so the lens is told no caret and follows the pointer,
// logged once; an application on Xwayland still gives its caret in the desktop's coordinates.
// Runs before the portal tests of this program (by file name): a window that maps after input mutter saw
// does not get the focus.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/caret_locator.h"
#include "platform/caret_source.h"
#include "protocol/host_log.h"
#include "support/gnome_session.h"
#include "support/live_desktop.h"
#include "support/host_log_text.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

const QString kWaylandLine = QStringLiteral(
    "tv caret: the focused application shows a Wayland window, whose caret is not in screen coordinates — the "
    "lens follows the pointer there");

// What the focused element says, asked once through the live caret source.
struct Focus {
  bool element = false;
  std::optional<platform::TextRange> range;
  std::optional<QRectF> at, before;
};

Focus probe() {
  auto out = std::make_shared<std::pair<std::mutex, Focus>>();
  liveDesktop().caret().query(
      [out](platform::CaretElement* el) {
        Focus f;
        f.element = el != nullptr;
        if (el) f.range = el->selectedTextRange();
        if (f.range) {
          f.at = el->boundsForRange(f.range->location, 1);
          f.before = el->boundsForRange(f.range->location - 1, 1);
        }
        std::lock_guard lk(out->first);
        out->second = f;
      },
      2s);
  std::lock_guard lk(out->first);
  return out->second;
}

class WaylandCaret : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GnomeSession::shared();
    makeCoreApplicationIfNone();
  }
  void SetUp() override {
    if (!GnomeSession::shared().ok()) GTEST_SKIP() << "the headless GNOME session did not start";
    HostLog::setPathForTesting(dir.file("host.log"));
  }
  void TearDown() override {
    HostLog::flush();
    HostLog::setPathForTesting(QStringLiteral("/tmp/quillorahost.log"));
  }
  int waylandLines() {
    HostLog::flush();
    return int(hostLogText(dir.file("host.log")).count(kWaylandLine));
  }

  GnomeSession& g = GnomeSession::shared();
  TempDir dir;
};

TEST_F(WaylandCaret, ANativeWaylandEntryGivesNoCaretAndTheLensFollowsThePointer) {
  // The entry's window is focused only with a keyboard on the seat (mutter 48).
  SeatKeyboard keyboard(g);
  ASSERT_TRUE(keyboard.ok());
  ::setenv("GDK_BACKEND", "wayland", 1);
  ::setenv("GSK_RENDERER", "cairo", 1);
  ::setenv("QUILLORA_OBSERVER_ENTRY", "hello world", 1);
  int out = -1, in = -1;
  const pid_t window = g.startHelper({QStringLiteral("wayland_observer.py")}, &out, &in);
  ::unsetenv("QUILLORA_OBSERVER_ENTRY");
  ASSERT_GT(window, 0);
  auto end = [&] {
    ::close(in);
    ::kill(window, SIGTERM);
    ::waitpid(window, nullptr, 0);
    ::close(out);
  };

  // The entry has the focus, its cursor after the 11 characters.
  Focus f;
  for (int i = 0; i < 100 && !(f.range && f.range->location == 11); ++i) {
    std::this_thread::sleep_for(100ms);
    f = probe();
  }
  ASSERT_TRUE(f.range && f.range->location == 11) << "element " << f.element;
  EXPECT_FALSE(f.at);
  EXPECT_FALSE(f.before);
  EXPECT_EQ(waylandLines(), 1);

  capture::CaretLocator locator(liveDesktop().caret());
  EXPECT_FALSE(locator.caretLocal(QRectF(0, 0, 1280, 720), 720));
  EXPECT_EQ(locator.lastCaretSource(), QStringLiteral("none (cursor fallback)"));
  EXPECT_FALSE(locator.caretLocal(QRectF(0, 0, 1280, 720), 720));
  EXPECT_EQ(waylandLines(), 1);  // once for the application, not per query
  end();
}

TEST_F(WaylandCaret, AnApplicationOnXwaylandGivesItsCaretOnTheDesktop) {
  QProcess app;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  app.setProcessEnvironment(env);
  app.start(QStringLiteral(QUILLORA_BINARY_DIR "/tests/caret_text_field"), {QStringLiteral("hello world")});
  ASSERT_TRUE(app.waitForStarted());
  std::optional<QPointF> reported;
  for (int i = 0; i < 100 && !reported; ++i) {
    app.waitForReadyRead(100);
    while (app.canReadLine()) {
      const QList<QByteArray> w = app.readLine().simplified().split(' ');
      if (w.size() == 3 && w[0] == "caret") reported = QPointF(w[1].toInt(), w[2].toInt());
    }
  }
  ASSERT_TRUE(reported);

  capture::CaretLocator locator(liveDesktop().caret());
  std::optional<QPointF> caret;
  for (int i = 0; i < 100 && !caret; ++i) {
    std::this_thread::sleep_for(100ms);
    caret = locator.caretLocal(QRectF(0, 0, 1280, 720), 720);
  }
  app.kill();
  app.waitForFinished();
  ASSERT_TRUE(caret) << "last source: " << locator.lastCaretSource().toStdString();
  // The application's cursor middle and the accessible character box agree on x; vertically only to within
  // the 40-pixel field.
  EXPECT_NEAR(caret->x(), reported->x(), 4);
  EXPECT_NEAR(caret->y(), reported->y(), 20);
  EXPECT_EQ(waylandLines(), 0);
}

}  // namespace
