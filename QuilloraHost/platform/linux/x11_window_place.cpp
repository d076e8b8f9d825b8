/*
 * Finds where a window stands on the root window and what a frame must cover for it. askPlace only
 * queues two requests and placeOf later waits for their replies, so a caller can put a grab
 * between two asks. coverWatched turns the places found into a cover, while PlaceAsker asks and
 * waits in one call over a connection it keeps.
 */
#include "platform/linux/x11_window_place.h"

#include <cstdlib>
#include <memory>

#include "platform/linux/x11_connection.h"

#include <X11/Xlib-xcb.h>

namespace platform::x11 {

PlaceAsked askPlace(Connection& connection, uint64_t window) {
  if (!window || !connection.ok()) return {};
  ::Display* dpy = connection.get();
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const auto w = static_cast<xcb_window_t>(window);
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(dpy));
  return {xcb_translate_coordinates(c, w, root, 0, 0).sequence, xcb_get_geometry(c, w).sequence, true};
}

std::optional<QRect> placeOf(Connection& connection, const PlaceAsked& asked) {
  if (!asked.asked || !connection.ok()) return std::nullopt;
  xcb_connection_t* c = XGetXCBConnection(connection.get());
  xcb_generic_error_t* e = nullptr;
  std::unique_ptr<xcb_translate_coordinates_reply_t, void (*)(void*)> corner(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates_cookie_t{asked.corner}, &e), std::free);
  // A failed request, as for a window already destroyed, leaves a malloc'd error here. Both
  // replies are collected before the check below, so neither stays queued in xcb.
  std::free(e);
  e = nullptr;
  std::unique_ptr<xcb_get_geometry_reply_t, void (*)(void*)> size(
      xcb_get_geometry_reply(c, xcb_get_geometry_cookie_t{asked.size}, &e), std::free);
  std::free(e);
  if (!corner || !size || !corner->same_screen) return std::nullopt;
  return QRect(corner->dst_x, corner->dst_y, size->width, size->height);
}

WatchedCover coverWatched(const WatchedWindow& window, const std::vector<std::optional<QRect>>& found) {
  WatchedCover out;
  if (!window.id) return out;
  bool moved = false;
  for (const auto& at : found) {
    // One unknown place is enough to cover the whole frame.
    if (!at) return {{}, true};
    moved = moved || *at != window.place;
  }
  if (!moved) return out;
  QRectF all;
  // Covers spanning x 100 to 150 and 140 to 190 become one from 100 to 190.
  for (const auto& at : found) all = all.united(window.coverAt(*at));
  out.covers.push_back(all);
  return out;
}

PlaceAsker::PlaceAsker() = default;

PlaceAsker::~PlaceAsker() {
  // Closing a connection whose server went away blocks inside Xlib; leave it (the server is gone anyway).
  if (connection_ && !connection_->ok()) (void)connection_.release();
}

std::optional<QRect> PlaceAsker::placeNow(uint64_t window) {
  if (!window) return std::nullopt;
  if (!connection_) connection_ = std::make_unique<Connection>();
  return placeOf(*connection_, askPlace(*connection_, window));
}

}  // namespace platform::x11
