// The wlroots backends against a real headless sway: what the virtual keyboard and pointer post arrives exactly
// in the GTK4 observer window, and the screen-copy streams show the window's colours where they are, come while
// it animates and not while it is still, start with a frame on a still screen, and read scaled outputs at their
// real pixels. One session and one observer window for the program; the tests run in this file's order.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/linux/screen_frames.h"
#include "platform/linux/wlr_connection.h"
#include "platform/linux/wlr_screen_grabber.h"
#include "platform/linux/wlr_virtual_input.h"
#include "platform/screen_grabber.h"
#include "platform_wayland/frame_probe.h"
#include "platform_wayland/observer.h"
#include "support/qt_app.h"
#include "support/sway_session.h"

// Last: X11 defines macros (None, Bool, ...) that break Qt's.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using platform::wlr::VirtualInput;

// evdev codes.
constexpr uint32_t KEY_A = 30, KEY_B = 48, KEY_LEFTSHIFT = 42, BTN_LEFT = 0x110, BTN_RIGHT = 0x111;
constexpr uint32_t kShiftMask = 0x1, kControlMask = 0x4;

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class Wlroots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    makeCoreApplicationIfNone();
    ASSERT_TRUE(SwaySession::shared().ok()) << "the headless sway session did not start";
    static Observer* o = [] {
      auto* ob = new Observer(SwaySession::shared());
      EXPECT_TRUE(ob->waitFor("ready", 20000));
      return ob;
    }();
    observer_ = o;
    // One connection for the program, as the host has one for its life.
    static std::shared_ptr<platform::wlr::Connection> c = [] {
      QString error;
      auto conn = platform::wlr::Connection::open({}, &error);
      EXPECT_TRUE(conn) << error.toStdString();
      return conn;
    }();
    connection_ = c;
    static std::unique_ptr<VirtualInput> in = [] {
      QString error;
      auto v = VirtualInput::connect({}, &error, connection_);
      EXPECT_TRUE(v) << error.toStdString();
      return v;
    }();
    input_ = in.get();
  }

  static std::unique_ptr<platform::ScreenGrabber> makeGrabber() { return platform::makeWlrScreenGrabber(connection_); }

  Observer& obs() { return *observer_; }
  VirtualInput& in() { return *input_; }

  // Waits for the next observer line matching `re` and gives its fields.
  std::optional<std::vector<std::string>> next(const std::string& re, int timeoutMs = 3000) {
    const std::regex r(re);
    QElapsedTimer t;
    t.start();
    for (;;) {
      while (read_ < obs().seen.size()) {
        const std::string& line = obs().seen[read_++];
        if (std::regex_search(line, r)) return split(line);
      }
      const int left = timeoutMs - int(t.elapsed());
      if (left <= 0) return std::nullopt;
      obs().waitFor("\x01", std::min(left, 50));  // reads what came; no line starts with \x01
    }
  }
  // The keysym of each character: Latin-1 as itself, the rest by code point.
  static std::vector<platform::Keysym> keysymsOf(const std::u32string& text) {
    std::vector<platform::Keysym> syms;
    for (char32_t c : text) syms.push_back(c < 0x100 ? platform::Keysym(c) : platform::Keysym(0x01000000u | c));
    return syms;
  }
  void tapEach(const std::vector<platform::Keysym>& syms) {
    for (auto s : syms) {
      in().keysym(s, true);
      in().keysym(s, false);
    }
  }
  // What the GTK window typed, modifiers left out, until `n` characters came or none for `timeoutMs`.
  std::u32string typedInWindow(size_t n, int timeoutMs) {
    std::u32string got;
    while (got.size() < n) {
      auto p = next("^key press ", timeoutMs);
      if (!p) break;
      if (p->size() < 5) continue;
      const std::string& ch = (*p)[4];
      if (ch == "-") {
        if ((*p)[2] == "0x20") got += U' ';
        continue;  // a modifier key
      }
      got += QString::fromStdString(ch).toStdU32String();
    }
    return got;
  }
  // Skips what the observer said so far.
  void settle(int ms = 150) {
    pump(ms);
    obs().waitFor("\x01", 50);
    read_ = obs().seen.size();
  }
  // The observer's lines of one kind from now on, for `ms`.
  std::vector<std::vector<std::string>> collect(const std::string& kind, int ms) {
    std::vector<std::vector<std::string>> out;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      obs().waitFor("\x01", 20);
      while (read_ < obs().seen.size()) {
        auto f = split(obs().seen[read_++]);
        if (!f.empty() && f[0] == kind) out.push_back(f);
      }
    }
    return out;
  }
  static std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i <= line.size()) {
      const size_t j = line.find(' ', i);
      f.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    return f;
  }
  static uint32_t hex(const std::string& s) { return uint32_t(std::stoul(s, nullptr, 16)); }

  static Observer* observer_;
  static VirtualInput* input_;
  static std::shared_ptr<platform::wlr::Connection> connection_;
  size_t read_ = 0;
};

Observer* Wlroots::observer_ = nullptr;
VirtualInput* Wlroots::input_ = nullptr;
std::shared_ptr<platform::wlr::Connection> Wlroots::connection_;

// A new device's first events are not lost: they wait for its warm-up.
TEST_F(Wlroots, AFreshDeviceTypesItsFirstKey) {
  settle();
  QString error;
  auto fresh = VirtualInput::connect({}, &error, connection_);
  ASSERT_TRUE(fresh) << error.toStdString();
  EXPECT_FALSE(fresh->warm());
  fresh->keysym('q', true);
  fresh->keysym('q', false);
  const auto k = next("^key press ");
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[2], "0x71");
  fresh.reset();
  settle(300);
}

// A pause holds back what comes after it, in order, and lets it go when it ends.
TEST_F(Wlroots, WhatComesAfterAPauseWaitsForItsEnd) {
  settle();
  in().key(KEY_A, true);
  in().key(KEY_A, false);
  in().pause(600);
  in().key(KEY_B, true);
  in().key(KEY_B, false);
  QElapsedTimer t;
  t.start();
  auto a = next("^key press ");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[2], "0x61");
  EXPECT_FALSE(next("^key press ", 300)) << "a key went during the pause";
  auto b = next("^key press ", 2000);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[2], "0x62");
  EXPECT_GE(t.elapsed(), 550);
}

TEST_F(Wlroots, KeysByCodeAndKeysymWithTheirLevels) {
  settle();
  in().key(KEY_A, true);
  in().key(KEY_A, false);
  auto p = next("^key press ");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[2], "0x61");
  auto r = next("^key release ");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[2], "0x61");
  // An upper-case letter: Shift around its key, let go after.
  in().keysym('A', true);
  in().keysym('A', false);
  p = next("^key press 0x41 ");
  ASSERT_TRUE(p);
  EXPECT_TRUE(hex((*p)[3]) & kShiftMask);
  r = next("^key release 0xffe1 ");
  ASSERT_TRUE(r) << "Shift was not let go";
}

// Characters the layout lacks type through keys the keymap was extended with.
TEST_F(Wlroots, TextWithAccentsOtherScriptsAndEmojiTypesExactly) {
  settle();
  const std::u32string text = U"aé Жñ€😀ß";
  const std::vector<platform::Keysym> syms = keysymsOf(text);
  in().prepare(syms);
  tapEach(syms);
  const std::u32string got = typedInWindow(text.size(), 3000);
  EXPECT_EQ(QString::fromStdU32String(got).toStdString(), QString::fromStdU32String(text).toStdString());
}

// More characters the layout lacks than it has empty keys: the oldest extra keys are given to new ones.
TEST_F(Wlroots, MoreMissingCharactersThanSpareKeysAllType) {
  settle();
  std::u32string text;
  for (char32_t c = 0x4e00; c < 0x4e00 + 300; ++c) text += c;
  const std::vector<platform::Keysym> syms = keysymsOf(text);
  in().prepare(syms);
  tapEach(syms);
  const std::u32string got = typedInWindow(text.size(), 5000);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

TEST_F(Wlroots, HeldModifiersApplyUntilLetGo) {
  settle();
  in().keysym(0xffe3, true);  // Control_L
  in().key(KEY_A, true);
  in().key(KEY_A, false);
  auto p = next("^key press 0x61 ");
  ASSERT_TRUE(p);
  EXPECT_TRUE(hex((*p)[3]) & kControlMask);
  in().keysym(0xffe3, false);
  in().key(KEY_B, true);
  in().key(KEY_B, false);
  p = next("^key press 0x62 ");
  ASSERT_TRUE(p);
  EXPECT_FALSE(hex((*p)[3]) & kControlMask);
}

TEST_F(Wlroots, AbsoluteAndRelativeMoves) {
  settle();
  struct Case {
    QPointF to;
  } cases[] = {{{300, 200}}, {{1000.5, 650.25}}, {{5, 5}}, {{1279, 719}}};
  for (const auto& c : cases) {
    in().moveTo(c.to);
    const auto m = next("^motion ");
    ASSERT_TRUE(m) << c.to.x() << "," << c.to.y();
    EXPECT_NEAR(std::stod((*m)[1]), c.to.x(), 1.0);
    EXPECT_NEAR(std::stod((*m)[2]), c.to.y(), 1.0);
    ASSERT_TRUE(in().position());
    EXPECT_NEAR(in().position()->x(), c.to.x(), 1.0);
  }
  in().moveTo(QPointF(640, 360));
  ASSERT_TRUE(next("^motion "));
  settle();
  in().motion(25, -10);
  auto m = next("^motion ");
  ASSERT_TRUE(m);
  EXPECT_NEAR(std::stod((*m)[1]), 665, 1.0);
  EXPECT_NEAR(std::stod((*m)[2]), 350, 1.0);
  in().motion(-40, 30);
  m = next("^motion ");
  ASSERT_TRUE(m);
  EXPECT_NEAR(std::stod((*m)[1]), 625, 1.0);
  EXPECT_NEAR(std::stod((*m)[2]), 380, 1.0);
  EXPECT_NEAR(in().position()->x(), 625, 0.01);
  // Beyond the layout the compositor keeps the pointer on it, and so does what the device knows.
  in().motion(5000, 0);
  m = next("^motion ");
  ASSERT_TRUE(m);
  EXPECT_GE(std::stod((*m)[1]), 1278);
  EXPECT_NEAR(in().position()->x(), 1280, 1.0);
}

TEST_F(Wlroots, ClicksAndScrollsBothWays) {
  in().moveTo(QPointF(400, 300));
  settle();
  struct Case {
    uint32_t code;
    std::string n;
  } buttons[] = {{BTN_LEFT, "1"}, {BTN_RIGHT, "3"}};
  for (const auto& b : buttons) {
    in().button(b.code, true);
    in().button(b.code, false);
    auto p = next("^button press ");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)[2], b.n);
    EXPECT_NEAR(std::stod((*p)[3]), 400, 1.0);
    auto r = next("^button release ");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[2], b.n);
  }
  // What the compositor sent the window is exact; GTK 4.8 reports a discrete scroll as one step its way, and a
  // horizontal one with its sign turned, so its own lines are checked for the vertical direction only.
  struct Scroll {
    int x, y;
  } scrolls[] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}, {0, 3}, {0, -2}};
  for (const auto& s : scrolls) {
    const size_t wireFrom = obs().wireSize();
    in().scroll(s.x, s.y);
    const int axis = s.y != 0 ? 0 : 1, steps = s.y != 0 ? s.y : s.x;
    // A wl_pointer of version 8 or later gets the step as axis_value120 (Debian 13), an older one as
    // axis_discrete; libwayland 1.23 writes objects as "wl_pointer#N", older ones as "wl_pointer@N".
    const std::string a = std::to_string(axis);
    const std::regex discrete("wl_pointer[@#]\\d+\\.(axis_discrete\\(" + a + ", " + std::to_string(steps) +
                              "\\)|axis_value120\\(" + a + ", " + std::to_string(120 * steps) + "\\))");
    const std::regex value("wl_pointer[@#]\\d+\\.axis\\(\\d+, " + a + ", " + std::to_string(15 * steps) + "\\.0+\\)");
    const auto lines = collect("scroll", 400);
    ASSERT_FALSE(lines.empty()) << s.x << "," << s.y;
    EXPECT_TRUE(obs().wireHas(discrete, wireFrom)) << s.x << "," << s.y;
    EXPECT_TRUE(obs().wireHas(value, wireFrom)) << s.x << "," << s.y;
    double dy = 0;
    for (const auto& l : lines) dy += std::stod(l[2]);
    EXPECT_EQ((dy > 0) - (dy < 0), (s.y > 0) - (s.y < 0)) << s.x << "," << s.y;
  }
}

TEST_F(Wlroots, NothingHeldAfterReleaseAll) {
  in().moveTo(QPointF(500, 300));
  settle();
  in().key(KEY_LEFTSHIFT, true);
  in().keysym('x', true);
  in().button(BTN_LEFT, true);
  ASSERT_TRUE(next("^button press 1 "));
  in().releaseAll();
  bool shiftUp = false, xUp = false, buttonUp = false;
  for (int i = 0; i < 6 && !(shiftUp && xUp && buttonUp); ++i) {
    auto e = next("release ", 2000);
    if (!e) break;
    if ((*e)[0] == "key" && (*e)[2] == "0xffe1") shiftUp = true;
    if ((*e)[0] == "key" && ((*e)[2] == "0x58" || (*e)[2] == "0x78")) xUp = true;
    if ((*e)[0] == "button") buttonUp = true;
  }
  EXPECT_TRUE(shiftUp);
  EXPECT_TRUE(xUp);
  EXPECT_TRUE(buttonUp);
  // The next key comes without a leftover Shift.
  in().key(KEY_A, true);
  in().key(KEY_A, false);
  auto p = next("^key press 0x61 ");
  ASSERT_TRUE(p);
  EXPECT_FALSE(hex((*p)[3]) & kShiftMask);
}

platform::ScreenStreamConfig config(QRect display, QRectF source, int w, int h) {
  platform::ScreenStreamConfig c;
  c.display = display;
  c.sourceRect = source;
  c.width = w;
  c.height = h;
  c.framesPerSecond = 30;
  c.queueDepth = 2;
  return c;
}

const QRect kFirst(0, 0, 1280, 720);

TEST_F(Wlroots, ColoursInTheirPlacesAndAFirstFrameOnAStillScreen) {
  in().moveTo(QPointF(1270, 10));  // the cursor where no sample is taken
  settle(300);
  auto grabber = makeGrabber();
  EXPECT_TRUE(grabber->canGrab());
  EXPECT_TRUE(grabber->canCapture(kFirst));
  EXPECT_FALSE(grabber->canCapture(QRect(5000, 5000, 100, 100)));
  Frames frames;
  QString error;
  QElapsedTimer t;
  t.start();
  auto s = grabber->startStream(config(kFirst, QRectF(0, 0, 1280, 720), 640, 360), frames.handlers(), &error);
  ASSERT_TRUE(s) << error.toStdString();
  // The screen is still: the first frame comes anyway, at once.
  ASSERT_TRUE(frames.waitForFrameAfter(0, 1000));
  EXPECT_LT(t.elapsed(), 1000);
  EXPECT_EQ(frames.size(), QSize(640, 360));
  EXPECT_TRUE(near(frames.at(160, 90), kRed));
  EXPECT_TRUE(near(frames.at(480, 90), kGreen));
  EXPECT_TRUE(near(frames.at(160, 270), kBlue));
  EXPECT_TRUE(near(frames.at(480, 270), kYellow));
  // The compositor draws the cursor in: over the red quarter's middle, the frame shows it there.
  in().moveTo(QPointF(320, 180));
  const int beforeCursor = frames.count();
  ASSERT_TRUE(frames.waitForFrameAfter(beforeCursor, 1000));
  pump(100);
  EXPECT_GT(frames.differing(QRect(160, 90, 8, 12), kRed), 4);
  EXPECT_EQ(frames.differing(QRect(100, 40, 20, 20), kRed), 0);
  // A crop of the lower right quarter, from the kept picture without waiting for damage.
  const int before = frames.count();
  s->updateConfiguration(config(kFirst, QRectF(640, 360, 640, 360), 320, 180));
  ASSERT_TRUE(frames.waitForFrameAfter(before, 1000));
  EXPECT_EQ(frames.differing(QRect(0, 0, 320, 180), kYellow), 0);
}

// A 64x64 square alone, then the whole window, in a new grey on every frame the compositor draws.
TEST_F(Wlroots, FramesWhileAnimatingAndNoneWhileStill) {
  Frames frames;
  QString error;
  auto grabber = makeGrabber();
  auto s = grabber->startStream(config(kFirst, QRectF(0, 0, 1280, 720), 640, 360), frames.handlers(), &error);
  ASSERT_TRUE(s) << error.toStdString();
  ASSERT_TRUE(frames.waitForFrameAfter(0, 1000));
  pump(500);
  const int still = frames.count();
  pump(1000);
  EXPECT_EQ(frames.count(), still) << "frames of a still screen";

  const auto rate = [&](const std::function<void(int)>& during, int ms) {
    const int start = frames.count();
    QElapsedTimer t;
    t.start();
    during(ms);
    return (frames.count() - start) * 1000.0 / double(t.elapsed());
  };
  for (const char* what : {"square", "whole"}) {
    SCOPED_TRACE(what);
    obs().command(std::string("animate ") + what);
    ASSERT_TRUE(obs().waitFor("animating 1", 3000));
    pump(300);
    const double fps = rate(pump, 2000);
    EXPECT_GE(fps, 25.0);
    EXPECT_LE(fps, 31.0);  // the configured rate holds

    obs().command("animate 0");
    ASSERT_TRUE(obs().waitFor("animating 0", 3000));
    pump(300);
    const int after = frames.count();
    pump(1000);
    EXPECT_EQ(frames.count(), after) << "frames after the animation stopped";
  }

  // The observer damages its whole window on every frame; an X window's damage goes on as it is, so here the
  // compositor's damage is the square's 64x64 alone: at rate in views that show it, nothing in one that does not.
  QString out;
  ASSERT_TRUE(SwaySession::shared().msg({"workspace", "9"}, &out)) << out.toStdString();
  ::Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 720, 0, 0, 0x808080);
  XMapWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  int n = 0;
  const auto animateX = [&](int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      const unsigned long v = (n++ * 97) % 256;
      XSetForeground(d, gc, v << 16 | v << 8 | v);
      XFillRectangle(d, w, gc, 100, 100, 64, 64);
      XFlush(d);
      pump(16);
    }
  };
  animateX(1000);  // mapped and drawn
  struct View {
    QRectF source;
    int w, h;
    bool shows;
  } views[] = {
      {{0, 0, 1280, 720}, 640, 360, true}, {{0, 0, 320, 180}, 320, 180, true}, {{640, 360, 640, 360}, 320, 180, false}};
  for (const auto& v : views) {
    SCOPED_TRACE(v.source.width());
    s->updateConfiguration(config(kFirst, v.source, v.w, v.h));
    animateX(300);
    const double fps = rate(animateX, v.shows ? 2000 : 1000);
    if (v.shows) {
      EXPECT_GE(fps, 25.0);
      EXPECT_LE(fps, 31.0);
    } else {
      EXPECT_EQ(fps, 0.0) << "frames of a view the square is not in";
    }
  }
  XFreeGC(d, gc);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  ASSERT_TRUE(SwaySession::shared().msg({"workspace", "1"}, &out)) << out.toStdString();
}

// Where a symbolic link of /proc points.
std::string linkOf(const QString& path) {
  char target[128];
  const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

std::vector<std::string> fdLinks(const QString& pid) {
  std::vector<std::string> links;
  const QString dir = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QString& fd : QDir(dir).entryList(QDir::System | QDir::NoDotAndDotDot))
    links.push_back(linkOf(dir + QLatin1Char('/') + fd));
  return links;
}

// The compositor's process: the one listening on this session's Wayland socket; 0 when not found.
pid_t compositorPid() {
  const QString path =
      SwaySession::shared().env("XDG_RUNTIME_DIR") + QLatin1Char('/') + SwaySession::shared().env("WAYLAND_DISPLAY");
  QFile unix(QStringLiteral("/proc/net/unix"));
  if (!unix.open(QIODevice::ReadOnly)) return 0;
  std::string want;
  for (const QByteArray& line : unix.readAll().split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() >= 8 && QString::fromUtf8(f[7]) == path) want = "socket:[" + f[6].toStdString() + "]";
  }
  if (want.empty()) return 0;
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    if (pid.toInt() <= 0) continue;
    const auto links = fdLinks(pid);
    if (std::find(links.begin(), links.end(), want) != links.end()) return pid.toInt();
  }
  return 0;
}

// How many sockets a process holds: for the compositor, its clients' connections and its own few.
int socketsOf(pid_t pid) {
  const auto links = fdLinks(QString::number(pid));
  return int(
      std::count_if(links.begin(), links.end(), [](const std::string& l) { return l.rfind("socket:", 0) == 0; }));
}

// Asking whether the screen can be copied, as the capture's 30 Hz tick and the grant checks do, opens no
// connection to the compositor: the compositor never has a client more while the questions go on.
TEST_F(Wlroots, AskingWhetherTheScreenCanBeCopiedOpensNoConnection) {
  const pid_t sway = compositorPid();
  ASSERT_GT(sway, 0) << "the compositor's process";
  auto grabber = makeGrabber();
  const int before = socketsOf(sway);
  std::atomic<bool> done{false};
  std::atomic<int> asked{0}, yes{0};
  std::thread asking([&] {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 500) {
      yes += grabber->canGrab();
      yes += grabber->canCapture(kFirst);
      asked += 2;
    }
    done = true;
  });
  int most = before, samples = 0;
  while (!done) {
    most = std::max(most, socketsOf(sway));
    ++samples;
  }
  asking.join();
  EXPECT_EQ(yes.load(), asked.load());
  EXPECT_FALSE(grabber->canCapture(QRect(5000, 5000, 100, 100)));
  EXPECT_EQ(most, before) << asked << " questions in 0.5 s; the compositor had up to " << most - before
                          << " clients more in " << samples << " looks";
}

// Asked again on a still screen, a stream sends a picture copied after it was asked (what made the consumer
// ask, a cover taken off, must not meet an older picture), once for each time it was asked, and nothing more.
TEST_F(Wlroots, AskedAgainOnAStillScreenItSendsAFreshCopyOnce) {
  in().moveTo(QPointF(1270, 10));  // the cursor where no sample is taken
  settle(300);
  Frames frames;
  auto handlers = frames.handlers();
  std::atomic<int64_t> grabbedAt{0};
  handlers.onFrame = [&grabbedAt, inner = handlers.onFrame](platform::ScreenFrame f) {
    grabbedAt = f.grabbedAt;
    inner(std::move(f));
  };
  QString error;
  auto grabber = makeGrabber();
  auto s = grabber->startStream(config(kFirst, QRectF(0, 0, 1280, 720), 640, 360), std::move(handlers), &error);
  ASSERT_TRUE(s) << error.toStdString();
  ASSERT_TRUE(frames.waitForFrameAfter(0, 1000));
  pump(500);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int still = frames.count();
    pump(round == 0 ? 1000 : 300);
    ASSERT_EQ(frames.count(), still) << "frames of a still screen";
    const int64_t asked = platform::frames::nowNs();
    s->redeliver();
    ASSERT_TRUE(frames.waitForFrameAfter(still, 1000)) << "no frame after asking again";
    EXPECT_GE(grabbedAt.load(), asked) << "the picture sent was copied before it was asked for";
    EXPECT_TRUE(near(frames.at(100, 60), kRed));
    EXPECT_TRUE(near(frames.at(540, 300), kYellow));
    pump(500);
    EXPECT_EQ(frames.count(), still + 1) << "more than one frame for one request";
  }
}

// Busy loops on every processor for the life of the object, so that threads lose the processor at any moment.
class CpuLoad {
 public:
  CpuLoad() {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The main thread uses the shared connection all the time (its pointer moves flush it, its loop reads it) while
// a stream copies an output where something changes out of its view: the copies the main thread happens to
// read for the stream, and those that show nothing new, must not leave the stream waiting for nothing. Each
// time the pointer then moves in the view, a frame comes. Then streams are started, asked again and stopped
// from another thread, as the capture does it, while the pointer moves: each gets its first frame and one for
// each time it is asked again.
TEST_F(Wlroots, StreamsKeepCopyingWhileTheMainThreadUsesTheConnection) {
  obs().command("animate square");  // out of the upper left quarter, the view
  ASSERT_TRUE(obs().waitFor("animating 1", 3000));
  const auto view = config(kFirst, QRectF(0, 0, 640, 360), 320, 180);
  auto grabber = makeGrabber();
  CpuLoad load;
  const auto wiggle = [this](int round) {
    for (int i = 0; i < 5; ++i) {
      in().moveTo(QPointF(150 + (round % 4) * 40 + i * 4, 120 + i * 4));
      pump(10);
    }
  };

  int moves = 0, missed = 0;
  {
    // The only stream: nothing else on the connection wakes it.
    Frames frames;
    QString error;
    auto s = grabber->startStream(view, frames.handlers(), &error);
    ASSERT_TRUE(s) << error.toStdString();
    QElapsedTimer t;
    t.start();
    for (int round = 0; t.elapsed() < 12000 && round < 100; ++round) {
      // The pointer out of the view; the square goes on changing.
      for (int i = 0; i < 20; ++i) {
        in().moveTo(QPointF(700 + (i % 5) * 30, 60 + (i % 3) * 20));
        pump(10);
      }
      pump(50);
      const int before = frames.count();
      wiggle(round);
      ++moves;
      QElapsedTimer w;
      w.start();
      while (frames.count() == before && w.elapsed() < 1500) pump(10);
      if (frames.count() == before) ++missed;
    }
  }

  std::atomic<bool> done{false}, finished{false};
  std::atomic<int> cycles{0}, missedFirst{0}, missedAgain{0};
  std::thread capture([&] {
    while (!done) {
      Frames frames;
      QString error;
      auto s = grabber->startStream(view, frames.handlers(), &error);
      if (!s) {
        ++missedFirst;
        break;
      }
      if (!frames.waitForFrameAfter(0, 3000)) ++missedFirst;
      for (int i = 0; i < 3 && !done; ++i) {
        const int before = frames.count();
        s->redeliver();
        if (!frames.waitForFrameAfter(before, 3000)) ++missedAgain;
      }
      ++cycles;
    }
    finished = true;
  });
  QElapsedTimer t;
  t.start();
  for (int round = 0; t.elapsed() < 8000; ++round) {
    wiggle(round);
    pump(40);
  }
  done = true;
  while (!finished) pump(10);  // its last waits end by themselves; the main loop goes on reading meanwhile
  capture.join();
  obs().command("animate 0");
  EXPECT_TRUE(obs().waitFor("animating 0", 3000));

  EXPECT_EQ(missed, 0) << "pointer moves in the view without a frame: " << missed << " of " << moves;
  EXPECT_GT(cycles.load(), 0);
  EXPECT_EQ(missedFirst.load(), 0) << "streams without a first frame, of " << cycles.load();
  EXPECT_EQ(missedAgain.load(), 0) << "times asked again without a frame, of " << 3 * cycles.load();
}

// Runs last: the second output's window takes the focus. Its scale changes from case to case; its logical
// size stays 1280x720, right of the first output.
TEST_F(Wlroots, ScaledOutputsAreReadAtTheirRealPixelsAndPointedAtInLogicalOnes) {
  SwaySession& sway = SwaySession::shared();
  QString out;
  ASSERT_TRUE(sway.msg({"create_output"}, &out)) << out.toStdString();
  ASSERT_TRUE(sway.msg({"output", "HEADLESS-2", "mode", "2560x1440", "position", "1280", "0", "scale", "2"}, &out))
      << out.toStdString();
  ASSERT_TRUE(sway.msg({"focus", "output", "HEADLESS-2"}, &out)) << out.toStdString();
  Observer second(sway);
  ASSERT_TRUE(second.waitFor("ready", 20000));
  const QRect display(1280, 0, 1280, 720);
  struct Case {
    const char* mode;
    const char* scale;
    double factor;
    QPointF to;  // a point of the window, logical
  } cases[] = {{"2560x1440", "2", 2.0, {333, 222}}, {"1920x1080", "1.5", 1.5, {777, 555}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    ASSERT_TRUE(sway.msg({"output", "HEADLESS-2", "mode", c.mode, "scale", c.scale}, &out)) << out.toStdString();
    in().moveTo(QPointF(100, 700));  // the cursor on the first output
    pump(700);
    auto grabber = makeGrabber();
    ASSERT_TRUE(grabber->canCapture(display));
    Frames frames;
    QString error;
    // 20x10 logical pixels across the red-green edge, delivered at their real size: one to one, so the edge
    // stays sharp (a capture at logical size scaled up would blur it).
    const int w = int(20 * c.factor), h = int(10 * c.factor), edge = w / 2;
    auto s = grabber->startStream(config(display, QRectF(630, 0, 20, 10), w, h), frames.handlers(), &error);
    ASSERT_TRUE(s) << error.toStdString();
    ASSERT_TRUE(frames.waitForFrameAfter(0, 2000));
    EXPECT_EQ(frames.size(), QSize(w, h));
    // The compositor itself scales a window to a fractional output: its edge may share one column.
    const int blur = c.factor == std::floor(c.factor) ? 0 : 1;
    EXPECT_EQ(frames.differing(QRect(0, 0, edge - blur, h), kRed), 0);
    EXPECT_EQ(frames.differing(QRect(edge + blur, 0, w - edge - blur, h), kGreen), 0);
    // The absolute move reaches the window in its own logical pixels (the first move into it is its enter,
    // which GTK does not report as motion).
    in().moveTo(QPointF(display.x() + c.to.x() - 30, c.to.y() - 20));
    pump(200);
    in().moveTo(QPointF(display.x() + c.to.x(), c.to.y()));
    bool landed = false;
    for (int i = 0; i < 50 && !landed; ++i) {
      if (!second.waitFor("motion ", 200)) continue;
      const auto f = split(second.seen.back());
      landed = std::abs(std::stod(f[1]) - c.to.x()) <= 1.0 && std::abs(std::stod(f[2]) - c.to.y()) <= 1.0;
    }
    EXPECT_TRUE(landed);
  }
}

// Xwayland sees only keycodes up to 255 and takes each new keymap: an X window gets every character too. Runs
// last, as its window takes the focus.
TEST_F(Wlroots, AnXwaylandWindowGetsTheCharactersTheLayoutLacks) {
  QString out;
  ASSERT_TRUE(SwaySession::shared().msg({"workspace", "9"}, &out)) << out.toStdString();  // away from the observer
  ::Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | FocusChangeMask);
  XMapWindow(d, w);
  XFlush(d);
  // Focused once sway manages it.
  bool focused = false;
  QElapsedTimer t;
  t.start();
  while (!focused && t.elapsed() < 10000) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == FocusIn) focused = true;
    }
    pump(20);
  }
  ASSERT_TRUE(focused);
  const std::u32string text = U"aZé€Жß😀";
  const std::vector<platform::Keysym> syms = keysymsOf(text);
  tapEach(syms);
  std::vector<platform::Keysym> got;
  t.restart();
  while (got.size() < syms.size() && t.elapsed() < 5000) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != KeyPress) continue;
      KeySym sym = NoSymbol;
      char buf[16];
      XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      if (sym != XK_Shift_L && sym != XK_ISO_Level3_Shift) got.push_back(platform::Keysym(sym));
    }
    pump(20);
  }
  EXPECT_EQ(got, syms);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace
