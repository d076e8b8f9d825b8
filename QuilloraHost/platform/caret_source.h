#pragma once
// The focused text element and where its caret is, through the accessibility service (AT-SPI on Linux).
// Accessibility calls go to other applications and can be slow or hang, so they run on the source's own
// thread: a caller hands in a query and waits a bounded time for it.
#include <QRectF>
#include <chrono>
#include <functional>
#include <optional>

namespace platform {

struct TextRange {
  int location = 0;
  int length = 0;
};

// The element that has the keyboard focus. Only valid inside a query.
class CaretElement {
 public:
  virtual ~CaretElement() = default;
  // The selected range (its location is the insertion point), when the element is a text element.
  virtual std::optional<TextRange> selectedTextRange() = 0;
  // Bounds of a character range in global points (top-left origin), when the application reports them.
  virtual std::optional<QRectF> boundsForRange(int location, int length) = 0;
  // Bounds of the selected text-marker range, with y measured upwards from the bottom of the main display.
  // Only some accessibility services have text markers; AT-SPI has none.
  virtual std::optional<QRectF> textMarkerBounds() = 0;
  // True once the application let a call run into its time-out: it is hung or too busy, and what the
  // element reports says nothing about where its caret is. Later calls then return nothing at once.
  virtual bool unanswered() const { return false; }
};

class CaretSource {
 public:
  enum class Outcome {
    Answered,  // the query ran to its end
    TimedOut,  // still running when the limit passed; it finishes later on the source's thread
    Busy,      // an earlier query has not finished yet; this one was not run
  };
  virtual ~CaretSource() = default;
  // Runs `query` with the focused element (null when no element has the focus) on the source's thread and
  // waits up to `limit` for it. Whatever the query captures must stay valid after a time-out.
  virtual Outcome query(std::function<void(CaretElement*)> query, std::chrono::milliseconds limit) = 0;
};

}  // namespace platform
