// The HLS server reads request heads from the Cast device's connection: whatever arrives, the reader must
// neither crash nor hand on a path that does not begin with a slash or still carries its query.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hls/segment_server.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto r = sidecar::hls::parseRequestHead(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    require(!r->path.empty() && r->path.front() == '/');
    require(r->path.find_first_of("?#") == std::string::npos);
    require(!r->method.empty() && r->method.size() <= 16);
  }
  return 0;
}
