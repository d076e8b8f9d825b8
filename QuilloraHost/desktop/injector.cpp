/*
 * Turns each input message into key, text, button, wheel and pointer events on the platform's
 * event sink. handle picks the entry for the message's case; the entry opens a settle scope and
 * does its work through private helpers that post to the sink. Modifiers held by earlier messages
 * are kept here and joined with those a key or button message carries, while the left and right
 * button states are kept so that releaseAll can undo them. Pointer moves fall back on a briefly
 * cached list of display frames when the sink cannot move by a relative amount.
 */
#include "desktop/injector.h"

#include <QTextBoundaryFinder>
#include <algorithm>

#include "base/queue_check.h"
#include "desktop/key_tables.h"
#include "platform/displays.h"

using platform::Button;
using platform::Modifiers;

namespace {

constexpr auto kFramesMaxAge = std::chrono::milliseconds(500);
constexpr size_t kMaxDisplays = 16;

// Ends one message's batch of events on every path out of an entry.
struct Settle {
  // postPlan opens a scope of its own inside text and keyChar, so one message can settle the sink
  // twice.
  platform::EventSink& sink;
  ~Settle() { sink.settle(); }
};

// Cuts at a grapheme boundary, so a letter with its combining accent stays whole and "\r\n" counts
// as one character. If no boundary is found the whole string is returned.
QString firstCharacter(const QString& s) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype end = f.toNextBoundary();
  if (end <= 0) end = s.size();
  return s.left(end);
}

}  // namespace

Injector::Injector(platform::EventSink& sink, platform::DisplaySource& displays) : sink_(sink), displays_(displays) {}

void Injector::handle(const InputEvent& event) {
  QUILLORA_ON_MAIN();
  using E = InputEvent;
  switch (event.kind()) {
    case E::Case::keyChar: {
      const auto& e = event.as<E::KeyChar>();
      return keyChar(e.character, e.mods);
    }
    case E::Case::keyNamed: {
      const auto& e = event.as<E::KeyNamed>();
      return keyNamed(e.name, e.mods);
    }
    case E::Case::text: {
      const auto& e = event.as<E::Text>();
      return text(e.string, e.del);
    }
    case E::Case::modifier: {
      const auto& e = event.as<E::Modifier>();
      return modifier(e.bit, e.down);
    }
    case E::Case::mouseMove: {
      const auto& e = event.as<E::MouseMove>();
      return mouseMove(e.dx, e.dy);
    }
    case E::Case::mouseButton: {
      const auto& e = event.as<E::MouseButton>();
      return mouseButtonMessage(e.button, e.down, e.mods);
    }
    case E::Case::mouseClick: {
      const auto& e = event.as<E::MouseClick>();
      return mouseClick(e.button, e.mods);
    }
    case E::Case::scroll: {
      const auto& e = event.as<E::Scroll>();
      return scroll(e.dx, e.dy);
    }
    case E::Case::zoom: return zoom(event.as<E::Zoom>().delta);
    case E::Case::consumer: return consumer(event.as<E::Consumer>().usage);
    default: return;
  }
}

void Injector::keyChar(const QString& character, int64_t mods) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  if (character.isEmpty()) return;
  typeCharacter(firstCharacter(character), mods);
}

void Injector::keyNamed(const QString& name, int64_t mods) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  if (auto key = KeyTables::namedKey(name)) tap(*key, combined(mods));
}

void Injector::text(const QString& string, int64_t del) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  // A del of 5000 gives 4096 presses; zero or a negative del gives none, since the loop never
  // starts. The deletions go before the new text, which would otherwise be erased by them.
  int64_t n = std::min(del, kMaxBackspaces);
  for (int64_t i = 0; i < n; ++i) tap(KeyTables::kBackspace, Modifiers{});
  postPlan(TextPlan::plan(string));
}

void Injector::modifier(int64_t bit, bool down) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  setModifierHeld(bit, down);
}

void Injector::mouseMove(int64_t dx, int64_t dy) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  moveMouse(dx, dy);
}

void Injector::mouseButtonMessage(int64_t button, bool down, int64_t mods) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  mouseButton(button, down, combined(mods));
}

void Injector::mouseClick(int64_t button, int64_t mods) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  // Worked out once, so the press and the release carry the same modifiers.
  Modifiers m = combined(mods);
  mouseButton(button, true, m);
  mouseButton(button, false, m);
}

void Injector::scroll(int64_t dx, int64_t dy) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  // Limited before they narrow to the event's 32-bit wheels.
  auto lines = [](int64_t v) { return static_cast<int32_t>(std::clamp(v, -kMaxScrollLines, kMaxScrollLines)); };
  // The vertical amount goes first. A scroll message has no modifiers of its own, so only the held
  // ones apply; a dy of 1000 is posted as 200.
  sink_.postWheel(lines(dy), lines(dx), held_);
}

void Injector::zoom(int64_t delta) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  if (delta == 0) return;
  // Compared, never negated: the most negative delta has no positive counterpart.
  int64_t n = (delta >= kMaxZoomPresses || delta <= -kMaxZoomPresses) ? kMaxZoomPresses : (delta < 0 ? -delta : delta);
  // The phone zooms with Command and the plus or minus key.
  auto key = delta > 0 ? KeyTables::kZoomIn : KeyTables::kZoomOut;
  Modifiers m = held_ | KeyTables::modifiers(KeyTables::kPhoneCommand);
  // A delta of -3 taps the zoom-out key three times, and a delta of 10 taps the zoom-in key four
  // times.
  for (int64_t i = 0; i < n; ++i) tap(key, m);
}

void Injector::consumer(const QString& usage) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  // Media keys leave the modifiers as they are.
  if (auto key = KeyTables::consumerKey(usage)) tap(*key, std::nullopt);
}

void Injector::releaseAll() {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  // The sink is told which modifiers to lift before held_ is cleared, as the mask would be empty
  // afterwards.
  if (any(held_)) sink_.holdModifiers(held_, false);
  held_ = {};
  // Clearing the flag with the release means a second call posts no further button event.
  if (leftDown_) {
    leftDown_ = false;
    sink_.postButton(Button::left, false, Modifiers{});
  }
  if (rightDown_) {
    rightDown_ = false;
    sink_.postButton(Button::right, false, Modifiers{});
  }
  sink_.releaseAll();
}

void Injector::postPlan(const std::vector<PlanStep>& plan) {
  QUILLORA_ON_MAIN();
  Settle s{sink_};
  for (const auto& step : plan) {
    if (step.kind == PlanStep::Kind::key) {
      // Passes an empty set rather than the held modifiers, so a held Control cannot turn typed
      // text into shortcuts.
      tap(step.key, Modifiers{});
    } else if (!step.units.empty()) {
      sink_.postText(step.units);
    }
  }
}

Modifiers Injector::combined(int64_t mods) const {
  QUILLORA_ON_MAIN();
  return KeyTables::modifiers(mods) | held_;
}

QPointF Injector::clamp(QPointF p, const std::vector<QRect>& displays) {
  if (displays.empty()) return p;
  // Displays past the first sixteen are ignored by both passes, which bounds the work per move.
  size_t n = std::min(displays.size(), kMaxDisplays);
  for (size_t i = 0; i < n; ++i) {
    const QRect& r = displays[i];
    // The right and bottom ends are exclusive, and the sums are made in double so that they cannot
    // overflow an int.
    if (p.x() >= r.x() && p.x() < double(r.x()) + r.width() && p.y() >= r.y() && p.y() < double(r.y()) + r.height())
      return p;
  }
  // The first candidate is taken whatever its distance: far points overflow the squared distance to
  // infinity, and such a point must still land on a display.
  QPointF best;
  double bestDistance = 0;
  for (size_t i = 0; i < n; ++i) {
    const QRect& r = displays[i];
    double minX = r.x(), maxX = double(r.x()) + r.width() - 1;
    double minY = r.y(), maxY = double(r.y()) + r.height() - 1;
    // With one 1920 by 1080 display at the origin, (2000, 1200) becomes (1919, 1079). The max
    // keeps the range valid for a frame of no width or height.
    QPointF c(std::clamp(p.x(), minX, std::max(minX, maxX)), std::clamp(p.y(), minY, std::max(minY, maxY)));
    double dx = c.x() - p.x(), dy = c.y() - p.y();
    double d = dx * dx + dy * dy;
    // The strict comparison keeps the earlier display on a tie.
    if (i == 0 || d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return best;
}

void Injector::setModifierHeld(int64_t bit, bool down) {
  // One of the phone's modifier bits at a time; anything else means nothing.
  using namespace KeyTables;
  // A combined value such as 3 (Control and Shift) is ignored, and neither held_ nor the sink
  // changes.
  if (bit != kPhoneControl && bit != kPhoneShift && bit != kPhoneOption && bit != kPhoneCommand) return;
  Modifiers m = modifiers(bit);
  if (down) held_ |= m;
  else held_ &= ~m;
  sink_.holdModifiers(m, down);
}

void Injector::typeCharacter(const QString& character, int64_t extraMods) {
  Modifiers mods = combined(extraMods);
  // Line breaks and tabs go first because they are pressed as keys with the modifiers in force,
  // not typed as text.
  if (auto key = KeyTables::keyLike(character)) {
    tap(*key, mods);
    return;
  }
  if (!any(mods & ~Modifiers::Shift)) {
    // Typed as the character itself, so a Shift from the phone or a held modifier is dropped.
    postPlan(TextPlan::plan(character));
    return;
  }
  // A shortcut needs a real key: "?" with Control becomes the slash key with Control and Shift. A
  // character without an entry, such as "é", posts nothing here.
  if (auto key = KeyTables::charKey(character)) tap(key->key, key->shift ? mods | Modifiers::Shift : mods);
}

void Injector::moveMouse(int64_t dx, int64_t dy) {
  // True from the sink ends the move here; the absolute path below is used only otherwise.
  if (sink_.movePointerBy(double(dx), double(dy))) return;
  const auto& frames = displayFrames();
  // With no display there is nowhere to put the pointer; an unclamped point may not fit the event.
  if (frames.empty()) return;
  // An unknown pointer location counts as (0, 0), so the move then starts from the origin.
  QPointF pos = pointer();
  sink_.movePointer(clamp(QPointF(pos.x() + double(dx), pos.y() + double(dy)), frames));
}

void Injector::mouseButton(int64_t button, bool down, Modifiers mods) {
  Button b = Button::left;
  if (button == 2) {
    b = Button::middle;
  } else if (button == 1) {
    b = Button::right;
    rightDown_ = down;
  } else {
    // Every number other than 1 and 2 is taken as the left button.
    leftDown_ = down;
  }
  sink_.postButton(b, down, mods);
}

void Injector::tap(platform::Keysym key, std::optional<Modifiers> mods) {
  sink_.postKey(key, true, mods);
  sink_.postKey(key, false, mods);
}

QPointF Injector::pointer() { return sink_.pointerLocation().value_or(QPointF(0, 0)); }

const std::vector<QRect>& Injector::displayFrames() {
  auto now = std::chrono::steady_clock::now();
  // An empty list is read again on the next call whatever its age, so a display that appears is
  // picked up at once. The returned reference shows new contents after a later refresh.
  if (frames_.empty() || now - framesAt_ >= kFramesMaxAge) {
    frames_.clear();
    for (const auto& d : displays_.displays()) frames_.push_back(d.frame);
    framesAt_ = now;
  }
  return frames_;
}
