#pragma once
// Keys, text, pointer, scroll, zoom and media keys, already past the input gate: posted by the injector.
#include <functional>

#include "server/handlers/message_handler.h"

class Injector;

class InputHandler : public MessageHandler {
 public:
  // beforePointerMove: runs before each pointer move is posted (the screen view lets go of a frozen lens).
  InputHandler(Injector& injector, std::function<void()> beforePointerMove);
  static constexpr Kind kKinds[] = {Kind::keyChar,     Kind::keyNamed,   Kind::text,   Kind::modifier, Kind::mouseMove,
                                    Kind::mouseButton, Kind::mouseClick, Kind::scroll, Kind::zoom,     Kind::consumer};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;
  // Everything the phone holds down (keys, buttons) is let go: its phone is gone.
  void releaseHeld();

 private:
  Injector& injector_;
  std::function<void()> beforePointerMove_;
};
