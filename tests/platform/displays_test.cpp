#include "platform/displays.h"
#include "platform/linux/linux_backends.h"

#include <gtest/gtest.h>

#include <QProcess>

#include "support/xvfb.h"

TEST(X11Displays, ReportsRandrMonitorsAndPointer) {
  XvfbServer x(QStringLiteral("2560x1080x24"));
  ASSERT_TRUE(x.ok());
  // Two monitors side by side, the right one primary. They live while the defining client is connected,
  // so keep an xrandr-less definition through a helper that stays up: xrandr --setmonitor persists in the
  // server for Xvfb as long as the server runs.
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "L", "1280/338x1080/190+0+0", "none"}), 0);
  ASSERT_EQ(QProcess::execute("xrandr", {"--setmonitor", "R", "1280/338x1080/190+1280+0", "none"}), 0);
  ASSERT_EQ(QProcess::execute("xdotool", {"mousemove", "1500", "40"}), 0);

  const auto source = platform::makeX11DisplaySource();
  auto ds = source->displays();
  ASSERT_GE(ds.size(), 2u);
  auto right = platform::displayContaining(ds, QPointF(1300, 10));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->frame, QRect(1280, 0, 1280, 1080));
  EXPECT_FALSE(platform::displayContaining(ds, QPointF(2560, 0)));  // half-open frames
  ASSERT_TRUE(platform::mainDisplay(ds));
  EXPECT_TRUE(ds.front().isMain);

  auto p = source->pointer();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, QPointF(1500, 40));
}
