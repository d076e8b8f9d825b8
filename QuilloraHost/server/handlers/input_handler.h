#pragma once
// Keys, text, pointer, scroll, zoom and media keys, already past the input gate: posted by the injector.
#include <functional>

#include "server/handlers/message_handler.h"

class Injector;

class InputHandler : public MessageHandler {
 public:
  // beforePointerMove: runs before each pointer move is posted (the screen view lets go of a frozen lens).
  InputHandler(Injector& injector, std::function<void()> beforePointerMove);
  void handle(const InputEvent& ev) override;
  // Everything the phone holds down (keys, buttons) is let go: its phone is gone.
  void releaseHeld();

 private:
  Injector& injector_;
  std::function<void()> beforePointerMove_;
};
