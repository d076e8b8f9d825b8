// The shared look: its colours, the trust line, the tray image and the QML pieces as they render.
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>

#include "app/host_look.h"
#include "app/tray_icon.h"
#include "app/host_windows.h"
#include "app/tray_shell.h"
#include "gui_app.h"

namespace {

TEST(HostDeckTest, ElevenNamedColoursAndTheTrustLine) {
  ASSERT_TRUE(guiApp());
  HostDeckColors deck;
  const std::pair<const char*, QRgb> colours[] = {
      {"accent", qRgb(0x3D, 0x5B, 0xFF)},      {"accentFill", qRgb(0x30, 0x49, 0xE0)},
      {"deck", qRgb(0x0B, 0x0E, 0x1A)},        {"well", qRgb(0x0F, 0x13, 0x22)},
      {"surface", qRgb(0x16, 0x1A, 0x2A)},     {"capTop", qRgb(0x1D, 0x22, 0x36)},
      {"legend", qRgb(0xEE, 0xF1, 0xFB)},      {"sublegend", qRgb(0x9A, 0xA3, 0xC2)},
      {"hairline", qRgb(0x23, 0x2A, 0x42)},    {"statusGreen", qRgb(0x34, 0xC7, 0x59)},
      {"statusAmber", qRgb(0xE8, 0x91, 0x0E)},
  };
  for (const auto& [name, rgb] : colours) {
    const QColor c = deck.property(name).value<QColor>();
    EXPECT_EQ(c.rgba(), qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), 255)) << name;
  }
  EXPECT_EQ(HostTrust::lanFootnote.toUtf8().size(), 34);
  EXPECT_EQ(HostTrust::lanFootnote, QString::fromUtf8("Wi-Fi: required \xC2\xB7 Internet: never"));
  EXPECT_EQ(TrayShell::tooltip(),
            QString::fromUtf8("Quillora Host \xE2\x80\x94 Wi-Fi: required \xC2\xB7 Internet: never"));
}

TEST(TrayIconTest, TwentyBySixteenInTheInkThePanelNeeds) {
  ASSERT_TRUE(guiApp());
  for (qreal dpr : {1.0, 2.0}) {
    for (auto ink : {TrayIcon::Ink::light, TrayIcon::Ink::dark}) {
      const QImage image = TrayIcon::make(ink, dpr);
      EXPECT_EQ(image.size(), QSize(20, 16) * dpr);
      EXPECT_EQ(image.devicePixelRatio(), dpr);
      int inked = 0, clear = 0, wrong = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          const QColor c = image.pixelColor(x, y);
          if (c.alpha() == 0) {
            ++clear;
            continue;
          }
          if (c.alpha() > 200) {
            ++inked;
            if ((ink == TrayIcon::Ink::light) != (c.lightness() > 200)) ++wrong;
          }
        }
      }
      EXPECT_GT(inked, 8 * dpr * dpr) << "at least the initial is drawn";
      EXPECT_GT(clear, inked) << "on a transparent ground";
      EXPECT_EQ(wrong, 0) << "one ink only";
      // The initial sits at the bottom right: some ink right of x = 12.5 points.
      bool right = false;
      for (int y = 0; y < image.height() && !right; ++y) {
        for (int x = int(13 * dpr); x < image.width(); ++x) right |= image.pixelColor(x, y).alpha() > 200;
      }
      EXPECT_TRUE(right);
      // The keyboard is drawn whatever the icon theme holds: ink left of the letter, across its 12-point box.
      int keyboardInk = 0;
      for (int y = int(3 * dpr); y < int(14 * dpr); ++y) {
        for (int x = 0; x < int(11 * dpr); ++x) keyboardInk += image.pixelColor(x, y).alpha() > 200;
      }
      EXPECT_GT(keyboardInk, 25 * dpr * dpr) << "the keyboard, not only the initial";
    }
  }
  // The tray gets a drawn pixmap at each size a panel asks for, never a scaled-up small one.
  const QIcon icon = TrayIcon::icon(TrayIcon::Ink::light);
  QList<QSize> sizes = icon.availableSizes();
  std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
  EXPECT_EQ(sizes, (QList<QSize>{{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}}));
  for (QSize size : sizes) {
    const QImage px = icon.pixmap(size).toImage();
    int inked = 0;
    for (int y = 0; y < px.height(); ++y) {
      for (int x = 0; x < px.width(); ++x) inked += px.pixelColor(x, y).alpha() > 200;
    }
    // As much ink for its area as the 20 x 16 drawing has: drawn at the size, not a small one placed in it.
    EXPECT_GT(inked, size.width() * size.width() / 14) << size.width() << " px";
  }
  QPalette darkPanel, lightPanel;
  darkPanel.setColor(QPalette::Window, QColor(30, 30, 30));
  lightPanel.setColor(QPalette::Window, QColor(240, 240, 240));
  EXPECT_EQ(TrayIcon::inkFor(darkPanel), TrayIcon::Ink::light);
  EXPECT_EQ(TrayIcon::inkFor(lightPanel), TrayIcon::Ink::dark);
}

// The application's icon is the tray drawing on a tile: at every size the package ships, the corners stay
// clear (a rounded tile), the tile is opaque and dark, and the mark shows light on it, keyboard and initial.
TEST(AppIconTest, TheTrayDrawingOnARoundedTileAtEverySize) {
  ASSERT_TRUE(guiApp());
  for (int side : {16, 22, 24, 48, 512}) {
    const QImage image = TrayIcon::appIcon(side);
    ASSERT_EQ(image.size(), QSize(side, side));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << side;
    EXPECT_EQ(image.pixelColor(side - 1, side - 1).alpha(), 0) << side;
    int white = 0, tile = 0, whiteLeft = 0, whiteRight = 0;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.alpha() < 250) continue;
        // Ink: clearly lighter than the tile.
        if (c.lightness() > 120) {
          ++white;
          (x < side * 0.55 ? whiteLeft : whiteRight)++;
        } else if (c.lightness() < 80) {
          ++tile;
        }
      }
    }
    EXPECT_GT(tile, side * side / 3) << side << " px: the tile";
    EXPECT_GT(white, side * side / 40) << side << " px: the mark";
    EXPECT_GT(whiteLeft, 0) << side << " px: the keyboard";
    EXPECT_GT(whiteRight, 0) << side << " px: the initial";
  }

  // At the sizes menus and panels use most, lines drawn to scale would be thinner than a pixel and come out
  // grey. There every solid pixel is the ink or the tile, the keyboard's outline is ink one pixel thick, and
  // the mark is the large drawing's, in its place, on the same tile.
  const QImage large = TrayIcon::appIcon(512);
  for (int side : {16, 22, 24}) {
    const QImage image = TrayIcon::appIcon(side);
    const QImage shrunk = large.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto ink = [&](int x, int y) { return image.valid(x, y) && image.pixel(x, y) == qRgba(255, 255, 255, 255); };
    const auto shrunkInk = [&](int x, int y) { return shrunk.valid(x, y) && shrunk.pixelColor(x, y).lightness() > 70; };
    const auto within1 = [](auto f, int x, int y) {
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (f(x + dx, y + dy)) return true;
        }
      }
      return false;
    };
    int blends = 0, longestRow = 0, longestColumn = 0, thickRow = 0, thickColumn = 0;
    QPointF inkSum, shrunkSum;
    int inkCount = 0;
    qreal shrunkWeight = 0;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const QColor c = image.pixelColor(x, y), s = shrunk.pixelColor(x, y);
        if (c.alpha() == 255 && !ink(x, y) && c.lightness() >= 80) ++blends;
        if (ink(x, y)) {
          inkSum += QPointF(x, y);
          ++inkCount;
        }
        const qreal w = std::max(0, s.lightness() - 60);
        shrunkSum += w * QPointF(x, y);
        shrunkWeight += w;
        // Away from both marks the tile is the large one's: its colour where solid, its edge where not.
        if (!within1(ink, x, y) && !within1(shrunkInk, x, y)) {
          EXPECT_NEAR(c.alpha(), s.alpha(), 32) << side << " px at " << x << "," << y;
          if (c.alpha() == 255 && s.alpha() == 255) {
            EXPECT_NEAR(c.red(), s.red(), 8) << side << " px at " << x << "," << y;
            EXPECT_NEAR(c.green(), s.green(), 8) << side << " px at " << x << "," << y;
            EXPECT_NEAR(c.blue(), s.blue(), 8) << side << " px at " << x << "," << y;
          }
        }
        // Runs of ink along a row and down a column, ending here; a line one pixel thick has no ink beside it.
        if (ink(x, y) && !ink(x + 1, y)) {
          int run = 0, beside = 0;
          for (int i = x; ink(i, y); --i, ++run) beside += ink(i, y - 1) || ink(i, y + 1);
          if (run > longestRow) {
            longestRow = run;
            thickRow = beside;
          }
        }
        if (ink(x, y) && !ink(x, y + 1)) {
          int run = 0, beside = 0;
          for (int j = y; ink(x, j); --j, ++run) beside += ink(x - 1, j) || ink(x + 1, j);
          if (run > longestColumn) {
            longestColumn = run;
            thickColumn = beside;
          }
        }
      }
    }
    EXPECT_EQ(blends, 0) << side << " px: pixels that are neither the ink nor the tile";
    EXPECT_GE(longestRow, side / 2) << side << " px: the keyboard's top or bottom";
    EXPECT_EQ(thickRow, 0) << side << " px: one pixel thick";
    EXPECT_GE(longestColumn, side / 4) << side << " px: the keyboard's side";
    EXPECT_EQ(thickColumn, 0) << side << " px: one pixel thick";
    ASSERT_GT(inkCount, 0) << side;
    const QPointF centre = inkSum / inkCount, shrunkCentre = shrunkSum / shrunkWeight;
    EXPECT_NEAR(centre.x(), shrunkCentre.x(), 0.5) << side << " px: placed as the large drawing";
    EXPECT_NEAR(centre.y(), shrunkCentre.y(), 0.5) << side << " px: placed as the large drawing";
  }
}

// A scene of the shared pieces, laid out as a window would.
class LookScene : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guiApp());
    QQmlComponent component(&HostWindows::engine());
    component.setData(R"(
      import QtQuick
      import QtQuick.Window
      import Quillora.Look
      Window {
        width: 400; height: 420; color: HostDeck.deck
        Column {
          x: 20; y: 20; width: 360; spacing: 12
          HostPrimaryButton { objectName: "primary"; width: parent.width; text: "Go"; property int clicks: 0; onClicked: clicks++ }
          HostSecondaryButton { objectName: "secondary"; text: "Later"; property int clicks: 0; onClicked: clicks++ }
          LANCard { objectName: "compactCard"; width: parent.width; compact: true }
          LANCard { objectName: "fullCard"; width: parent.width }
          LANFootnote { objectName: "footnote"; width: parent.width }
        }
      })",
                      QUrl(QStringLiteral("qrc:/app/qml/LookScene.qml")));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    window->show();
  }
  void press(QQuickItem* item, bool down) {
    const QPointF at = item->mapToScene(QPointF(item->width() - 3, item->height() / 2));  // beside the label
    QMouseEvent e(down ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, at, at, window->mapToGlobal(at),
                  Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &e);
  }
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(LookScene, ButtonsFillAndPress) {
  auto* primary = child(window.get(), "primary");
  auto* secondary = child(window.get(), "secondary");
  ASSERT_TRUE(primary && secondary);
  EXPECT_EQ(primary->width(), 360) << "a primary button spans its column";
  EXPECT_EQ(primary->height(), 28);
  EXPECT_LT(secondary->width(), 100) << "a secondary button keeps its own width";
  EXPECT_EQ(secondary->height(), 26);

  QImage image = window->grabWindow();
  EXPECT_EQ(pixelAt(image, primary, QPointF(6, 14)).rgb(), HostDeck::accentFill);
  EXPECT_EQ(pixelAt(image, secondary, QPointF(4, 13)).rgb(), HostDeck::surface);
  EXPECT_EQ(pixelAt(image, secondary, QPointF(secondary->width() / 2, 0.5)).rgb(), HostDeck::hairline);

  press(primary, true);
  image = window->grabWindow();
  const QColor pressed = pixelAt(image, primary, QPointF(6, 14));
  // 82 % of the fill over the deck.
  EXPECT_NEAR(pressed.red(), qRound(0.82 * qRed(HostDeck::accentFill) + 0.18 * qRed(HostDeck::deck)), 2);
  EXPECT_NEAR(pressed.blue(), qRound(0.82 * qBlue(HostDeck::accentFill) + 0.18 * qBlue(HostDeck::deck)), 2);
  press(primary, false);
  image = window->grabWindow();
  EXPECT_EQ(pixelAt(image, primary, QPointF(6, 14)).rgb(), HostDeck::accentFill);
  EXPECT_EQ(primary->property("clicks").toInt(), 1) << "a press beside the label is a click";

  press(secondary, true);
  image = window->grabWindow();
  EXPECT_EQ(pixelAt(image, secondary, QPointF(4, 13)).rgb(), HostDeck::well);
  EXPECT_EQ(pixelAt(image, secondary, QPointF(secondary->width() / 2, 0.5)).rgb(), HostDeck::hairline);
  press(secondary, false);
  EXPECT_EQ(secondary->property("clicks").toInt(), 1);
}

TEST_F(LookScene, TrustCardAndFootnote) {
  auto* compact = child(window.get(), "compactCard");
  auto* full = child(window.get(), "fullCard");
  auto* footnote = child(window.get(), "footnote");
  ASSERT_TRUE(compact && full && footnote);
  EXPECT_FALSE(child(compact, "lanCardParagraph")->isVisible());
  auto* paragraph = child(full, "lanCardParagraph");
  EXPECT_TRUE(paragraph->isVisible());
  EXPECT_GE(paragraph->property("lineCount").toInt(), 3) << "the paragraph wraps";
  EXPECT_GT(full->height(), compact->height() + 40);
  EXPECT_EQ(child(compact, "lanCardTitle")->property("text").toString(), "Works entirely on your Wi-Fi");
  EXPECT_EQ(child(footnote, "lanFootnoteText")->property("text").toString(), HostTrust::lanFootnote);

  const QImage image = window->grabWindow();
  // The Wi-Fi signs are drawn in the status green: in the card's icon and before the footnote's text.
  auto greenPixels = [&](QQuickItem* item, QRectF area) {
    int n = 0;
    for (int y = int(area.top()); y < int(area.bottom()); ++y) {
      for (int x = int(area.left()); x < int(area.right()); ++x) {
        const QColor c = pixelAt(image, item, QPointF(x, y));
        n += c.green() > 120 && c.green() > c.red() + 60 && c.green() > c.blue() + 40;
      }
    }
    return n;
  };
  EXPECT_GT(greenPixels(compact, QRectF(12, 12, 34, 34)), 10);
  EXPECT_GT(greenPixels(footnote, QRectF(0, 0, 14, footnote->height())), 5);
  // 6 % green over the deck inside the card, away from its contents.
  const QColor inside = pixelAt(image, compact, QPointF(compact->width() - 6, compact->height() / 2));
  EXPECT_GT(inside.green(), qGreen(HostDeck::deck) + 5);
  EXPECT_LT(inside.green(), qGreen(HostDeck::deck) + 20);
}

}  // namespace
