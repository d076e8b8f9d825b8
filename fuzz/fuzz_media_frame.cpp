// The media socket is outside input: frame reading must never crash, allocate past the frame limit or read
// past what it was given, and routing must take any frame in either mode.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "media_frame.h"
#include "media_route.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}

struct MemReader {
  const uint8_t* p;
  size_t left;
  bool readExact(void* dst, size_t n) {
    if (n > left) return false;
    std::memcpy(dst, p, n);
    p += n;
    left -= n;
    return true;
  }
  std::string error() const { return "unexpected EOF"; }
};

struct CountingSink : sidecar::MediaSink {
  size_t bytes = 0;
  void video(std::span<const uint8_t> au, uint64_t, bool) override { bytes += au.size(); }
  void pcm(std::span<const uint8_t> s) override { bytes += s.size(); }
  void aac(std::span<const uint8_t> s) override { bytes += s.size(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemReader r{data, size};
  CountingSink sink;
  std::string err;
  size_t consumed = 0;
  while (auto f = media_frame::readFrame(r, err)) {
    require(f->payload.size() <= media_frame::maxPayload);
    consumed += media_frame::kHeaderBytes + f->payload.size();
    sidecar::routeFrame(*f, (f->ptsUS & 1) != 0, sink);
    sidecar::holdsIdrSlice(f->payload);
  }
  require(consumed <= size && !err.empty());
  return 0;
}
