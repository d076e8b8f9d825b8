// The overlay's drawing, rendered to images through the same code the window paints with, and checked at
// the pixels that show each mode's geometry.
#include "desktop/overlay_view.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <algorithm>
#include <limits>
#include <vector>

#include "overlay_test_support.h"

using desktop::OverlayView;
using overlay_test::at;
using overlay_test::polar;

namespace {

// Renders the view to images without a controller or window and checks single pixels against
// positions worked out from the view's size and radius. A typical test makes a view with makeView,
// sets its state with configure, ink or setTimer, and then reads the image from rendered.
// Coordinates are points from the top left with y downwards, and at() rounds them down to a pixel.
// Two tests also gather the regions passed to the damage handler, one of them to repaint an older
// picture and compare it with a full render. The constant here serves the samples taken around a
// circle.
constexpr double kPi = 3.14159265358979323846;

class OverlayViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(overlay_test::guiApp(), nullptr); }

  // A view of `size`, laid out as the panel does, with its position at normalised `n`.
  static std::unique_ptr<OverlayView> makeView(QSizeF size, QPointF n = {0.5, 0.5}) {
    auto v = std::make_unique<OverlayView>();
    // The size is set before the position because moveTo takes fractions of it: (0.3, 0.25) on
    // 1000 x 800 is the point (300, 200).
    v->setSize(size);
    v->layoutLayers();
    v->moveTo(n);
    return v;
  }
  static QImage rendered(const OverlayView& v) { return v.render().convertToFormat(QImage::Format_ARGB32); }
  // Premultiplied red: how much of the (red) ring shows at a pixel.
  static int redAt(const QImage& img, QPointF p) {
    // The colour read is unpremultiplied, so a nearly transparent edge pixel can still report red
    // 255. Weighting by alpha fixes that: 255 at alpha 128 counts as 128.
    QColor c = at(img, p.x(), p.y());
    return c.red() * c.alpha() / 255;
  }
};

TEST_F(OverlayViewTest, SpotlightDimsAllButTheCircleAndRingsItsEdge) {
  // Radius 100 on an 1000 x 800 view, at (300, 200) from the top left: y downwards, as the phone sends it.
  // On a display of pixel ratio 2 the same geometry lands on twice the pixels.
  auto v = makeView({1000, 800}, {0.3, 0.25});
  // The radius is a fraction of the shorter side: 0.125 * 800 = 100.
  v->configure("spotlight", 0.125, 68, Qt::red);
  ASSERT_DOUBLE_EQ(v->radius(), 100);
  for (double k : {1.0, 2.0}) {
    SCOPED_TRACE(k);
    QImage img = v->render(k).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(img.size(), QSize(int(1000 * k), int(800 * k)));
    auto px = [&](QPointF p) { return at(img, k * p.x(), k * p.y()); };
    const QPointF c(300, 200);
    const int dimAlpha = 173;  // 0.68 of 255

    EXPECT_EQ(px(c).alpha(), 0);
    // A hole mirrored from y 200 would sit at 800 - 200 = 600, exactly here.
    EXPECT_EQ(px({300, 600}).alpha(), dimAlpha) << "the hole is not mirrored to y-up";
    EXPECT_EQ(px({990, 790}), QColor(0, 0, 0, dimAlpha));
    for (double angle = 0; angle < 2 * kPi; angle += kPi / 4) {
      SCOPED_TRACE(angle);
      // 80 and 121 lie some 20 points either side of the edge, clear of the ring and its
      // smoothing.
      EXPECT_EQ(px(polar(c, 80, angle)).alpha(), 0);
      EXPECT_EQ(px(polar(c, 121, angle)).alpha(), dimAlpha);
      // The ring's brightest band (the full line width, at pixel ratio 2 several pixels) is centred on the
      // circle itself.
      std::vector<std::pair<double, int>> reds;
      int bestRed = -1;
      // Steps by half a pixel at either ratio, so no pixel along the ray is skipped.
      for (double r = 85; r <= 115; r += 0.5 / k) {
        QColor col = px(polar(c, r, angle));
        reds.emplace_back(r, col.red() * col.alpha() / 255);
        bestRed = std::max(bestRed, reds.back().second);
      }
      double first = 0, last = 0;
      // Takes the span of samples within 8 of the brightest as the band. Averaging its two ends
      // gives the centre, where a single brightest sample could be any pixel of the line's width.
      // Since r starts at 85, 0 can mean that no start was found yet.
      for (auto [r, red] : reds)
        if (red >= bestRed - 8) {
          if (first == 0) first = r;
          last = r;
        }
      EXPECT_NEAR((first + last) / 2 * k, 100 * k, 1.5);
      EXPECT_LE((last - first) * k, 3 * k + 1) << "the band is the ring's width";
      EXPECT_GT(bestRed, 200);
    }
  }
}

TEST_F(OverlayViewTest, SquareHoleIsAWideRectangleAroundThePosition) {
  auto v = makeView({1000, 800}, {0.5, 0.5});
  v->configure("square", 0.125, 100, Qt::red);
  QImage img = rendered(*v);
  // 3.2 r by 1.984 r: half extents 160 and 99.2 around (500, 400).
  struct Edge {
    QPointF inside, outside;
    // The scan starts inside the hole and moves outwards by step, along one axis only.
    QPointF from, step;
    double expected;
  };
  // With radius 100 the hole is 320 by 198.4. The inside points are about 20 short of an edge and
  // the outside points about 21 past it, so neither touches the ring. The scans cover 100 ... 200
  // sideways and 50 ... 150 up and down, each crossing its edge.
  const Edge edges[] = {
      {{500 + 140, 400}, {500 + 181, 400}, {600, 400}, {1, 0}, 160},
      {{500 - 140, 400}, {500 - 181, 400}, {400, 400}, {-1, 0}, 160},
      {{500, 400 + 79}, {500, 400 + 121}, {500, 450}, {0, 1}, 99.2},
      {{500, 400 - 79}, {500, 400 - 121}, {500, 350}, {0, -1}, 99.2},
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(e.expected);
    EXPECT_EQ(at(img, e.inside.x(), e.inside.y()).alpha(), 0);
    // A dim of 100 is fully opaque black.
    EXPECT_EQ(at(img, e.outside.x(), e.outside.y()), QColor(0, 0, 0, 255));
    double best = 0;
    int bestRed = -1;
    for (double d = 0; d < 100; d += 0.5) {
      QPointF p = e.from + d * e.step;
      int red = redAt(img, p);
      // One component of the offset is always zero on these scans, so the absolute sum is the
      // distance from the centre. The strict comparison keeps the first of equally bright samples.
      if (red > bestRed) bestRed = red, best = std::abs((p - QPointF(500, 400)).x() + (p - QPointF(500, 400)).y());
    }
    EXPECT_NEAR(best, e.expected, 1.5);
  }
}

TEST_F(OverlayViewTest, PointerDotAndCoreFollowTheRadiusWithMinimums) {
  struct Case {
    double rf, dot, core;
  };
  // At 0.2 the radius is 200 and the dot 32, or 0.16 of it. The same share of radius 20 would be
  // just 3.2, so 7 is the minimum at work, and the core falls back to 3 in the same way.
  for (const Case& k : {Case{0.02, 7, 3}, Case{0.2, 32, 13.44}}) {
    SCOPED_TRACE(k.dot);
    auto v = makeView({1000, 1000}, {0.4, 0.6});
    v->configure("pointer", k.rf, 68, Qt::red);
    QImage img = rendered(*v);
    const QPointF c(400, 600);
    // Four directions a quarter turn apart, started at 0.3 to keep the samples off the axes.
    for (double angle = 0.3; angle < 2 * kPi; angle += kPi / 2) {
      // The small offsets keep each sample away from the smoothed borders. For the small dot they
      // fall at 1.8, 4.5, 5.5 and 9.5 from the centre.
      QPointF inCore = polar(c, k.core - 1.2, angle), inDot = polar(c, k.core + 1.5, angle);
      QPointF dotEdge = polar(c, k.dot - 1.5, angle), glow = polar(c, k.dot + 2.5, angle);
      EXPECT_EQ(at(img, inCore.x(), inCore.y()), QColor(Qt::white));
      EXPECT_EQ(at(img, inDot.x(), inDot.y()), QColor(Qt::red));
      EXPECT_EQ(at(img, dotEdge.x(), dotEdge.y()), QColor(Qt::red));
      int glowAlpha = at(img, glow.x(), glow.y()).alpha();
      EXPECT_GT(glowAlpha, 0);
      EXPECT_LT(glowAlpha, 255);
    }
    // Nothing dims the display in this mode.
    EXPECT_EQ(at(img, 10, 10).alpha(), 0);
  }
}

TEST_F(OverlayViewTest, BlankCoversCarryTheMarkAtTheBottomLeft) {
  struct Case {
    const char* mode;
    QColor cover;
    QColor tile;
    double opacity;
    bool wordDark;
  };
  // The tile's blue (0.239, 0.357, 1.0) at the mark's opacity over the cover.
  const Case cases[] = {{"black", Qt::black, QColor(23, 35, 97), 0.38, false},
                        {"white", Qt::white, QColor(197, 206, 255), 0.30, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    auto v = makeView({1000, 800});
    v->configure(k.mode, 0.12, 68, Qt::red);
    EXPECT_DOUBLE_EQ(v->markOpacity(), k.opacity);
    QImage img = rendered(*v);
    EXPECT_EQ(at(img, 500, 400), k.cover);
    EXPECT_EQ(at(img, 999, 0), k.cover);
    // s = 22.4: the tile spans x 31.4 ... 53.8 and lies 31.4 ... 53.8 above the bottom edge.
    QColor tile = at(img, 34, 800 - 42);
    EXPECT_NEAR(tile.red(), k.tile.red(), 2);
    EXPECT_NEAR(tile.green(), k.tile.green(), 2);
    EXPECT_NEAR(tile.blue(), k.tile.blue(), 2);
    EXPECT_EQ(at(img, 34, 42), k.cover) << "the mark is at the bottom, not the top";
    // The word, to the right of the tile, is drawn in the contrasting colour.
    int darkest = 255, brightest = 0;
    for (int x = 62; x < 62 + 130; ++x)
      for (int y = 800 - 52; y < 800 - 33; ++y) {
        int g = qGray(img.pixel(x, y));
        darkest = std::min(darkest, g), brightest = std::max(brightest, g);
      }
    // The word is faint too. Solid black at 0.30 over white comes to about 178, and solid white at
    // 0.38 over black to about 97, so the limits leave room for thin, smoothed glyphs.
    if (k.wordDark) EXPECT_LT(darkest, 200);
    else EXPECT_GT(brightest, 60);
  }
}

TEST_F(OverlayViewTest, TimerTextHasSignMinutesAndTwoDigitSeconds) {
  struct Case {
    int64_t secs;
    const char* text;
  };
  // -5 needs its sign written separately, because its minutes are zero and would lose it. Minutes
  // are not carried into hours, so 3725 reads 62:05. The smallest int64_t has no positive
  // counterpart, so simply negating it would overflow.
  const Case cases[] = {{0, "0:00"},
                        {65, "1:05"},
                        {-65, "-1:05"},
                        {-5, "-0:05"},
                        {3725, "62:05"},
                        {std::numeric_limits<int64_t>::max(), "153722867280912930:07"},
                        {std::numeric_limits<int64_t>::min(), "-153722867280912930:08"}};
  for (const Case& k : cases) EXPECT_EQ(OverlayView::timerText(k.secs), QString::fromLatin1(k.text)) << k.secs;
}

TEST_F(OverlayViewTest, TimerBandSizeAndWarningColour) {
  struct Size {
    double h, font;
  };
  // The font is 0.22 of the height, held to 64 ... 320: 1080 gives 237.6, 200 would give 44 and
  // 2000 would give 440.
  for (const Size& s : {Size{1080, 237.6}, Size{200, 64}, Size{2000, 320}}) {
    auto v = makeView({1000, s.h});
    v->setTimer(true, 65, false);
    EXPECT_DOUBLE_EQ(v->timerFontSize(), s.font);
    // The band ends 12 percent of the height above the bottom edge and is 1.25 font sizes high.
    EXPECT_NEAR(v->timerBand().bottom(), s.h - 0.12 * s.h, 1e-9);
    EXPECT_NEAR(v->timerBand().height(), 1.25 * s.font, 1e-9);
  }

  // On 1920 x 1080: the text sits in the band 129.6 points above the bottom, centred, in the warning colour
  // when warned or below zero.
  struct Case {
    int64_t secs;
    bool warn;
    const char* mode;
    QColor expected;
  };
  const QColor systemRed(255, 59, 48), darkRed(184, 0, 0);
  // The white cover needs its own colours: black instead of white, and a darker red. A negative
  // time counts as a warning even when warn is false.
  const Case cases[] = {{65, false, "off", Qt::white},
                        {65, true, "off", systemRed},
                        {-5, false, "off", systemRed},
                        {65, false, "white", Qt::black},
                        {-5, false, "white", darkRed}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.secs << " " << k.warn << " " << k.mode);
    auto v = makeView({1920, 1080});
    v->configure(k.mode, 0.12, 0, Qt::red);
    v->setTimer(true, k.secs, k.warn);
    QImage img = rendered(*v);
    const double bandTop = 1080 - 129.6 - 1.25 * 237.6, bandBottom = 1080 - 129.6;
    int minX = 1920, maxX = -1, minY = 1080, maxY = -1, count = 0;
    // Scans the whole image, so text in the expected colour anywhere outside the band would
    // stretch the bounds and fail.
    for (int y = 0; y < 1080; ++y)
      for (int x = 0; x < 1920; ++x) {
        QColor c = img.pixelColor(x, y);
        // Requires an exact, opaque match, which leaves out the smoothed edges of the glyphs.
        if (c.alpha() == 255 && c == k.expected) {
          ++count;
          minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        }
      }
    // Must come before the bounds are checked: with no match they would still hold their starting
    // values.
    ASSERT_GT(count, 2000) << "no text in the expected colour";
    EXPECT_GE(minY, bandTop);
    EXPECT_LE(maxY, bandBottom);
    EXPECT_NEAR((minX + maxX) / 2.0, 960, 12);
    // "-0:05" is wider than "1:05" would be without its sign; the glyph run spans most of a 237 pt line.
    EXPECT_GT(maxX - minX, 300);
  }
}

TEST_F(OverlayViewTest, TimerOffHidesOnlyTheText) {
  auto v = makeView({800, 600});
  v->configure("black", 0.12, 0, Qt::red);
  v->setTimer(true, 65, false);
  v->setTimer(false, 0, false);
  QImage img = rendered(*v);
  EXPECT_FALSE(v->timerShown());
  // This row, y 488, runs through the band, which on a height of 600 covers y 363 ... 528.
  for (int x = 0; x < 800; x += 7) EXPECT_EQ(at(img, x, 600 - 0.12 * 600 - 40), QColor(Qt::black)) << x;
}

TEST_F(OverlayViewTest, InkStrokesKeepTheirColourAndSurviveModeChanges) {
  auto v = makeView({1000, 800});
  v->configure("annotate", 0.12, 68, Qt::red);
  // The stroke runs level from (200, 200) to (400, 200), so (300, 200) is its middle.
  v->ink("down", 0.2, 0.25);
  v->ink("move", 0.4, 0.25);
  v->ink("up", 0.4, 0.25);
  EXPECT_FALSE(v->penDotShown());
  // A later colour does not recolour the stroke.
  v->configure("annotate", 0.12, 68, Qt::green);
  QImage img = rendered(*v);
  EXPECT_EQ(at(img, 300, 200), QColor(Qt::red));
  // A width of 5 reaches 2.5 to either side, so 4 below the line is clear.
  EXPECT_EQ(at(img, 300, 200 + 4).alpha(), 0) << "line width 5";
  // This pixel lies just left of the first point, where only a cap can reach.
  EXPECT_EQ(at(img, 199, 200), QColor(Qt::red)) << "round cap at the start";

  // The spot has radius 40 around (500, 400), so the stroke's middle is under the opaque dim.
  v->configure("spotlight", 0.05, 100, Qt::green);
  img = rendered(*v);
  EXPECT_EQ(at(img, 300, 200), QColor(0, 0, 0, 255)) << "ink is hidden outside annotate";

  v->configure("annotate", 0.12, 68, Qt::green);
  img = rendered(*v);
  EXPECT_EQ(at(img, 300, 200), QColor(Qt::red)) << "and shows again unchanged";
  EXPECT_EQ(v->strokeCount(), 1u);

  v->clearInk();
  img = rendered(*v);
  EXPECT_EQ(at(img, 300, 200).alpha(), 0);
}

TEST_F(OverlayViewTest, MoveWithoutStrokeDrawsNothingAndUpRemovesThePenDot) {
  auto v = makeView({1000, 800});
  v->configure("annotate", 0.12, 68, Qt::red);
  v->ink("move", 0.5, 0.5);
  EXPECT_FALSE(v->penDotShown());
  EXPECT_EQ(v->strokeCount(), 0u);
  QImage img = rendered(*v);
  EXPECT_EQ(at(img, 500, 400).alpha(), 0);

  v->ink("down", 0.5, 0.5);
  EXPECT_TRUE(v->penDotShown());
  img = rendered(*v);
  // The pen dot (10 across, 0.9 alpha) over the stroke's round dot (5 across).
  EXPECT_EQ(at(img, 500 + 3.5, 400).alpha(), 230);
  v->ink("up", 0.5, 0.5);
  EXPECT_FALSE(v->penDotShown());
  img = rendered(*v);
  EXPECT_EQ(at(img, 500 + 3.5, 400).alpha(), 0);
  // A press and release at one point still leaves a round dot of ink.
  EXPECT_EQ(at(img, 500, 400), QColor(Qt::red));
}

// The window repaints only what a change reports; redrawing just that area over the old picture must give
// the same picture as drawing everything afresh.
TEST_F(OverlayViewTest, ReportedDamageCoversEveryChange) {
  auto v = makeView({640, 480}, {0.3, 0.3});
  QRegion damaged;
  // Regions add up until the next comparison, so several changes can be checked as one repaint.
  v->setDamageHandler([&](const QRegion& r) { damaged += r; });
  QImage screen = v->render();
  auto repaintAndCompare = [&](const char* what) {
    SCOPED_TRACE(what);
    QPainter p(&screen);
    // Source mode replaces pixels. Filling with transparent in the normal mode would leave the old
    // picture in place and hide missing damage.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : damaged) p.fillRect(r, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    v->paint(p, damaged);
    // Painting has to be finished before the image is compared.
    p.end();
    // The whole image is compared, so a pixel that changed outside the reported region keeps its
    // old value and fails.
    EXPECT_EQ(screen, v->render());
    damaged = QRegion();
  };
  v->configure("spotlight", 0.1, 60, Qt::red);
  repaintAndCompare("spotlight on");
  v->moveTo({0.6, 0.5});
  // Reporting the whole view would pass every comparison, so this requires a move to report less
  // than that.
  EXPECT_LT(damaged.boundingRect().width() * damaged.boundingRect().height(), 640 * 480);
  repaintAndCompare("spot moved");
  // The shift is about 0.8 by 0.3 points, too small to move whole pixels but enough to change the
  // smoothed edge.
  v->moveTo({0.6013, 0.5007});
  repaintAndCompare("spot nudged by a fraction of a point");
  // The centre is at (633.6, 4.8) with radius 48, so the spot crosses both the right and the top
  // edge.
  v->moveTo({0.99, 0.01});
  repaintAndCompare("spot partly off the display");
  v->configure("square", 0.2, 60, Qt::red);
  v->moveTo({0.35, 0.6});
  repaintAndCompare("square moved");
  v->configure("pointer", 0.2, 60, Qt::red);
  v->moveTo({0.1, 0.1});
  repaintAndCompare("pointer moved");
  v->configure("annotate", 0.2, 60, Qt::blue);
  v->ink("down", 0.1, 0.1);
  v->ink("move", 0.5, 0.3);
  v->ink("move", 0.6, 0.9);
  repaintAndCompare("ink drawn");
  v->ink("up", 0.6, 0.9);
  repaintAndCompare("pen lifted");
  v->setTimer(true, 125, false);
  repaintAndCompare("timer on");
  // The text goes from 2:05 to -0:03, which changes its width and also turns it to the warning
  // colour.
  v->setTimer(true, -3, false);
  repaintAndCompare("timer changed");
  v->setTimer(false, 0, false);
  repaintAndCompare("timer off");
}

TEST_F(OverlayViewTest, FarOffPositionsStayFinite) {
  auto v = makeView({640, 480});
  v->configure("spotlight", 0.1, 100, Qt::red);
  QRegion damaged;
  v->setDamageHandler([&](const QRegion& r) { damaged += r; });
  const double inf = std::numeric_limits<double>::infinity();
  for (QPointF n : {QPointF(1e300, -1e300), QPointF(inf, -inf), QPointF(std::nan(""), 0.5)}) {
    v->moveTo(n);
    EXPECT_TRUE(std::isfinite(v->position().x()) && std::isfinite(v->position().y()));
    // Damage from these positions must stay within the view, however far away the spot is.
    EXPECT_TRUE(QRect(0, 0, 640, 480).contains(damaged.boundingRect()) || damaged.isEmpty());
  }
  v->moveTo({1e300, 0.5});
  QImage img = rendered(*v);
  // The spot is far off to the right: every pixel is dimmed.
  EXPECT_EQ(at(img, 639, 240), QColor(0, 0, 0, 255));
  v->configure("annotate", 0.1, 100, Qt::red);
  v->ink("down", 0.5, 0.5);
  v->ink("move", -1e300, 1e300);
  img = rendered(*v);
  // The stroke heads down and to the left, so a point level with its start must stay clear, while
  // the start itself is still drawn.
  EXPECT_EQ(at(img, 250, 240).alpha(), 0);
  EXPECT_EQ(at(img, 320, 240), QColor(Qt::red));
}

}  // namespace
