#include "desktop/injector.h"

#include <QTextBoundaryFinder>
#include <algorithm>

#include "desktop/key_tables.h"
#include "platform/displays.h"

using platform::MouseEventType;

namespace {

constexpr auto kFramesMaxAge = std::chrono::milliseconds(500);
constexpr size_t kMaxDisplays = 16;

struct ModifierBit {
  int64_t bit;
  uint32_t flag;
  uint16_t keyCode;
};
constexpr ModifierBit kModifierBits[] = {
    {1, platform::kFlagControl, platform::kKeyControl},
    {2, platform::kFlagShift, platform::kKeyShift},
    {4, platform::kFlagOption, platform::kKeyOption},
    {8, platform::kFlagCommand, platform::kKeyCommand},
};

// Ends one message's batch of events on every path out of an entry.
struct Settle {
  platform::EventSink& sink;
  ~Settle() { sink.settle(); }
};

QString firstCharacter(const QString& s) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype end = f.toNextBoundary();
  if (end <= 0) end = s.size();
  return s.left(end);
}

}  // namespace

Injector::Injector(platform::EventSink* sink) : sink_(sink ? *sink : platform::eventSink()) {}

void Injector::handle(const InputEvent& event) {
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
    case E::Case::zoom:
      return zoom(event.as<E::Zoom>().delta);
    case E::Case::consumer:
      return consumer(event.as<E::Consumer>().usage);
    default:
      return;
  }
}

void Injector::keyChar(const QString& character, int64_t mods) {
  Settle s{sink_};
  if (character.isEmpty()) return;
  typeCharacter(firstCharacter(character), mods);
}

void Injector::keyNamed(const QString& name, int64_t mods) {
  Settle s{sink_};
  if (auto code = KeyTables::namedKey(name)) press(*code, combined(mods));
}

void Injector::text(const QString& string, int64_t del) {
  Settle s{sink_};
  int64_t n = std::min(del, kMaxBackspaces);
  for (int64_t i = 0; i < n; ++i) press(KeyTables::kBackspace, 0);
  postPlan(TextPlan::plan(string));
}

void Injector::modifier(int64_t bit, bool down) {
  Settle s{sink_};
  setModifierHeld(bit, down);
}

void Injector::mouseMove(int64_t dx, int64_t dy) {
  Settle s{sink_};
  moveMouse(dx, dy);
}

void Injector::mouseButtonMessage(int64_t button, bool down, int64_t mods) {
  Settle s{sink_};
  mouseButton(button, down, combined(mods));
}

void Injector::mouseClick(int64_t button, int64_t mods) {
  Settle s{sink_};
  uint32_t flags = combined(mods);
  mouseButton(button, true, flags);
  mouseButton(button, false, flags);
}

void Injector::scroll(int64_t dx, int64_t dy) {
  Settle s{sink_};
  // Limited before they narrow to the event's 32-bit wheels.
  auto lines = [](int64_t v) { return static_cast<int32_t>(std::clamp(v, -kMaxScrollLines, kMaxScrollLines)); };
  sink_.postScroll(lines(dy), lines(dx), heldFlags_);
}

void Injector::zoom(int64_t delta) {
  Settle s{sink_};
  if (delta == 0) return;
  // Compared, never negated: the most negative delta has no positive counterpart.
  int64_t n = (delta >= kMaxZoomPresses || delta <= -kMaxZoomPresses) ? kMaxZoomPresses
                                                                       : (delta < 0 ? -delta : delta);
  uint16_t key = delta > 0 ? KeyTables::kEquals : KeyTables::kMinus;
  for (int64_t i = 0; i < n; ++i) press(key, heldFlags_ | platform::kFlagCommand);
}

void Injector::consumer(const QString& usage) {
  Settle s{sink_};
  if (auto key = KeyTables::consumerKey(usage)) postMediaKey(*key);
}

void Injector::releaseAll() {
  Settle s{sink_};
  if (heldFlags_ != 0) {
    for (const auto& m : kModifierBits) {
      if (heldFlags_ == 0) break;
      heldFlags_ &= ~m.flag;
      sink_.postKey(m.keyCode, false, heldFlags_);
    }
  }
  heldFlags_ = 0;
  if (leftDown_) {
    leftDown_ = false;
    sink_.postMouse(MouseEventType::leftUp, 0, pointer(), 0);
  }
  if (rightDown_) {
    rightDown_ = false;
    sink_.postMouse(MouseEventType::rightUp, 1, pointer(), 0);
  }
}

void Injector::postPlan(const std::vector<PlanStep>& plan) {
  Settle s{sink_};
  for (const auto& step : plan) {
    if (step.kind == PlanStep::Kind::key) {
      press(step.keyCode, 0);
    } else if (!step.units.empty()) {
      sink_.postText(step.units);
    }
  }
}

uint32_t Injector::combined(int64_t mods) const {
  uint32_t flags = 0;
  for (const auto& m : kModifierBits)
    if (mods & m.bit) flags |= m.flag;
  return flags | heldFlags_;
}

QPointF Injector::clamp(QPointF p, const std::vector<QRect>& displays) {
  if (displays.empty()) return p;
  size_t n = std::min(displays.size(), kMaxDisplays);
  for (size_t i = 0; i < n; ++i) {
    const QRect& r = displays[i];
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
    QPointF c(std::clamp(p.x(), minX, std::max(minX, maxX)), std::clamp(p.y(), minY, std::max(minY, maxY)));
    double dx = c.x() - p.x(), dy = c.y() - p.y();
    double d = dx * dx + dy * dy;
    if (i == 0 || d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return best;
}

void Injector::setModifierHeld(int64_t bit, bool down) {
  for (const auto& m : kModifierBits) {
    if (m.bit != bit) continue;
    if (down)
      heldFlags_ |= m.flag;
    else
      heldFlags_ &= ~m.flag;
    sink_.postKey(m.keyCode, down, heldFlags_);
    return;
  }
}

void Injector::typeCharacter(const QString& character, int64_t extraMods) {
  uint32_t flags = combined(extraMods);
  if (auto code = TextPlan::keyLike(character)) {
    press(*code, flags);
    return;
  }
  if (!(flags & (platform::kFlagControl | platform::kFlagOption | platform::kFlagCommand))) {
    // Typed as the character itself, so a Shift from the phone or a held modifier is dropped.
    postPlan(TextPlan::plan(character));
    return;
  }
  if (auto key = KeyTables::charKey(character)) press(key->code, flags | (key->shift ? platform::kFlagShift : 0u));
}

void Injector::moveMouse(int64_t dx, int64_t dy) {
  const auto& frames = displayFrames();
  // With no display there is nowhere to put the pointer; an unclamped point may not fit the event.
  if (frames.empty()) return;
  QPointF pos = pointer();
  QPointF target = clamp(QPointF(pos.x() + double(dx), pos.y() + double(dy)), frames);
  MouseEventType type = leftDown_ ? MouseEventType::leftDragged
                        : rightDown_ ? MouseEventType::rightDragged
                                     : MouseEventType::moved;
  sink_.postMouse(type, rightDown_ ? 1 : 0, target, std::nullopt);
}

void Injector::mouseButton(int64_t button, bool down, uint32_t flags) {
  QPointF pos = pointer();
  MouseEventType type;
  int number;
  if (button == 2) {
    type = down ? MouseEventType::otherDown : MouseEventType::otherUp;
    number = 2;
  } else if (button == 1) {
    type = down ? MouseEventType::rightDown : MouseEventType::rightUp;
    number = 1;
    rightDown_ = down;
  } else {
    type = down ? MouseEventType::leftDown : MouseEventType::leftUp;
    number = 0;
    leftDown_ = down;
  }
  sink_.postMouse(type, number, pos, flags);
}

void Injector::postMediaKey(int32_t key) {
  sink_.postMediaKey(key, true);
  sink_.postMediaKey(key, false);
}

void Injector::press(uint16_t keyCode, uint32_t flags) {
  sink_.postKey(keyCode, true, flags);
  sink_.postKey(keyCode, false, flags);
}

QPointF Injector::pointer() { return sink_.pointerLocation().value_or(QPointF(0, 0)); }

const std::vector<QRect>& Injector::displayFrames() {
  auto now = std::chrono::steady_clock::now();
  if (frames_.empty() || now - framesAt_ >= kFramesMaxAge) {
    frames_.clear();
    for (const auto& d : platform::displays()) frames_.push_back(d.frame);
    framesAt_ = now;
  }
  return frames_;
}
