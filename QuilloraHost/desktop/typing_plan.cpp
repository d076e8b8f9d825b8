/*
 * Splits a text into typing steps in one pass over its graphemes, gathering ordinary characters
 * into chunks and giving each key-like one its own step.
 */
#include "desktop/typing_plan.h"

#include <QTextBoundaryFinder>

#include "desktop/key_tables.h"

namespace TextPlan {

std::vector<PlanStep> plan(const QString& text) {
  std::vector<PlanStep> steps;
  std::u16string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    steps.push_back(PlanStep::unicodeStep(std::move(pending)));
    // A moved-from string has unspecified content; clearing makes it surely empty for the next
    // chunk.
    pending.clear();
  };
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = graphemes.toNextBoundary();
    if (end <= start) end = text.size();  // no further boundary: the rest is one character
    QStringView ch = QStringView(text).mid(start, end - start);
    if (auto key = KeyTables::keyLike(ch.toString())) {
      // Characters gathered so far must be typed before this key.
      flush();
      steps.push_back(PlanStep::keyStep(*key));
    } else {
      // With 15 units pending, a 2-unit emoji would make 17, so the 15 go out and the emoji starts
      // the next chunk.
      if (!pending.empty() && pending.size() + size_t(ch.size()) > size_t(kMaxChunkUnits)) flush();
      pending.append(reinterpret_cast<const char16_t*>(ch.utf16()), size_t(ch.size()));
    }
    start = end;
  }
  flush();
  return steps;
}

}  // namespace TextPlan
