#pragma once
// The bytes of the Cast v2 channel: each CastMessage travels as a 4-byte big-endian length and the
// serialised message. Nothing here does I/O, so the reader's parsing is the same code the fuzzer runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "castv2/cast_message.pb.h"

namespace sidecar::castv2 {

// No device message comes near this; a larger length is a broken or hostile peer, and honouring it would
// let the device make us allocate up to 4 GiB.
constexpr uint32_t kMaxFrameBytes = 65536;

// Splits the received byte stream into frame bodies. Zero-length frames are skipped.
class FrameParser {
 public:
  void push(const char* data, size_t n);
  // The next whole body, or none until more bytes arrive (or once the stream is unusable).
  std::optional<std::string> next();
  // A length above kMaxFrameBytes was announced; nothing after it can be trusted.
  bool failed() const { return failed_; }
  uint32_t badLength() const { return badLength_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool failed_ = false;
  uint32_t badLength_ = 0;
};

// A received message whose payload is a JSON object; `type` is empty when the payload has none.
struct Incoming {
  CastMessage msg;
  std::string type;
  int64_t requestId = 0;
};

// Drops what does not parse as a CastMessage, carries no text payload, or whose payload is not an object,
// has a `type` that is not a string or a `requestId` that is not an integer.
std::optional<Incoming> decodeMessage(std::string_view body);

// A whole frame (length and body) for a STRING message; empty when the message cannot be serialised or
// would exceed kMaxFrameBytes, with err saying why.
std::string encodeFrame(const std::string& sourceId, const std::string& destinationId, const std::string& ns,
                        const std::string& payloadUtf8, std::string& err);

// Writes <, > and & inside JSON strings as \u003c, \u003e and \u0026, so a payload shown in a receiver's
// page cannot become markup. Outside strings JSON has none of them, so a byte replacement is exact.
std::string escapeMarkup(std::string_view json);

}  // namespace sidecar::castv2
