/*
 * Runs the parser over valid and malformed texts, comparing nanoseconds since the epoch or the
 * lack of a result. One more time is parsed and formatted again with rfc3339(), which must give
 * the same text.
 */
#include "kelm/base/rfc3339.hpp"

#include <gtest/gtest.h>

#include "kelm/base/format.hpp"

namespace kelm {
namespace {

TEST(Rfc3339, ParsesDatesTimesFractionsAndZones) {
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000000000000},
      {"2023-11-14t22:13:20.5z", 1700000000500000000},
      {"2023-11-14T22:13:20.123456789123Z", 1700000000123456789},
      {"2023-11-15T00:13:20+02:00", 1700000000000000000},
      {"2023-11-14T21:43:20.1-00:30", 1700000000100000000},
      {"1969-12-31T23:59:59.5Z", -500000000},
      {"2024-02-29T00:00:00Z", 1709164800000000000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-04-31T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:60Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20+0200", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.text);
    // A mismatch ends the test here, before an empty c.nanos could be dereferenced below.
    ASSERT_EQ(got.has_value(), c.nanos.has_value()) << c.text;
    if (got) {
      // Twelve fraction digits must equal their first nine, and half a second before the epoch is
      // -500000000.
      EXPECT_EQ(std::chrono::nanoseconds(got->time_since_epoch()).count(), *c.nanos) << c.text;
    }
  }
  auto t = parse_rfc3339("2026-12-15T19:20:47Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(rfc3339(*t), "2026-12-15T19:20:47Z");
}

}  // namespace
}  // namespace kelm
