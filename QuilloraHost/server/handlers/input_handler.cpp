/*
 * Passes input messages on to the injector, running the beforePointerMove callback, when one is
 * set, ahead of a mouse move so that it acts before the pointer does.
 */
#include "server/handlers/input_handler.h"

#include "desktop/injector.h"

InputHandler::InputHandler(Injector& injector, std::function<void()> beforePointerMove)
    : injector_(injector), beforePointerMove_(std::move(beforePointerMove)) {}

void InputHandler::handle(const InputEvent& ev) {
  if (ev.kind() == InputEvent::Case::mouseMove && beforePointerMove_) beforePointerMove_();
  injector_.handle(ev);
}

void InputHandler::releaseHeld() {
  // Held modifiers get their key-ups, held buttons their releases.
  injector_.releaseAll();
}
