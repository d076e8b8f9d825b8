// Mirroring as RandR shows it: two monitors that show one frame mirror each other; a monitor beside them
// does not. A change of the monitors is reported on the main queue while a watch lives.
#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>

#include <chrono>
#include <thread>

#include "platform/displays.h"
#include "platform/linux/linux_backends.h"
#include "support/manual_clock.h"
#include "support/xvfb.h"

TEST(X11Displays, MonitorsSharingAFrameAreMirrored) {
  XvfbServer x(QStringLiteral("2560x1080x24"));
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "L", "1280/338x1080/190+0+0", "none"}), 0);
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "R", "1280/338x1080/190+1280+0", "none"}), 0);
  const auto source = platform::makeX11DisplaySource();
  auto ds = source->displays();
  ASSERT_GE(ds.size(), 2u);
  EXPECT_TRUE(std::none_of(ds.begin(), ds.end(), [](const platform::Display& d) { return d.mirrored; }));

  // A third monitor on the left one's frame: the two show the same picture.
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "TV", "1280/338x1080/190+0+0", "none"}), 0);
  ds = source->displays();
  for (const auto& d : ds) {
    SCOPED_TRACE(d.name.toStdString());
    EXPECT_EQ(d.mirrored, d.frame == QRect(0, 0, 1280, 1080));
  }
  EXPECT_EQ(std::count_if(ds.begin(), ds.end(), [](const platform::Display& d) { return d.mirrored; }), 2);
}

TEST(X11Displays, AWatchReportsReconfigurationsWhileItLives) {
  XvfbServer x(QStringLiteral("2560x1080x24"));
  ASSERT_TRUE(x.ok());
  base::ScopedManualClock clock;
  int reports = 0;
  auto reported = [&] {
    for (int i = 0; i < 250; ++i) {
      clock.clock.runPending();
      if (reports > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  auto watch = platform::watchX11Displays([&] { ++reports; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the watch selects its events
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "L", "1280/338x1080/190+0+0", "none"}), 0);
  EXPECT_TRUE(reported());

  watch.reset();
  reports = 0;
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "TV", "1280/338x1080/190+0+0", "none"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  clock.clock.runPending();
  EXPECT_EQ(reports, 0);
}
