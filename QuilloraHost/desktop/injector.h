#pragma once
// The input injector: replays the phone's keys, text, pointer, clicks, scrolls, zoom and media keys on this
// desktop. It never answers the phone, logs nothing and reports no error: what it cannot do it skips.
// Main queue only.
#include <QPointF>
#include <QRect>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/typing_plan.h"
#include "protocol/input_event.h"
#include "platform/displays.h"
#include "platform/event_sink.h"

class Injector {
 public:
  // Bounds on what one message may ask for, so a hostile or broken phone cannot stall the desktop.
  static constexpr int64_t kMaxBackspaces = 4096;  // "del" of one "text"
  static constexpr int64_t kMaxScrollLines = 200;  // per wheel, per "sc"
  static constexpr int64_t kMaxZoomPresses = 4;    // per "zoom"

  // Posts through the desktop's `sink` onto its `displays`; both outlive the injector.
  Injector(platform::EventSink& sink, platform::DisplaySource& displays);

  // The dispatcher's entry: acts on the input cases (keys, text, modifiers, pointer, scroll, zoom, media
  // keys); every other case does nothing.
  void handle(const InputEvent& event);

  // One entry per input message; each ends its batch of events.
  void keyChar(const QString& character, int64_t mods);
  void keyNamed(const QString& name, int64_t mods);
  void text(const QString& string, int64_t del);
  void modifier(int64_t bit, bool down);
  void mouseMove(int64_t dx, int64_t dy);
  void mouseButtonMessage(int64_t button, bool down, int64_t mods);
  void mouseClick(int64_t button, int64_t mods);
  void scroll(int64_t dx, int64_t dy);
  void zoom(int64_t delta);
  void consumer(const QString& usage);

  // Lets go of every held modifier and mouse button (the phone connection went away).
  void releaseAll();
  // Types a plan with no modifier in force (also the cast session's text typing).
  void postPlan(const std::vector<PlanStep>& plan);

  // The held modifiers together with those of the phone's modifier bits (1 Control, 2 Shift, 4 Option,
  // 8 Command).
  platform::Modifiers combined(int64_t mods) const;
  platform::Modifiers heldModifiers() const { return held_; }
  bool leftDown() const { return leftDown_; }
  bool rightDown() const { return rightDown_; }

  // The point kept on some display: unchanged when a display contains it, else the nearest point of the
  // displays, one point short of their right and bottom edges; the first display wins a tie.
  static QPointF clamp(QPointF p, const std::vector<QRect>& displays);

 private:
  void setModifierHeld(int64_t bit, bool down);
  void typeCharacter(const QString& character, int64_t extraMods);
  void moveMouse(int64_t dx, int64_t dy);
  void mouseButton(int64_t button, bool down, platform::Modifiers mods);
  void tap(platform::Keysym key, std::optional<platform::Modifiers> mods);
  QPointF pointer();
  const std::vector<QRect>& displayFrames();

  platform::EventSink& sink_;
  platform::DisplaySource& displays_;
  bool leftDown_ = false;
  bool rightDown_ = false;
  platform::Modifiers held_{};
  // Display frames change rarely; reading them for every pointer move would double its cost.
  std::vector<QRect> frames_;
  std::chrono::steady_clock::time_point framesAt_{};
};
