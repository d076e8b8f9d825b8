/*
 * Asks the focused element where its caret is and turns the answer into a point relative to a
 * display. The lookup runs on the caret source's thread and leaves its result in a shared slot,
 * which the caller empties after each query. An answer replaces the remembered point; while none
 * comes, that point is used and later calls stop waiting.
 */
#include "capture/caret_locator.h"

#include <memory>
#include <utility>

#include "platform/caret_source.h"
#include "protocol/host_log.h"

namespace capture {

namespace {

std::optional<QRectF> withHeight(std::optional<QRectF> r) {
  if (r && r->height() > 0) return r;
  return std::nullopt;
}

// The sources in order, against the focused element; runs on the caret source's thread.
void locate(platform::CaretElement* el, double mainDisplayHeight, QString& source, std::optional<QPointF>& global) {
  global.reset();
  if (!el) {
    source = QStringLiteral("none");
    return;
  }
  auto found = [&](const char* name, QPointF p) {
    source = QString::fromLatin1(name);
    global = p;
  };
  if (auto range = el->selectedTextRange()) {
    const int loc = range->location;
    // With location 5, character 5 is asked for its left edge, then character 4 for its right
    // edge, which marks the caret when no character follows it.
    if (auto b = withHeight(el->boundsForRange(loc, 1))) found("char-at", QPointF(b->left(), b->center().y()));
    else if (auto b2 = loc > 0 ? withHeight(el->boundsForRange(loc - 1, 1)) : std::nullopt)
      found("char-before", QPointF(b2->right(), b2->center().y()));
    else if (auto b3 = withHeight(el->boundsForRange(loc, 0))) found("range-collapsed", b3->center());
  }
  if (!global) {
    // Wider bounds are not taken for a caret. The y axis is flipped: with a main display 1080
    // high, a centre at 200 becomes 880.
    if (auto r = el->textMarkerBounds(); r && r->height() > 0 && r->width() <= 30)
      found("text-marker", QPointF(r->right(), mainDisplayHeight - r->center().y()));
  }
  if (!global) source = QStringLiteral("none (cursor fallback)");
}

}  // namespace

CaretLocator::CaretLocator(platform::CaretSource& source) : source_(source) {}

std::optional<QPointF> CaretLocator::caretLocal(const QRectF& displayFrame, double mainDisplayHeight) {
  platform::CaretSource& src = source_;
  using Outcome = platform::CaretSource::Outcome;
  // The callback owns a share of the slot, so a query that outlives the wait can still deliver.
  const Outcome outcome = src.query(
      [slot = slot_, mainDisplayHeight](platform::CaretElement* el) {
        Answer a;
        locate(el, mainDisplayHeight, a.source, a.global);
        a.unanswered = el && el->unanswered();
        std::lock_guard lk(slot->mu);
        slot->answer = std::move(a);
      },
      stalled_ ? std::chrono::milliseconds(0) : kQueryLimit);
  // This query's answer, or else the newest of one that ended after its caller stopped waiting.
  std::optional<Answer> a;
  {
    std::lock_guard lk(slot_->mu);
    a = std::exchange(slot_->answer, std::nullopt);
  }

  // An answer without a caret counts too: it ends the stall and clears the remembered point.
  if (a && !a->unanswered) {
    stalled_ = false;
    noteCaretSource(a->source);
    lastKnownGlobal_ = a->global;
  } else if ((a || outcome == Outcome::TimedOut) && !stalled_) {
    // Busy alone is no sign of a hang: a query not waited for is still running, and its answer counts later.
    stalled_ = true;
    HostLog::write(QStringLiteral("tv caret: the focused application is not answering — using the last known caret"));
  }
  if (!lastKnownGlobal_) return std::nullopt;
  // The remembered point is global, so it holds across display changes: x 2000 on a display
  // starting at 1920 gives 80.
  return QPointF(lastKnownGlobal_->x() - displayFrame.left(), lastKnownGlobal_->y() - displayFrame.top());
}

void CaretLocator::noteCaretSource(const QString& source) {
  if (source == lastCaretSource_) return;
  lastCaretSource_ = source;
  HostLog::write(QStringLiteral("tv caret source: ") + source);
}

}  // namespace capture
