/*
 * Checks how TextPlan::plan() cuts text into typing steps. Runs of text become Unicode steps of up
 * to 16 UTF-16 units, while line ends and tabs become key presses. A user-perceived character is
 * kept whole, even when it alone is longer than 16 units.
 */
#include "desktop/typing_plan.h"

#include <gtest/gtest.h>

namespace {

// Copies the UTF-16 units as they are, so a surrogate pair counts as two.
PlanStep u(const QString& s) {
  return PlanStep::unicodeStep(std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size())));
}
PlanStep k(platform::Keysym key) { return PlanStep::keyStep(key); }
constexpr platform::Keysym kReturn = platform::keysym::Return, kTab = platform::keysym::Tab;

struct Case {
  const char* name;
  QString text;
  std::vector<PlanStep> want;
};

}  // namespace

TEST(TextPlan, Steps) {
  const QString family = QString::fromUtf8(
      "👨🏻‍👩🏻‍👧🏻‍👦🏻");  // one user-perceived character of more than 16 units
  // Guards the test data: a shorter sequence would fit the limit and prove nothing.
  ASSERT_GT(family.size(), 16);
  // Two units, so after fifteen letters it would end at unit 17 and moves to the next step.
  const QString astral = QString::fromUtf8("😀");
  const Case cases[] = {
      {"empty", "", {}},
      {"seventeen letters", "abcdefghijklmnopq", {u("abcdefghijklmnop"), u("q")}},
      {"sixteen letters and a line feed", "abcdefghijklmnop\n", {u("abcdefghijklmnop"), k(kReturn)}},
      {"CR LF is one Return", "a\r\nb", {u("a"), k(kReturn), u("b")}},
      {"lone CR and LF each", "\r\r\n\n", {k(kReturn), k(kReturn), k(kReturn)}},
      {"pair never split", "abcdefghijklmno" + astral, {u("abcdefghijklmno"), u(astral)}},
      {"tab between words", "ab\tcd", {u("ab"), k(kTab), u("cd")}},
      {"long sequence whole", family, {u(family)}},
      {"long sequence after text", "x" + family + "y", {u("x"), u(family), u("y")}},
      {"combining mark stays with its letter",
       QString(15, QChar('a')) + QString::fromUtf8("e\u0301"),
       {u(QString(15, QChar('a'))), u(QString::fromUtf8("e\u0301"))}},
  };
  for (const auto& c : cases) EXPECT_EQ(TextPlan::plan(c.text), c.want) << c.name;
}
