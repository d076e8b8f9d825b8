#pragma once
// How a phone's wheel steps become scroll events on a Wayland desktop: the one place that knows each
// desktop's way with synthetic scrolling.
// - GNOME (and any desktop not named here): a discrete step on either path is one wheel click.
// - KDE Plasma 6 on the portal's Notify calls: a discrete step arrives as a 1 px scroll, and a smooth vertical
//   scroll arrives inverted, so a step goes as a smooth scroll of one wheel click's distance, its vertical
//   sign turned.
// - EIS: discrete scroll carries its steps as wheel clicks (120 each) on every desktop.
// A pure value, any thread.
#include <cstdint>

#include "platform/desktop.h"

namespace platform::wayland {

// wlroots: the compositor's own virtual devices (a discrete step is one wheel click).
enum class InputPath : uint8_t { notify, eis, wlroots };

struct Scroll {
  enum class Kind : uint8_t { none, discrete, smooth } kind = Kind::none;
  // discrete: wheel steps, positive down or right; smooth: logical pixels, as the desktop wants them signed.
  int32_t stepsX = 0, stepsY = 0;
  double dx = 0, dy = 0;
  bool operator==(const Scroll&) const = default;
};

// The distance of one wheel click as a smooth scroll (libinput's and KWin's).
inline constexpr double kPixelsPerStep = 15.0;

// The scroll for the phone's steps (`up` away from the user, `left` to the left). One axis per phone
// event, the larger one: a compositor given both axes for one gesture may scroll diagonally.
Scroll scrollFor(Compositor compositor, InputPath path, int32_t up, int32_t left);

}  // namespace platform::wayland
