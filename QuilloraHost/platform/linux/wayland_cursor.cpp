/*
 * Merges what several streams report of the pointer with the host's own moves into one position. A
 * stream's report sets at_; once every known stream says the pointer left, at_ passes to
 * reckoned_, which our moves carry on until a stream reports again. Every public method takes mu_,
 * and the Locked helper expects it held.
 */
#include "platform/linux/wayland_cursor.h"

#include <algorithm>

namespace platform::wayland {

void CursorState::streamRunning(bool up) {
  std::lock_guard lk(mu_);
  running_ += up ? 1 : -1;
  if (running_ == 0) idleSince_ = std::chrono::steady_clock::now();
}

void CursorState::publishCursor(const void* stream, QPointF global) {
  std::lock_guard lk(mu_);
  at_ = global;
  here_[stream] = true;
  reckoned_.reset();
  movedSinceGone_ = false;
}

bool CursorState::offEveryStreamLocked() const {
  // none_of is true for an empty map, hence the first test: without streams nothing is known.
  return !here_.empty() && std::none_of(here_.begin(), here_.end(), [](const auto& h) { return h.second; });
}

void CursorState::cursorGone(const void* stream) {
  std::lock_guard lk(mu_);
  here_[stream] = false;
  // On none of the streamed monitors: the last position would only mislead, unless our input moves on from it.
  if (offEveryStreamLocked() && at_) {
    reckoned_ = at_;
    // Until our input moves the pointer, position() now answers nothing.
    movedSinceGone_ = false;
    at_.reset();
  }
}

void CursorState::movedBy(QPointF delta) {
  std::lock_guard lk(mu_);
  if (at_ || !reckoned_) return;
  *reckoned_ += delta;
  movedSinceGone_ = true;
}

void CursorState::movedTo(QPointF global) {
  std::lock_guard lk(mu_);
  // Unlike movedBy(), this needs no earlier position.
  if (at_ || !offEveryStreamLocked()) return;
  reckoned_ = global;
  movedSinceGone_ = true;
}

void CursorState::streamGone(const void* stream) {
  std::lock_guard lk(mu_);
  here_.erase(stream);
}

void CursorState::publishPicture(uint32_t node, CursorPicture p) {
  std::lock_guard lk(mu_);
  // Counts on across nodes, whatever serial the caller set.
  p.serial = picture_.serial + 1;
  picture_ = std::move(p);
  pictureNode_ = node;
}

void CursorState::takePicture(uint32_t node, CursorPicture* p) {
  std::lock_guard lk(mu_);
  if (pictureNode_ != node || picture_.serial == p->serial) return;
  *p = picture_;
}

std::optional<QPointF> CursorState::position() {
  std::lock_guard lk(mu_);
  // Checked on reading; no timer runs.
  if (running_ == 0 && std::chrono::steady_clock::now() - idleSince_ > kKeptIdle) {
    at_.reset();
    reckoned_.reset();
  }
  if (!at_ && movedSinceGone_) return reckoned_;
  return at_;
}

bool CursorState::offSharedMonitors() {
  std::lock_guard lk(mu_);
  return offEveryStreamLocked();
}

}  // namespace platform::wayland
