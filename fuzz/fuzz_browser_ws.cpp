// A browser's sound socket is outside input: the frame reader must never crash, read past what it was given
// or hold more than one control payload, and it must reach the same outcome however the bytes are split.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cast/browser/browser_ws_reader.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> all(data, size);
  BrowserWsReader whole;
  const auto outcome = whole.feed(all);
  require(outcome == whole.outcome());
  require(!whole.closeCode() || outcome == BrowserWsReader::Outcome::closed);

  // The first byte picks where the rest is cut; each piece goes in on its own.
  BrowserWsReader split;
  const size_t step = size ? size_t(data[0] % 7) + 1 : 1;
  for (size_t at = 0; at < size; at += step) split.feed(all.subspan(at, std::min(step, size - at)));
  require(split.outcome() == outcome && split.closeCode() == whole.closeCode());

  if (outcome == BrowserWsReader::Outcome::closed) {
    const auto reply = BrowserWsReader::closeFrame(whole.closeCode());
    require(reply.size() == (whole.closeCode() ? 4u : 2u) && reply[0] == 0x88);
  }
  return 0;
}
