#pragma once
// What a browser sends on a sound socket. The socket only carries sound to the browser, so of the frames
// coming back only the close matters: without reading it the host could not tell a muted page from a
// listening one, since a browser keeps the connection open until its close is answered. Everything else is
// framing to get through, with bounded memory: a frame longer than kMaxPayload, or one that breaks the
// protocol's framing (unmasked, reserved bits, unknown opcode, fragmented or long control frame, a stray
// continuation), ends the socket. Bytes may arrive split anywhere. No I/O, no Qt.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class BrowserWsReader {
 public:
  static constexpr uint64_t kMaxPayload = 4096;
  // open: more bytes are welcome; closed: the browser sent its close; failed: the socket must end.
  enum class Outcome { open, closed, failed };

  // Takes the next bytes; once closed or failed, later bytes are ignored.
  Outcome feed(std::span<const uint8_t> bytes);
  Outcome outcome() const { return outcome_; }
  // The status code of the browser's close, none when it gave none.
  std::optional<uint16_t> closeCode() const { return closeCode_; }
  // The answer to a close: the same status code back, or none.
  static std::vector<uint8_t> closeFrame(std::optional<uint16_t> code);

 private:
  void headByte(uint8_t b);
  void frameDone();

  Outcome outcome_ = Outcome::open;
  std::array<uint8_t, 14> head_{};
  size_t headLen_ = 0, headNeed_ = 2;
  bool inPayload_ = false;
  uint8_t opcode_ = 0;
  std::array<uint8_t, 4> mask_{};
  uint64_t remaining_ = 0, seen_ = 0;
  // The unmasked payload of the control frame being read (at most 125 bytes).
  std::vector<uint8_t> control_;
  // A fragmented data message is under way.
  bool inMessage_ = false;
  std::optional<uint16_t> closeCode_;
};
