#include "desktop/typing_plan.h"

#include <QHash>
#include <QTextBoundaryFinder>

namespace TextPlan {

std::optional<uint16_t> keyLike(const QString& character) {
  static const QHash<QString, uint16_t> table = {
      {QStringLiteral("\n"), 36},
      {QStringLiteral("\r"), 36},
      {QStringLiteral("\r\n"), 36},
      {QStringLiteral("\t"), 48},
  };
  auto it = table.constFind(character);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

std::vector<PlanStep> plan(const QString& text) {
  std::vector<PlanStep> steps;
  std::u16string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    steps.push_back(PlanStep::unicodeStep(std::move(pending)));
    pending.clear();
  };
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = graphemes.toNextBoundary();
    if (end <= start) end = text.size();  // no further boundary: the rest is one character
    QStringView ch = QStringView(text).mid(start, end - start);
    if (auto code = keyLike(ch.toString())) {
      flush();
      steps.push_back(PlanStep::keyStep(*code));
    } else {
      if (!pending.empty() && pending.size() + size_t(ch.size()) > size_t(kMaxChunkUnits)) flush();
      pending.append(reinterpret_cast<const char16_t*>(ch.utf16()), size_t(ch.size()));
    }
    start = end;
  }
  flush();
  return steps;
}

}  // namespace TextPlan
