#include "capture/caret_locator.h"

#include <memory>

#include "platform/caret_source.h"
#include "protocol/host_log.h"

namespace capture {

namespace {

struct Answer {
  QString source;
  std::optional<QPointF> global;
};

std::optional<QRectF> withHeight(std::optional<QRectF> r) {
  if (r && r->height() > 0) return r;
  return std::nullopt;
}

// The sources in order, against the focused element; runs on the caret source's thread.
Answer locate(platform::CaretElement* el, double mainDisplayHeight) {
  if (!el) return {QStringLiteral("none"), std::nullopt};
  if (auto range = el->selectedTextRange()) {
    const int loc = range->location;
    if (auto b = withHeight(el->boundsForRange(loc, 1)))
      return {QStringLiteral("char-at"), QPointF(b->left(), b->center().y())};
    if (loc > 0) {
      if (auto b = withHeight(el->boundsForRange(loc - 1, 1)))
        return {QStringLiteral("char-before"), QPointF(b->right(), b->center().y())};
    }
    if (auto b = withHeight(el->boundsForRange(loc, 0))) return {QStringLiteral("range-collapsed"), b->center()};
  }
  if (auto r = el->textMarkerBounds()) {
    if (r->height() > 0 && r->width() <= 30)
      return {QStringLiteral("text-marker"), QPointF(r->right(), mainDisplayHeight - r->center().y())};
  }
  return {QStringLiteral("none (cursor fallback)"), std::nullopt};
}

}  // namespace

CaretLocator::CaretLocator(platform::CaretSource* source) : source_(source) {}

std::optional<QPointF> CaretLocator::caretLocal(const QRectF& displayFrame, double mainDisplayHeight) {
  platform::CaretSource& src = source_ ? *source_ : platform::caretSource();
  // Shared with the query, which may finish after this call gave up waiting.
  auto answer = std::make_shared<Answer>();
  const auto outcome = src.query([answer, mainDisplayHeight](platform::CaretElement* el) {
    *answer = locate(el, mainDisplayHeight);
  }, kQueryLimit);

  std::optional<QPointF> global;
  if (outcome == platform::CaretSource::Outcome::Answered) {
    stalled_ = false;
    noteCaretSource(answer->source);
    global = answer->global;
    lastKnownGlobal_ = global;
  } else {
    if (!stalled_) {
      stalled_ = true;
      HostLog::write(QStringLiteral("tv caret: the focused application is not answering — using the last known caret"));
    }
    global = lastKnownGlobal_;
  }
  if (!global) return std::nullopt;
  return QPointF(global->x() - displayFrame.left(), global->y() - displayFrame.top());
}

void CaretLocator::noteCaretSource(const QString& source) {
  if (source == lastCaretSource_) return;
  lastCaretSource_ = source;
  HostLog::write(QStringLiteral("tv caret source: ") + source);
}

}  // namespace capture
