// The sound socket's reader of what a browser sends: the close is found however the bytes are cut and
// whatever the mask, everything else is passed over, and a frame too long or malformed ends the socket
// after its head, without waiting for (or holding) its payload.
#include "cast/browser/browser_ws_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Outcome = BrowserWsReader::Outcome;

// One client frame: masked unless told otherwise; `lengthOnly` writes the head of a payload never sent.
Bytes frame(uint8_t first, const Bytes& payload, bool masked = true, uint64_t lengthOnly = 0,
            Bytes mask = {0x9a, 0x01, 0xff, 0x5c}) {
  // A nonzero `lengthOnly` replaces the payload's size in the head, which lets a case announce a
  // megabyte with no payload behind it.
  const uint64_t n = lengthOnly ? lengthOnly : payload.size();
  Bytes f{first};
  const uint8_t m = masked ? 0x80 : 0;
  // The shortest form that fits is used, as in a real client: 125 stays in one byte, and 300
  // becomes 126, 0x01, 0x2c.
  if (n < 126) {
    f.push_back(m | uint8_t(n));
  } else if (n <= 0xFFFF) {
    f.push_back(m | 126);
    f.push_back(uint8_t(n >> 8));
    f.push_back(uint8_t(n));
  } else {
    f.push_back(m | 127);
    for (int s = 56; s >= 0; s -= 8) f.push_back(uint8_t(n >> s));
  }
  if (masked) f.insert(f.end(), mask.begin(), mask.end());
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ (masked ? mask[i % 4] : 0));
  return f;
}
// Joins frames into one run of bytes, as a socket may deliver several at once.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes withoutLast(Bytes b) {
  b.pop_back();
  return b;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A close payload is the code in two bytes, high byte first, then the reason: 1000 gives 0x03,
// 0xE8.
Bytes code(uint16_t c, const std::string& reason = "") { return Bytes{uint8_t(c >> 8), uint8_t(c)} + text(reason); }

// These include the final bit 0x80. Cases that write 0x01, 0x02 or 0x09 leave it out and so start
// a fragmented message, which a control frame such as a ping may not do.
constexpr uint8_t kBin = 0x82, kText = 0x81, kClose = 0x88, kPing = 0x89, kPong = 0x8A;

struct Case {
  const char* name;
  Bytes bytes;
  Outcome outcome;
  // Empty for a close that carried no code, and also for each outcome other than closed.
  std::optional<uint16_t> closeCode;
};

// The limits are tested from both sides: 4096 bytes pass and 4097 fail. A ping may stand between
// the fragments of a message, but a new data frame may not, and a continuation needs a message
// already begun. A close payload is either empty or at least two bytes long, since one byte cannot
// hold a code.
std::vector<Case> cases() {
  return {
      {"close with a code and a reason", frame(kClose, code(1000, "muted")), Outcome::closed, 1000},
      {"close without a code", frame(kClose, {}), Outcome::closed, std::nullopt},
      {"a mask of zeros", frame(kClose, code(1001), true, 0, {0, 0, 0, 0}), Outcome::closed, 1001},
      {"ping and pong passed over", frame(kPing, text("p")) + frame(kPong, {}) + frame(kClose, code(1000)),
       Outcome::closed, 1000},
      {"data of the largest size passed over", frame(kText, Bytes(4096, 'x')) + frame(kClose, code(1000)),
       Outcome::closed, 1000},
      {"a 16-bit length", frame(kBin, Bytes(300, 7)) + frame(kClose, code(4000)), Outcome::closed, 4000},
      {"fragments with a ping between",
       frame(0x02, Bytes(10, 1)) + frame(kPing, {}) + frame(0x80, Bytes(5, 2)) + frame(kClose, {}), Outcome::closed,
       std::nullopt},
      {"a close not yet complete", withoutLast(frame(kClose, code(1000))), Outcome::open, std::nullopt},
      {"nothing after a data frame", frame(kBin, Bytes(20, 3)), Outcome::open, std::nullopt},
      {"bytes after the close are ignored", frame(kClose, code(1000)) + Bytes{0xff, 0xff}, Outcome::closed, 1000},
      {"one byte over the limit", frame(kBin, Bytes(4097, 'x')), Outcome::failed, std::nullopt},
      {"a 1 MiB head alone", frame(kBin, {}, true, 1 << 20), Outcome::failed, std::nullopt},
      {"a 64-bit length with its high bit set", frame(kBin, {}, true, 0x8000000000000000ull), Outcome::failed,
       std::nullopt},
      {"unmasked", frame(kClose, code(1000), false), Outcome::failed, std::nullopt},
      {"a reserved bit", frame(0xC2, Bytes(3, 0)), Outcome::failed, std::nullopt},
      {"an unknown opcode", frame(0x83, {}), Outcome::failed, std::nullopt},
      {"a fragmented control frame", frame(0x09, {}), Outcome::failed, std::nullopt},
      {"a long control frame", frame(kPing, Bytes(126, 0)), Outcome::failed, std::nullopt},
      {"a close of one byte", frame(kClose, Bytes{3}), Outcome::failed, std::nullopt},
      {"a continuation with no message", frame(0x80, Bytes(2, 0)), Outcome::failed, std::nullopt},
      {"a new message inside a fragmented one", frame(0x01, Bytes(2, 0)) + frame(kBin, {}), Outcome::failed,
       std::nullopt},
  };
}

// Reads the stored state, not what feed returned, so it also holds after input that was fed in
// pieces.
void expectCase(const Case& c, BrowserWsReader& r, const std::string& how) {
  EXPECT_EQ(r.outcome(), c.outcome) << c.name << " " << how;
  EXPECT_EQ(r.closeCode(), c.closeCode) << c.name << " " << how;
}

TEST(BrowserWsReader, SameOutcomeWholeByteByByteAndCutAnywhere) {
  for (const Case& c : cases()) {
    BrowserWsReader whole;
    EXPECT_EQ(whole.feed(c.bytes), c.outcome) << c.name;
    expectCase(c, whole, "whole");

    BrowserWsReader bytewise;
    // Feeding goes on after the reader has closed or failed, so this also checks that later bytes
    // cannot change a final outcome.
    for (uint8_t b : c.bytes) bytewise.feed(std::span(&b, 1));
    expectCase(c, bytewise, "byte by byte");

    // Up to 64 bytes, every cut is tried, including those inside the length and the mask. Longer
    // inputs are cut at 1, 98, 195 and so on, which keeps the 4 KiB cases to some forty readers
    // each.
    for (size_t cut = 1; cut<c.bytes.size(); cut += c.bytes.size()> 64 ? 97 : 1) {
      BrowserWsReader two;
      two.feed(std::span(c.bytes).first(cut));
      two.feed(std::span(c.bytes).subspan(cut));
      expectCase(c, two, "cut at " + std::to_string(cut));
    }
  }
}

TEST(BrowserWsReader, TooLongIsRefusedFromItsHeadAlone) {
  // Only the 14 bytes of the head have arrived: the reader does not wait for the megabyte behind it.
  const Bytes head = frame(kBin, {}, true, 1 << 20);
  // Two bytes, eight of length and four of mask.
  ASSERT_EQ(head.size(), 14u);
  BrowserWsReader r;
  // The length is complete after ten bytes, yet the verdict comes only with the last byte of the
  // mask.
  EXPECT_EQ(r.feed(std::span(head).first(13)), Outcome::open);
  EXPECT_EQ(r.feed(std::span(head).subspan(13)), Outcome::failed);
}

// The answer goes from server to browser, so it is unmasked: the second byte is the bare length 0
// or 2. 4001 is 0x0FA1, high byte first.
TEST(BrowserWsReader, CloseAnswerEchoesTheCode) {
  EXPECT_EQ(BrowserWsReader::closeFrame(std::nullopt), (Bytes{0x88, 0x00}));
  EXPECT_EQ(BrowserWsReader::closeFrame(1000), (Bytes{0x88, 0x02, 0x03, 0xE8}));
  EXPECT_EQ(BrowserWsReader::closeFrame(4001), (Bytes{0x88, 0x02, 0x0F, 0xA1}));
}

}  // namespace
