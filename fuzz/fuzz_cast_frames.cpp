// The bytes a Cast device sends are outside input: the frame reader must never hand out a frame above
// the size limit or go on after refusing a length, and decoding a frame body (protobuf, then the JSON
// payload, then the receiver status) must never crash, whatever arrives.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "castv2/client.h"
#include "castv2/framing.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sidecar::castv2;
  FrameParser parser;
  const auto take = [&] {
    while (auto body = parser.next()) {
      require(!body->empty() && body->size() <= kMaxFrameBytes);
      if (const auto in = decodeMessage(*body)) {
        require(in->msg.has_payload_utf8());
        (void)parseReceiverStatus(in->msg.payload_utf8());
        // What was decoded goes back out as a frame the reader takes again.
        std::string err;
        const std::string again = encodeFrame(in->msg.source_id(), in->msg.destination_id(), in->msg.namespace_(),
                                              in->msg.payload_utf8(), err);
        if (!again.empty()) {
          FrameParser echo;
          echo.push(again.data(), again.size());
          const auto round = echo.next();
          require(round && decodeMessage(*round).has_value());
        }
      }
    }
  };
  // Two pushes, so a frame can straddle reads.
  const size_t half = size / 2;
  parser.push(reinterpret_cast<const char*>(data), half);
  take();
  parser.push(reinterpret_cast<const char*>(data) + half, size - half);
  take();
  if (parser.failed()) require(parser.badLength() > kMaxFrameBytes && !parser.next());
  return 0;
}
