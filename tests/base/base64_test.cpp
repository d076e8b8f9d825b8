/*
 * Checks that the strict Base64 decoder restores what the encoder wrote and refuses any other
 * spelling.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

using base::base64DecodeStrict;

TEST(Base64Strict, RoundTripsEveryLength) {
  QByteArray data;
  for (int n = 0; n < 70; ++n) {
    auto enc = base::base64Encode(data);
    auto dec = base64DecodeStrict(enc);
    ASSERT_TRUE(dec) << n;
    EXPECT_EQ(*dec, data);
    // Pass n tests n bytes, so lengths 0 to 69 meet each padding case. The values wrap within a
    // byte: n = 7 gives 270, stored as 14.
    data.append(static_cast<char>(n * 37 + 11));
  }
}

// Unused trailing bits must be zero: "Zg==" passes, but "Zh==" has its lowest bit set and fails.
TEST(Base64Strict, RejectsEverythingNotCanonical) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},       {"Zg==", true},      {"Zm8=", true},      {"Zm9v", true},      {"Zg", false},
      {"Zg=", false},   {"Zg===", false},    {"Z===", false},     {"====", false},     {"Zm9v\n", false},
      {" Zm9v", false}, {"Zm 9v", false},    {"Zm9v\r\n", false}, {"Zh==", false},     {"Zm9=", false},
      {"Z=g=", false},  {"Zg==Zg==", false}, {"Zm-_", false},     {"Zm9v====", false}, {"Zm\x80v", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base64DecodeStrict(QByteArray(c.text)).has_value(), c.ok) << c.text;
  // An embedded NUL is not part of the alphabet.
  EXPECT_FALSE(base64DecodeStrict(QByteArray("Zm\0v", 4)));
}
