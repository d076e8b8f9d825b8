/*
 * Runs JSON literals through Qt's parser into base::exactInteger and checks which come back as an
 * int64_t and which as nullopt.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

std::optional<int64_t> integerOf(const char* json) {
  // Malformed text raises no error here: the document is null, its object empty, and exactInteger
  // gets an undefined value.
  const QJsonObject o = QJsonDocument::fromJson(QByteArray("{\"v\":") + json + "}").object();
  return base::exactInteger(o.value("v"));
}

TEST(ExactInteger, ConvertsOnlyWholeValuesInRange) {
  struct Case {
    const char* json;
    std::optional<int64_t> expected;
  };
  // 1e19 is whole but beyond INT64_MAX, about 9.22e18, so it expects nullopt just as 2.5 does.
  const Case cases[] = {
      {"0", 0},
      {"-3", -3},
      {"2.0", 2},
      {"true", 1},
      {"false", 0},
      {"9007199254740993", 9007199254740993},  // past 2^53: kept exact, not rounded through a double
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"2.5", std::nullopt},
      {"1e19", std::nullopt},
      {"-1e19", std::nullopt},
      {"\"4\"", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(integerOf(c.json), c.expected) << c.json;
}

}  // namespace
