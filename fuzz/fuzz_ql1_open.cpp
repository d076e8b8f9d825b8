// A received line on an open session: strict base64, then QL1::open with the receive key, prefix and counter.
// Whatever the bytes, this must fail cleanly or open; whatever opens must seal and open again to the same JSON.
#include <cstdint>
#include <cstdlib>

#include "base/base64.h"
#include "protocol/ql1.h"

namespace {
const QByteArray kKey(32, '\x5a');
constexpr uint64_t kCounter = 3;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArrayView line(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto sealed = base::base64DecodeStrict(line);
  if (sealed) {
    // A decoded text re-encodes to itself: the decoder accepts exactly one spelling of each byte string.
    if (base::base64Encode(*sealed) != line) std::abort();
    const auto opened = QL1::open(*sealed, kKey, QL1::prefixPhoneToHost(), kCounter);
    if (opened) {
      if (opened->size() + 4 + 16 > sealed->size()) std::abort();
      const auto again = QL1::seal(*opened, kKey, QL1::prefixPhoneToHost(), kCounter);
      if (!again) std::abort();
      const auto reopened = QL1::open(*again, kKey, QL1::prefixPhoneToHost(), kCounter);
      if (!reopened || *reopened != *opened) std::abort();
    } else if (opened.error() != QL1::Err::decryptFailed) {
      std::abort();
    }
  }

  // The raw bytes as a message: seal then open must give them back, and only in the right direction.
  const auto record = QL1::seal(line, kKey, QL1::prefixHostToPhone(), kCounter);
  if (!record || record->size() % 64 != 16) std::abort();
  const auto back = QL1::open(*record, kKey, QL1::prefixHostToPhone(), kCounter);
  if (!back || *back != line) std::abort();
  if (QL1::open(*record, kKey, QL1::prefixPhoneToHost(), kCounter)) std::abort();
  return 0;
}
