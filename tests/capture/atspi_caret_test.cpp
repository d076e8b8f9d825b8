// The caret of a real Qt line edit through AT-SPI: Xvfb, a private session bus, the accessibility bus
// launcher and the application with Qt's accessibility switched on.
#include <gtest/gtest.h>

#include <QProcess>
#include <chrono>
#include <thread>

#include "capture/caret_locator.h"
#include "support/dbus_test_bus.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;

TEST(AtspiCaret, FindsTheCaretOfAFocusedLineEdit) {
  XvfbServer x(QStringLiteral("1280x720x24"));
  ASSERT_TRUE(x.ok());
  DbusTestBus bus;
  ASSERT_TRUE(bus.ok());
  QProcess launcher;
  launcher.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {QStringLiteral("--launch-immediately")});
  ASSERT_TRUE(launcher.waitForStarted());
  std::this_thread::sleep_for(500ms);

  QProcess app;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  app.setProcessEnvironment(env);
  app.start(QStringLiteral(QUILLORA_BINARY_DIR "/tests/caret_text_field"), {QStringLiteral("hello world")});
  ASSERT_TRUE(app.waitForStarted());

  capture::CaretLocator locator;
  std::optional<QPointF> caret;
  const QRectF display(0, 0, 1280, 720);
  for (int i = 0; i < 100 && !caret; ++i) {
    std::this_thread::sleep_for(100ms);
    caret = locator.caretLocal(display, 720);
  }
  app.kill();
  app.waitForFinished();
  launcher.kill();
  launcher.waitForFinished();
  ASSERT_TRUE(caret) << "last source: " << locator.lastCaretSource().toStdString();
  // At the end of the text: the right edge of the last character, inside the line edit at (300, 200).
  EXPECT_EQ(locator.lastCaretSource(), QStringLiteral("char-before"));
  EXPECT_GT(caret->x(), 310);
  EXPECT_LT(caret->x(), 700);
  EXPECT_GT(caret->y(), 200);
  EXPECT_LT(caret->y(), 240);
}
