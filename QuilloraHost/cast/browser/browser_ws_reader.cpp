/*
 * Decodes the WebSocket frames a browser sends, heads byte by byte and payloads in runs, keeping
 * its place in members so that input may stop at any byte. feed() passes head bytes to headByte(),
 * which checks them and opens the payload; frameDone() then resets for the next head. Once the
 * outcome leaves open it stays so, and the remaining input goes unread.
 */
#include "cast/browser/browser_ws_reader.h"

#include <algorithm>

namespace {
constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
}  // namespace

BrowserWsReader::Outcome BrowserWsReader::feed(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (outcome_ == Outcome::open && i < bytes.size()) {
    if (!inPayload_) {
      headByte(bytes[i++]);
      continue;
    }
    const size_t take = size_t(std::min<uint64_t>(remaining_, bytes.size() - i));
    if (opcode_ >= kClose) {
      // The mask index runs on from seen_, so a payload split after 5 bytes resumes at mask byte
      // 1.
      for (size_t k = 0; k < take; ++k) control_.push_back(bytes[i + k] ^ mask_[(seen_ + k) & 3]);
    }
    seen_ += take;
    remaining_ -= take;
    i += take;
    if (remaining_ == 0) frameDone();
  }
  return outcome_;
}

void BrowserWsReader::headByte(uint8_t b) {
  head_[headLen_++] = b;
  if (headLen_ == 1) {
    const uint8_t op = b & 0x0F;
    const bool fin = b & 0x80;
    const bool known =
        op == kContinuation || op == kText || op == kBinary || op == kClose || op == kPing || op == kPong;
    // No extension was agreed, so reserved bits are never set.
    if ((b & 0x70) || !known || (op >= kClose && !fin)) {
      outcome_ = Outcome::failed;
      return;
    }
    // Control frames pass both tests, since they may come between a message's fragments.
    if (op == kContinuation ? !inMessage_ : (op < kClose && inMessage_)) {
      outcome_ = Outcome::failed;
      return;
    }
    opcode_ = op;
    return;
  }
  if (headLen_ == 2) {
    const uint8_t len7 = b & 0x7F;
    // A browser masks every frame it sends.
    if (!(b & 0x80) || (opcode_ >= kClose && len7 > 125)) {
      outcome_ = Outcome::failed;
      return;
    }
    // Two fixed bytes, the extended length and the mask: 6, 8 or 14 in all, and 14 just fills
    // head_.
    headNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
  }
  if (headLen_ < headNeed_) return;

  const uint8_t len7 = head_[1] & 0x7F;
  uint64_t len = len7;
  size_t at = 2;
  if (len7 == 126) {
    len = (uint64_t(head_[2]) << 8) | head_[3];
    at = 4;
  } else if (len7 == 127) {
    len = 0;
    for (int k = 0; k < 8; ++k) len = (len << 8) | head_[2 + k];
    at = 10;
  }
  if (len > kMaxPayload) {  // also every length with the high bit set
    outcome_ = Outcome::failed;
    return;
  }
  std::copy_n(head_.begin() + at, 4, mask_.begin());
  if (opcode_ < kClose) inMessage_ = !(head_[0] & 0x80);
  remaining_ = len;
  seen_ = 0;
  control_.clear();
  inPayload_ = true;
  // An empty payload brings no bytes for feed() to count down, so the frame ends here.
  if (remaining_ == 0) frameDone();
}

void BrowserWsReader::frameDone() {
  inPayload_ = false;
  headLen_ = 0;
  headNeed_ = 2;
  if (opcode_ != kClose) return;  // data, pings and pongs are passed over
  if (control_.size() == 1) {     // a status code is two bytes or absent
    outcome_ = Outcome::failed;
    return;
  }
  // The bytes 0x03 0xE8 give 1000; any reason text after them is ignored.
  if (control_.size() >= 2) closeCode_ = uint16_t((control_[0] << 8) | control_[1]);
  outcome_ = Outcome::closed;
}

std::vector<uint8_t> BrowserWsReader::closeFrame(std::optional<uint16_t> code) {
  if (!code) return {0x88, 0x00};
  return {0x88, 0x02, uint8_t(*code >> 8), uint8_t(*code & 0xFF)};
}
