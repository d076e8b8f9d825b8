// The PipeWire screen grabber against the real headless GNOME session: frames show the observer window's
// known colours where they are, come at the configured rate while it animates and not at all while it is
// still, carry the cursor where the cursor metadata puts it, cover a watched Xwayland window where Xwayland
// has it, and end when the desktop ends the screen cast.
// Runs after the portal's own tests, on the same session and the same portal client (the live desktop's).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/wait.h>

#include "capture/privacy_mask.h"
#include "platform/desktop.h"
#include "platform/displays.h"
#include "platform/event_sink.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/pipewire_screen_grabber.h"
#include "platform/linux/portal_remote_desktop.h"
#include "platform/linux/x11_shm_probe.h"
#include "platform/screen_grabber.h"
#include "platform_wayland/frame_probe.h"
#include "platform_wayland/observer.h"
#include "support/gnome_session.h"
#include "support/live_desktop.h"
#include "support/qt_app.h"
#include "support/wait_for.h"

#include <xcb/xcb.h>

namespace {

using platform::portal::RemoteDesktop;
using State = RemoteDesktop::State;

// The portal answers (and the dialog is answered) through this thread's events.
const WaitPolicy kPortalAnswer{std::chrono::seconds(30), WaitBetween::Events};

platform::ScreenStreamConfig config(QRectF source, int w, int h, bool cursor = true) {
  platform::ScreenStreamConfig c;
  c.display = QRect(0, 0, 1280, 720);
  c.sourceRect = source;
  c.width = w;
  c.height = h;
  c.framesPerSecond = 30;
  c.queueDepth = 2;
  c.showsCursor = cursor;
  return c;
}

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The screen-cast backends wired as the desktop factory wires them, on the live desktop's session, with the
// cursor state the streams report to in reach of the tests. One for the process, as the host has one desktop: the compositor sends a cursor
// picture once, and a later stream (a later test's) takes it from the cursor state.
struct PortalCapture {
  std::shared_ptr<platform::DisplaySource> xwayland = platform::makeX11DisplaySource();
  std::shared_ptr<platform::wayland::CursorState> cursor = std::make_shared<platform::wayland::CursorState>();
  const platform::portal::ScreenCast& cast = livePortalSession().screenCast();
  std::shared_ptr<platform::wayland::Mapping> mapping =
      std::make_shared<platform::wayland::Mapping>(liveDesktop().compositor());
  std::unique_ptr<platform::ScreenGrabber> grabber =
      platform::makePipeWireScreenGrabber(cast, *xwayland, cursor, mapping);
  std::unique_ptr<platform::DisplaySource> displays =
      platform::makePortalDisplaySource(cast, xwayland, cursor, mapping);
};

PortalCapture& sharedCapture() {
  static PortalCapture capture;
  return capture;
}

// Answers the consent dialog as asked. The wizard's request for the screen grant starts the shared session.
void askConsent(GnomeSession& g, bool allow) {
  // A desktop that remembers would restore an earlier test's session without the dialog this one answers.
  RemoteDesktop::forgetRememberedConsent();
  int fd = -1;
  const pid_t answer = g.startHelper(
      {QStringLiteral("portal_consent.py"), allow ? QStringLiteral("allow") : QStringLiteral("refuse")}, &fd);
  liveDesktop().grants().requestScreenCapture();
  EXPECT_EQ(livePortalSession().state(), State::asking);
  const State answered = allow ? State::started : State::refused;
  EXPECT_TRUE(waitFor([&] { return livePortalSession().state() == answered; }, kPortalAnswer));
  ::waitpid(answer, nullptr, 0);
  ::close(fd);
}

int threadCount() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
  return -1;
}

class PortalScreenCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GnomeSession::shared();
    makeCoreApplicationIfNone();
  }
  void SetUp() override {
    if (!GnomeSession::shared().ok()) GTEST_SKIP() << "the headless GNOME session did not start";
    ASSERT_TRUE(liveDesktop().portal());
    sharedObserver(g);
  }
  // The session of the consent, started once for the capture tests.
  void started() {
    if (livePortalSession().state() != State::started) askConsent(g, true);
    ASSERT_EQ(livePortalSession().state(), State::started);
    ASSERT_TRUE(livePortalSession().screenCast().inEffect());
  }
  std::unique_ptr<platform::ScreenStream> startStream(const platform::ScreenStreamConfig& c, Frames& frames) {
    QString error;
    auto s = capture.grabber->startStream(c, frames.handlers(), &error);
    EXPECT_TRUE(s) << error.toStdString();
    return s;
  }
  GnomeSession& g = GnomeSession::shared();
  PortalCapture& capture = sharedCapture();
};

TEST_F(PortalScreenCapture, RefusedConsentGivesNoCaptureThoughXwaylandCanBeGrabbed) {
  // Xwayland takes an MIT-SHM grab (of its own windows only): neither check may count it.
  EXPECT_TRUE(platform::x11::rootShmGrabWorks());
  EXPECT_EQ(platform::probeStatus() & 4, 0);
  askConsent(g, false);
  EXPECT_FALSE(capture.grabber->canGrab());
  EXPECT_FALSE(liveDesktop().grants().canCaptureScreen());
  Frames frames;
  QString error;
  EXPECT_EQ(capture.grabber->startStream(config({0, 0, 1280, 720}, 64, 36), frames.handlers(), &error), nullptr);
  EXPECT_FALSE(error.isEmpty());
}

TEST_F(PortalScreenCapture, FullViewShowsTheColoursAtRateWhileAnimatingAndNothingWhileStill) {
  started();
  EXPECT_TRUE(capture.grabber->canGrab());
  EXPECT_TRUE(liveDesktop().grants().canCaptureScreen());
  EXPECT_EQ(platform::probeStatus() & 4, 0);  // a fresh process has no portal session
  Observer& observer = sharedObserver(g);
  // The pointer out of the way, on the green quarter's top right corner.
  livePortalSession().pointerMotionAbsolute(livePortalSession().screenCast().streams().at(0).nodeId, 1270, 10);
  pump(300);

  Frames frames;
  auto stream = startStream(config({0, 0, 1280, 720}, 640, 360), frames);
  ASSERT_TRUE(stream);
  // The picture the stream starts with, though nothing moves.
  ASSERT_TRUE(frames.waitForFrameAfter(0, 5000));
  EXPECT_EQ(frames.size(), QSize(640, 360));
  EXPECT_TRUE(near(frames.at(160, 90), kRed));
  EXPECT_TRUE(near(frames.at(480, 90), kGreen));
  EXPECT_TRUE(near(frames.at(160, 270), kBlue));
  EXPECT_TRUE(near(frames.at(400, 300), kYellow));

  observer.command("animate 1");
  ASSERT_TRUE(observer.waitFor("animating 1", 5000));
  pump(300);
  const int before = frames.count();
  QElapsedTimer t;
  t.start();
  pump(2000);
  const double fps = (frames.count() - before) * 1000.0 / t.elapsed();
  // Frames keep coming while it animates. How many is the compositor's draw rate as much as ours (a loaded
  // machine draws the window at 15-30 a second): the rate is bench_wayland_capture.py's figure, beside the
  // window's own.
  EXPECT_GE(fps, 10.0);
  EXPECT_LE(fps, 33.0);  // the configured 30, with a late one made up for now and then
  // The animated square (black or white), the quarters around it as they were.
  const Rgb sq = frames.at(480, 270);
  EXPECT_TRUE(near(sq, {0, 0, 0}) || near(sq, {255, 255, 255}));
  EXPECT_TRUE(near(frames.at(400, 300), kYellow));

  // A consumer that holds its frames gets no more than queueDepth of them.
  frames.hold(true);
  pump(100);
  const int held = frames.count();
  pump(500);
  EXPECT_LE(frames.count() - held, 2);
  frames.hold(false);
  pump(300);
  EXPECT_GT(frames.count(), held + 3);

  observer.command("animate 0");
  ASSERT_TRUE(observer.waitFor("animating 0", 5000));
  pump(300);
  const int still = frames.count();
  pump(1000);
  EXPECT_EQ(frames.count(), still);
}

TEST_F(PortalScreenCapture, LensCropsAndScalesAndANewCropIsDrawnFromTheStillPicture) {
  started();
  Frames frames;
  // Around the middle, where the four quarters meet; one to one.
  auto stream = startStream(config({600, 300, 80, 120}, 80, 120), frames);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(frames.waitForFrameAfter(0, 5000));
  EXPECT_TRUE(near(frames.at(10, 10), kRed));
  EXPECT_TRUE(near(frames.at(70, 10), kGreen));
  EXPECT_TRUE(near(frames.at(10, 110), kBlue));
  EXPECT_TRUE(near(frames.at(70, 110), kYellow));

  // Scaled twice up; the screen is still, and the frame still comes.
  const int n = frames.count();
  stream->updateConfiguration(config({600, 300, 80, 120}, 160, 240));
  ASSERT_TRUE(frames.waitForFrameAfter(n, 3000));
  EXPECT_EQ(frames.size(), QSize(160, 240));
  EXPECT_TRUE(near(frames.at(20, 20), kRed));
  EXPECT_TRUE(near(frames.at(140, 20), kGreen));
  EXPECT_TRUE(near(frames.at(20, 220), kBlue));
  EXPECT_TRUE(near(frames.at(140, 220), kYellow));

  // Moved wholly into the blue quarter.
  const int m = frames.count();
  stream->updateConfiguration(config({100, 500, 80, 120}, 80, 120));
  ASSERT_TRUE(frames.waitForFrameAfter(m, 3000));
  EXPECT_EQ(frames.differing({0, 0, 80, 120}, kBlue), 0);
}

TEST_F(PortalScreenCapture, ALensWhereNothingChangesGetsNoFramesWhileTheScreenAnimatesElsewhere) {
  started();
  Observer& observer = sharedObserver(g);
  Frames frames;
  // In the red quarter, far from the animated square; the cursor left out, so only the picture counts.
  auto stream = startStream(config({40, 40, 160, 120}, 160, 120, false), frames);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(frames.waitForFrameAfter(0, 5000));
  observer.command("animate 1");
  ASSERT_TRUE(observer.waitFor("animating 1", 5000));
  pump(300);
  const int far = frames.count();
  pump(1000);
  EXPECT_EQ(frames.count(), far);

  // Over the square, the same stream gets frames again.
  stream->updateConfiguration(config({900, 480, 120, 120}, 120, 120, false));
  pump(300);
  const int near = frames.count();
  pump(1000);
  EXPECT_GE(frames.count() - near, 5);
  observer.command("animate 0");
  ASSERT_TRUE(observer.waitFor("animating 0", 5000));
}

// The compositor's buffers are shared by every stream of its node (mutter has 16): each stream that ended
// with one still kept would leave it fewer, until a new stream gets no picture at all.
TEST_F(PortalScreenCapture, StreamsOneAfterAnotherEachGetTheirFirstPicture) {
  started();
  for (int i = 0; i < 24; ++i) {
    Frames frames;
    auto stream = startStream(config({0, 0, 1280, 720}, 64, 36), frames);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(frames.waitForFrameAfter(0, 5000)) << "stream " << i;
    EXPECT_TRUE(near(frames.at(16, 9), kRed)) << "stream " << i;
  }
}

TEST_F(PortalScreenCapture, CursorMetadataGivesThePointerAndItsPictureIsDrawnWhereItIs) {
  started();
  Frames frames;
  // 64x64 one to one over the red quarter, from (300, 100).
  auto stream = startStream(config({300, 100, 64, 64}, 64, 64), frames);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(frames.waitForFrameAfter(0, 5000));

  // Through the host's own sink: a session with an EIS connection refuses the portal's Notify calls.
  liveDesktop().input().warpPointer(QPointF(321, 123));
  QElapsedTimer t;
  t.start();
  while (capture.cursor->position() != QPointF(321, 123) && t.elapsed() < 5000) pump(20);
  ASSERT_EQ(capture.cursor->position(), QPointF(321, 123));
  // The display source answers with it too: Xwayland does not see the pointer over a Wayland window.
  EXPECT_EQ(capture.displays->pointer(), QPointF(321, 123));
  pump(300);
  // The arrow's tip is at (21, 23): its body below and right of it, nothing left of or above it.
  EXPECT_GT(frames.differing({21, 23, 12, 16}, kRed), 20);
  EXPECT_EQ(frames.differing({0, 0, 64, 20}, kRed), 0);
  EXPECT_EQ(frames.differing({0, 0, 18, 64}, kRed), 0);

  // Without the cursor: the kept picture again, plain red.
  const int n = frames.count();
  stream->updateConfiguration(config({300, 100, 64, 64}, 64, 64, false));
  ASSERT_TRUE(frames.waitForFrameAfter(n, 3000));
  EXPECT_EQ(frames.differing({0, 0, 64, 64}, kRed), 0);
}

// An Xwayland window of another client's (override-redirect: the compositor stacks it on top and moves it as
// asked), in one colour.
class XwaylandWindow {
 public:
  XwaylandWindow(QRect at, uint32_t pixel) : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    const uint32_t values[] = {pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, int16_t(at.x()), int16_t(at.y()),
                      uint16_t(at.width()), uint16_t(at.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, id_);
    sync();
  }
  ~XwaylandWindow() { xcb_disconnect(c_); }
  bool ok() const { return id_ != 0; }
  uint32_t id() const { return id_; }
  void moveTo(QPoint p) {
    const uint32_t xy[] = {uint32_t(p.x()), uint32_t(p.y())};
    xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
    sync();
  }
  // An id of this client's that names no window.
  uint32_t unusedId() { return xcb_generate_id(c_); }
  void destroy() {
    xcb_destroy_window(c_, id_);
    sync();
  }

 private:
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  uint32_t id_ = 0;
};

// The frames of a stream as the capture controllers let them go, under a mask the test publishes: how many
// pixels of the window's colour each showed before and after the mask.
class MaskedFrames {
 public:
  struct Seen {
    int raw = 0;     // pixels of the colour as grabbed
    int masked = 0;  // and as the frame went out
    bool whole = false;
    size_t covers = 0;
  };
  explicit MaskedFrames(Rgb colour) : colour_(colour) {}
  platform::ScreenStreamHandlers handlers() {
    platform::ScreenStreamHandlers h;
    h.onFrame = [this](platform::ScreenFrame f) {
      const capture::MaskValue mask = mask_.current();
      std::vector<QRect> covered;
      const platform::ScreenFrame out = capture::applyMask(f, mask, &covered);
      std::lock_guard lk(mu_);
      seen_.push_back({count(f), count(out), f.coverWhole, f.covers.size()});
    };
    h.watched = [this] { return mask_.watched(); };
    return h;
  }
  void publish(const platform::WatchedWindow& w) { mask_.publish({w.cover}, capture::rgb(32, 32, 32), w); }
  std::vector<Seen> since(size_t n) {
    std::lock_guard lk(mu_);
    return std::vector<Seen>(seen_.begin() + std::min(n, seen_.size()), seen_.end());
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  int count(const platform::ScreenFrame& f) const {
    int n = 0;
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) {
        const uint8_t* p = f.data + size_t(y) * f.stride + size_t(x) * 4;
        n += near({p[2], p[1], p[0]}, colour_);
      }
    return n;
  }
  const Rgb colour_;
  capture::PrivacyMask mask_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The host's pairing window is an Xwayland window that the compositor draws where another client (the window
// manager, a script) moved it before the host heard of it. Each picture asks Xwayland where it is.
TEST_F(PortalScreenCapture, AWatchedXwaylandWindowIsCoveredWhereXwaylandHasIt) {
  started();
  const Rgb kMagenta{255, 0, 255};
  const QRect home(200, 150, 300, 200);
  XwaylandWindow win(home, 0xff00ff);
  ASSERT_TRUE(win.ok());
  livePortalSession().pointerMotionAbsolute(livePortalSession().screenCast().streams().at(0).nodeId, 1270, 10);
  MaskedFrames frames(kMagenta);
  // Published where it was made, grown by a margin as the pairing cover does.
  const platform::WatchedWindow published{win.id(), home, QRectF(home).adjusted(-8, -8, 8, 8)};
  frames.publish(published);
  QString error;
  auto stream = capture.grabber->startStream(config({0, 0, 1280, 720}, 640, 360), frames.handlers(), &error);
  ASSERT_TRUE(stream) << error.toStdString();
  ASSERT_TRUE(waitFor([&] { return frames.count() > 0; }, kPortalAnswer));
  pump(500);

  // Where it was published, the window shows in the picture and not in the frame; nothing else is covered.
  auto at = frames.since(frames.count() - 1);
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GT(at[0].raw, 150 * 100 / 2);
  EXPECT_EQ(at[0].masked, 0);
  EXPECT_EQ(at[0].covers, 0u);
  EXPECT_FALSE(at[0].whole);

  // Moved again and again by its own client, the cover published where it first was.
  const QPoint places[] = {{700, 400}, {900, 100}, {300, 450}, {640, 200}, {50, 480}, {980, 500}};
  const size_t before = frames.count();
  int shownElsewhere = 0;
  for (const QPoint& p : places) {
    const size_t n = frames.count();
    win.moveTo(p);
    pump(400);
    for (const auto& s : frames.since(n)) shownElsewhere += s.raw > 0;
  }
  const auto moving = frames.since(before);
  ASSERT_GE(moving.size(), std::size(places));
  EXPECT_GE(shownElsewhere, int(std::size(places)));  // the frames did show the window away from home
  int leaked = 0;
  for (const auto& s : moving) leaked += s.masked > 0;
  EXPECT_EQ(leaked, 0) << "of " << moving.size() << " frames";

  // Gone: once a picture without it came, the frames are covered whole; no frame shows it meanwhile.
  win.destroy();
  const size_t gone = frames.count();
  const auto wholeSince = [&](size_t n) {
    for (const auto& s : frames.since(n))
      if (s.whole) return true;
    return false;
  };
  EXPECT_TRUE(waitFor(([&] { return wholeSince(gone); }), kPortalAnswer));
  for (const auto& s : frames.since(gone)) EXPECT_EQ(s.masked, 0);

  // A window that never was: the frame of the kept picture is covered whole as well.
  frames.publish({win.unusedId(), home, published.cover});
  const size_t never = frames.count();
  stream->redeliver();
  ASSERT_TRUE(waitFor([&] { return frames.count() > never; }, kPortalAnswer));
  for (const auto& s : frames.since(never)) EXPECT_TRUE(s.whole);
}

// Mutter takes Stop on the screen cast of a remote-desktop session only through that session ("Must be
// stopped from remote desktop session"): the desktop's "stop sharing" ends both at once.
TEST_F(PortalScreenCapture, DesktopEndingTheScreenCastStopsTheStreamAndItsThread) {
  started();
  const int threadsBefore = threadCount();
  Frames frames;
  auto stream = startStream(config({0, 0, 1280, 720}, 320, 180), frames);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(frames.waitForFrameAfter(0, 5000));

  QString out;
  ASSERT_EQ(g.runHelper({QStringLiteral("gnome_session.py"), QStringLiteral("--stop-remote-desktop")}, &out), 0)
      << out.toStdString();
  ASSERT_TRUE(frames.waitForStop(10000));
  EXPECT_EQ(frames.stops().size(), 1u);
  // The portal session goes with it: capture is no longer in effect.
  pump(2000);
  EXPECT_FALSE(capture.grabber->canGrab());
  EXPECT_FALSE(liveDesktop().grants().canCaptureScreen());
  EXPECT_EQ(frames.count(), frames.countAtStop());
  stream.reset();
  EXPECT_EQ(threadCount(), threadsBefore);
  // With no stream left the last position is kept a moment (for a capture restarting), then forgotten.
  pump(1200);
  EXPECT_EQ(capture.cursor->position(), std::nullopt);
}

}  // namespace
