#pragma once
// Where one of this host's X windows really is, asked on a stream's own X connection, and what a frame then
// covers for a watched window (platform::WatchedWindow): the window manager moves a window before the host
// hears of it, so each stream asks at its grab. The X11 streams ask Xorg around each grab; the PipeWire
// streams ask Xwayland, whose root pixels are the global units of a Wayland session, when a picture comes.
#include <QRect>
#include <QRectF>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/screen_grabber.h"

namespace platform::x11 {

class Connection;

// The requests for a window's place, in flight: the server answers in the order it was asked, so answers
// asked for right before and right after a grab bracket what the grab shows.
struct PlaceAsked {
  unsigned corner = 0;  // the requests' sequence numbers
  unsigned size = 0;
  bool asked = false;
};
// Asks for the window's corner on the root and its size; nothing for window 0.
PlaceAsked askPlace(Connection& connection, uint64_t window);
// The window's own area on the root; none when it was not asked for or could not be told (no such window).
std::optional<QRect> placeOf(Connection& connection, const PlaceAsked& asked);

// What a frame covers for the watched window besides its published cover, from the places the window was
// found at while the frame's picture was made: where the window was over all of them, when any is not where
// it was published; the whole frame when any could not be told. Nothing while no window is watched.
struct WatchedCover {
  std::vector<QRectF> covers;
  bool whole = false;
};
WatchedCover coverWatched(const WatchedWindow& window, const std::vector<std::optional<QRect>>& found);

// Asks on an X connection of its own, opened on the first ask: for a stream whose pictures come from
// elsewhere (the compositor), on the stream's thread.
class PlaceAsker {
 public:
  PlaceAsker();
  ~PlaceAsker();
  PlaceAsker(const PlaceAsker&) = delete;
  PlaceAsker& operator=(const PlaceAsker&) = delete;
  // The window's place now, waiting for the answer; none when it cannot be told (no X display either).
  std::optional<QRect> placeNow(uint64_t window);

 private:
  std::unique_ptr<Connection> connection_;
};

}  // namespace platform::x11
