// Mirroring as RandR shows it: two monitors that show one frame mirror each other; a monitor beside them
// does not.
#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>

#include "platform/displays.h"
#include "support/xvfb.h"

TEST(X11Displays, MonitorsSharingAFrameAreMirrored) {
  XvfbServer x(QStringLiteral("2560x1080x24"));
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "L", "1280/338x1080/190+0+0", "none"}), 0);
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "R", "1280/338x1080/190+1280+0", "none"}), 0);
  auto ds = platform::displays();
  ASSERT_GE(ds.size(), 2u);
  EXPECT_TRUE(std::none_of(ds.begin(), ds.end(), [](const platform::Display& d) { return d.mirrored; }));

  // A third monitor on the left one's frame: the two show the same picture.
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "TV", "1280/338x1080/190+0+0", "none"}), 0);
  ds = platform::displays();
  for (const auto& d : ds) {
    SCOPED_TRACE(d.name.toStdString());
    EXPECT_EQ(d.mirrored, d.frame == QRect(0, 0, 1280, 1080));
  }
  EXPECT_EQ(std::count_if(ds.begin(), ds.end(), [](const platform::Display& d) { return d.mirrored; }), 2);
}
