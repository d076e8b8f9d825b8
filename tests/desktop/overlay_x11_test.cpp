// The overlay's window on a real X server: a private Xvfb with xcompmgr compositing, read back from the
// root window's pixels, with real clicks (XTest) and the real pointer.
#include "desktop/overlay_controller.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include "desktop/overlay_panel.h"
#include "desktop/overlay_view.h"
#include "overlay_test_support.h"
#include "support/xvfb.h"

// X11 after Qt: its macros break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using desktop::OverlayController;

namespace {

// Each test needs a GUI application of its own on the X server it starts, which a process makes only once:
// the test runs itself again, alone, in a new process.
bool rerunAlone() {
  if (qEnvironmentVariableIsSet("QUILLORA_OVERLAY_X11_ALONE")) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
  QProcess child;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QUILLORA_OVERLAY_X11_ALONE"), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  child.start(QStringLiteral("/proc/self/exe"), {filter});
  if (!child.waitForFinished(60000)) {
    // The test takes well under a second: a hang shows every thread's stack before the child is ended.
    ADD_FAILURE() << "the test's process hung; its stacks follow";
    QProcess::execute(QStringLiteral("gdb"),
                      {QStringLiteral("-p"), QString::number(child.processId()), QStringLiteral("-batch"),
                       QStringLiteral("-ex"), QStringLiteral("thread apply all bt")});
    child.kill();
    child.waitForFinished();
    return true;
  }
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0);
  return true;
}

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
}

class OverlayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if ((alone_ = rerunAlone())) return;
    xvfb_ = std::make_unique<XvfbServer>(QStringLiteral("640x480x24"));
    ASSERT_TRUE(xvfb_->ok());
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
    ASSERT_NE(overlay_test::guiApp("xcb"), nullptr);
    desktop_ = platform::makeLinuxDesktop();
  }

  void TearDown() override {
    overlay_.reset();
    if (compositor_.state() != QProcess::NotRunning) {
      compositor_.kill();
      compositor_.waitForFinished();
    }
    // The application goes before its X server does.
    delete QCoreApplication::instance();
    if (dpy_) XCloseDisplay(dpy_);
  }

  void startCompositor() {
    compositor_.start(QStringLiteral("xcompmgr"), {});
    ASSERT_TRUE(compositor_.waitForStarted());
    Atom cm = XInternAtom(dpy_, "_NET_WM_CM_S0", False);
    QElapsedTimer t;
    t.start();
    while (XGetSelectionOwner(dpy_, cm) == 0 && t.elapsed() < 5000) QThread::msleep(10);
    ASSERT_NE(XGetSelectionOwner(dpy_, cm), 0u) << "xcompmgr did not take the screen";
  }

  // A plain white window under everything, listening for clicks.
  Window makeBackground() {
    Window w = XCreateSimpleWindow(dpy_, root_, 0, 0, 640, 480, 0, BlackPixel(dpy_, 0), WhitePixel(dpy_, 0));
    XSelectInput(dpy_, w, ButtonPressMask);
    XMapWindow(dpy_, w);
    XSync(dpy_, False);
    return w;
  }

  // Grey level (mean of the channels) of the root window's pixel at (x, y), as the compositor shows it.
  int grey(int x, int y) {
    XImage* img = XGetImage(dpy_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return -1;
    unsigned long px = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return int(((px >> 16 & 0xff) + (px >> 8 & 0xff) + (px & 0xff)) / 3);
  }

  void waitForGrey(int x, int y, int lo, int hi) {
    QElapsedTimer t;
    t.start();
    int g = grey(x, y);
    while ((g < lo || g > hi) && t.elapsed() < 3000) {
      pump(20);
      g = grey(x, y);
    }
    EXPECT_TRUE(g >= lo && g <= hi) << "pixel (" << x << "," << y << ") is " << g;
  }

  bool alone_ = false;
  std::unique_ptr<XvfbServer> xvfb_;
  QProcess compositor_;
  ::Display* dpy_ = nullptr;
  Window root_ = 0;
  std::unique_ptr<platform::Desktop> desktop_;
  std::unique_ptr<OverlayController> overlay_;
};

TEST_F(OverlayX11Test, CoverAndSpotlightShowOnScreenAndClicksPassThrough) {
  if (alone_) return;
  ASSERT_NO_FATAL_FAILURE(startCompositor());
  Window background = makeBackground();
  waitForGrey(320, 240, 250, 255);

  overlay_ = std::make_unique<OverlayController>(*desktop_);
  overlay_->setMode("black", 0.12, 68, std::nullopt);
  waitForGrey(320, 240, 0, 4);

  // Radius 48 at (160, 120); half dimmed elsewhere.
  overlay_->setMode("spotlight", 0.1, 50, std::nullopt);
  overlay_->setTarget({0.25, 0.25}, false);
  waitForGrey(160, 120, 250, 255);
  waitForGrey(560, 400, 120, 135);
  waitForGrey(160, 120 + 70, 120, 135);

  // The spot glides away; where it was is dimmed exactly like the rest (no trace of the old hole).
  overlay_->setTarget({0.75, 0.75}, false);
  waitForGrey(480, 360, 250, 255);
  pump(100);
  EXPECT_EQ(grey(160, 120), grey(560, 400));

  // A click on the dimmed area reaches the window below.
  XTestFakeMotionEvent(dpy_, 0, 320, 240, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  XSync(dpy_, False);
  bool clicked = false;
  QElapsedTimer t;
  t.start();
  while (!clicked && t.elapsed() < 3000) {
    pump(10);
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ButtonPress && e.xbutton.window == background) clicked = true;
    }
  }
  EXPECT_TRUE(clicked);

  // "off" clears the drawing at once, fades the panel out and then takes it off the screen.
  overlay_->setMode("off", 0.12, 68, std::nullopt);
  waitForGrey(560, 400, 250, 255);
  pump(300);
  EXPECT_EQ(overlay_->panel()->alpha(), 0.0);
  EXPECT_FALSE(overlay_->panel()->onScreen());
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(dpy_, overlay_->panel()->nativeId(), &a));
  EXPECT_EQ(a.map_state, IsUnmapped);
}

TEST_F(OverlayX11Test, WithoutCompositorTheCoverShowsAndThePointerGlides) {
  if (alone_) return;
  makeBackground();
  waitForGrey(320, 240, 250, 255);
  overlay_ = std::make_unique<OverlayController>(*desktop_);
  overlay_->setMode("black", 0.12, 68, std::nullopt);
  waitForGrey(320, 240, 0, 4);

  XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, 600, 20);
  XSync(dpy_, False);
  overlay_->setTarget({0.25, 0.75}, true);
  pump(300);
  Window r, c;
  int rx = -1, ry = -1, wx, wy;
  unsigned mask;
  ASSERT_TRUE(XQueryPointer(dpy_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask));
  EXPECT_EQ(rx, 160);
  EXPECT_EQ(ry, 360);
}

// A desktop scaled to twice its pixels: the overlay draws in the scaled points but lands where the phone
// points on the display's pixels.
class OverlayX11ScaledTest : public OverlayX11Test {
 protected:
  void SetUp() override {
    qputenv("QT_SCALE_FACTOR", "2");
    OverlayX11Test::SetUp();
  }
};

TEST_F(OverlayX11ScaledTest, SpotLandsOnTheDisplaysPixels) {
  if (alone_) return;
  ASSERT_NO_FATAL_FAILURE(startCompositor());
  makeBackground();
  waitForGrey(320, 240, 250, 255);
  overlay_ = std::make_unique<OverlayController>(*desktop_);
  // 320 x 240 points; radius 0.2 of 240 = 48 points, 96 pixels, around (160, 120) pixels.
  overlay_->setMode("spotlight", 0.2, 50, std::nullopt);
  overlay_->setTarget({0.25, 0.25}, false);
  EXPECT_EQ(overlay_->view()->size(), QSizeF(320, 240));
  waitForGrey(160, 120, 250, 255);
  waitForGrey(160 + 80, 120, 250, 255);
  waitForGrey(160 + 115, 120, 120, 135);
  waitForGrey(600, 440, 120, 135);
}

}  // namespace
