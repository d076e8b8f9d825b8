// The sidecar's standard input is outside input: splitting and decoding must never crash or hang, and the
// error event made from whatever the decoder says must stay one escaped line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control.h"
#include "events.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sidecar::LineSplitter lines;
  const auto onLine = [](std::string_view line) {
    require(line.find('\n') == std::string_view::npos);
    std::string err;
    const auto m = sidecar::parseControl(line, err);
    require(m.has_value() == err.empty());
    // The event carries the raw line too, so invalid UTF-8 and markup reach the writer.
    const std::string ev = sidecar::formatEvent(sidecar::errorEvent("bad control json: " + err + std::string(line)));
    require(!ev.empty() && ev.back() == '\n' && ev.find('\n') == ev.size() - 1);
    require(ev.find_first_of("<>&") == std::string::npos);
  };
  // Two feeds, so a line can straddle reads.
  const size_t half = size / 2;
  if (lines.feed(reinterpret_cast<const char*>(data), half, onLine) &&
      lines.feed(reinterpret_cast<const char*>(data) + half, size - half, onLine))
    lines.finish(onLine);
  return 0;
}
