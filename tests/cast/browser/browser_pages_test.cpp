// The receiver's pages and the browser cast's picture size: what a hostile computer name turns into, which
// page says what, and the capture size for common displays.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "cast/browser/browser_cast.h"
#include "cast/browser/browser_receiver.h"

namespace {

TEST(BrowserPages, LiteralEscapesEverythingThatCouldLeaveTheScript) {
  struct Case {
    QString text, literal;
  } cases[] = {
      {QStringLiteral("Den"), QStringLiteral("\"Den\"")},
      {QStringLiteral("a\"b\\c"), QStringLiteral("\"a\\\"b\\\\c\"")},
      {QStringLiteral("</script><b>&"), QStringLiteral("\"\\u003c\\/script\\u003e\\u003cb\\u003e\\u0026\"")},
      {QStringLiteral("x\u2028y\u2029z"), QStringLiteral("\"x\\u2028y\\u2029z\"")},
      {QStringLiteral("l\nr\r\x01"), QStringLiteral("\"l\\nr\\r\\u0001\"")},
      {QStringLiteral("Café ☕"), QStringLiteral("\"Café ☕\"")},
      {QString(), QStringLiteral("\"\"")},
  };
  for (const Case& c : cases) {
    const QString lit = BrowserReceiver::jsLiteral(c.text);
    EXPECT_EQ(lit, c.literal);
    // Still a JSON string that decodes to the very text.
    const auto doc = QJsonDocument::fromJson(("[" + lit + "]").toUtf8());
    // The brackets make the literal an array, which QJsonDocument parses at top level. A failed
    // parse has to stop the test here, because its missing element would read as an empty string
    // and match the empty case.
    ASSERT_TRUE(doc.isArray()) << lit.toStdString();
    EXPECT_EQ(doc.array().at(0).toString(), c.text);
  }
}

TEST(BrowserPages, ViewerPageCarriesItsValuesOnlyAsLiterals) {
  const QString hostile = QStringLiteral("Bob's \"Mac\" </script><img src=x onerror=alert(1)>");
  const QByteArray page = BrowserReceiver::page(hostile, QStringLiteral("tok"), false);
  EXPECT_TRUE(page.contains("const TOKEN = \"tok\";"));
  EXPECT_TRUE(page.contains("const AUDIO = false;"));
  // Comparing with jsLiteral ties this to the cases of the test above instead of repeating the
  // escapes.
  EXPECT_TRUE(page.contains(("const COMPUTER = " + BrowserReceiver::jsLiteral(hostile) + ";").toUtf8()));
  // The one match is the page's own end tag. A second would mean that the name had closed the
  // script early.
  EXPECT_EQ(page.count("</script>"), 1);
  EXPECT_FALSE(page.contains("<img src=x"));
  EXPECT_FALSE(page.contains("innerHTML"));
  EXPECT_TRUE(page.contains("textContent = \"Quillora \\u2014 \" + COMPUTER"));
  for (const char* id :
       {"id=\"stage\"", "id=\"video\"", "id=\"title\"", "id=\"reconnect\"", "id=\"reconnectMsg\"", "id=\"ended\"",
        "id=\"endedMsg\"", "id=\"stopped\"", "id=\"resume\"", "id=\"controls\"", "id=\"stopview\"", "id=\"sound\""}) {
    EXPECT_TRUE(page.contains(id)) << id;
  }
  // No placeholder may stay unfilled. The next check is the opposite case: a computer name that
  // spells a placeholder has to come through as it is, not be filled with the audio value.
  EXPECT_FALSE(page.contains("@@"));
  EXPECT_TRUE(BrowserReceiver::page(QStringLiteral("@@AUDIO@@"), QStringLiteral("t"), true)
                  .contains("const COMPUTER = \"@@AUDIO@@\";"));
}

TEST(BrowserPages, CodePageCases) {
  // The two flags act independently: wrong adds the message, ended swaps the heading and removes
  // the form. The last case has both, so it shows the message without a form.
  struct Case {
    bool wrong, ended;
    const char* heading;
    bool error, form;
  } cases[] = {
      {false, false, "<h1>Cast to this screen</h1>", false, true},
      {true, false, "<h1>Cast to this screen</h1>", true, true},
      {false, true, "<h1>Cast ended</h1>", false, false},
      {true, true, "<h1>Cast ended</h1>", true, false},
  };
  for (const Case& c : cases) {
    const QString page = BrowserReceiver::codeEntryPage(c.wrong, c.ended);
    EXPECT_TRUE(page.contains(QLatin1String(c.heading)));
    EXPECT_EQ(page.contains(QStringLiteral("That code didn't match — check your phone and try again.")), c.error);
    EXPECT_EQ(page.contains(QStringLiteral("<form method=\"GET\" action=\"/\"")), c.form);
    EXPECT_TRUE(page.contains(QStringLiteral("Your computer streams here. Your phone stays the remote.")));
    EXPECT_FALSE(page.contains(QStringLiteral("@@")));
  }
}

// The size in pixels is shrunk to fit 2560 x 1440 with its shape kept, then made even. 1512 x 982
// at scale 2 is 3024 x 1964; the height limits it to a factor of about 0.733, and 2217 becomes
// 2216. A smaller display is not enlarged, but 1 x 1 still gives 2 x 2.
TEST(BrowserCastSize, FitsIntoTheLargestBrowserPicture) {
  struct Case {
    double w, h, scale;
    int W, H;
  } cases[] = {
      {1512, 982, 2, 2216, 1440},  {1440, 900, 2, 2304, 1440}, {1920, 1080, 1, 1920, 1080},
      {3840, 2160, 1, 2560, 1440}, {1025, 769, 1, 1024, 768},  {1, 1, 1, 2, 2},
      {5120, 1440, 1, 2560, 720},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrowserCast::browserCaptureSize(c.w, c.h, c.scale), QSize(c.W, c.H)) << c.w << "x" << c.h;
  }
}

}  // namespace
