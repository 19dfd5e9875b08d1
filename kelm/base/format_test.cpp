/*
 * Checks the formatting helpers against tables of inputs and exact expected strings, with the edge
 * cases in the same tables as the ordinary ones. Durations are also printed and parsed again to
 * show that the two directions agree.
 */
#include "kelm/base/format.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Format, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"main", "\"main\""},
      {"a \"b\"\\", "\"a \\\"b\\\"\\\\\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"über", "\"über\""},
      {"\xff", "\"\\xff\""},
      {"\x7f", "\"\\x7f\""},
  };
  // Covers the three outcomes: a short escape, a hexadecimal escape for controls and invalid
  // bytes, and a plain copy for valid text such as "über".
  for (const auto& c : cases) EXPECT_EQ(kelm::quote(c.in), c.want) << c.in;
}

TEST(Format, Duration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},       {1ns, "1ns"},         {1500ns, "1.5µs"},      {250ms, "250ms"},
      {1500ms, "1.5s"},  {60s, "1m0s"},        {90s, "1m30s"},         {3600s, "1h0m0s"},
      {7384s, "2h3m4s"}, {-2s, "-2s"},         {100ms + 1ns, "100.000001ms"},
  };
  // 7384 s is 2 * 3600 + 3 * 60 + 4. The 100 ms and 1 ns case needs all six decimals, zeros
  // included.
  for (const auto& c : cases) EXPECT_EQ(kelm::duration_text(c.d), c.want);
}

TEST(Format, ParsesCommandLineDurations) {
  using namespace std::chrono_literals;
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"90s", 90s},          {"1.5h", 5400s},        {"2h45m", 9900s},     {"0", 0ns},
      {"-3m", -180s},        {"+5s", 5s},            {"250ms", 250ms},     {"3us", 3us},
      {"3\u00b5s", 3us},    {"7ns", 7ns},           {".5s", 500ms},       {"1.s", 1s},
      {"1h2m3.25s", 3723250ms},
      {"", std::nullopt},    {"soon", std::nullopt}, {"3", std::nullopt},  {"3x", std::nullopt},
      {"s", std::nullopt},   {".s", std::nullopt},   {"-", std::nullopt},  {"1m 2s", std::nullopt},
      {"9999999999h", std::nullopt},
  };
  // "1m 2s" fails because a space cannot start a number, and "9999999999h" because it exceeds 64
  // bits of nanoseconds.
  for (const auto& c : cases) EXPECT_EQ(kelm::parse_duration(c.text), c.want) << c.text;
  // What is printed reads back.
  for (auto d : {45s, 180s, 3723s}) EXPECT_EQ(kelm::parse_duration(kelm::duration_text(d)), d);
}

TEST(Format, TimesAndStrings) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797362447));
  EXPECT_EQ(kelm::rfc3339(t), "2026-12-15T19:20:47Z");
  EXPECT_EQ(kelm::unix_millis(t), 1797362447000);
  EXPECT_EQ(kelm::trim("  a b\n"), "a b");
  // Text of nothing but whitespace has no first character to keep and gives an empty view.
  EXPECT_EQ(kelm::trim(" \t "), "");
  EXPECT_EQ(kelm::to_lower("AbC"), "abc");
}

}  // namespace

namespace {

TEST(Format, HexAndQueryEscape) {
  // The length is given because the leading zero byte would otherwise end the literal.
  EXPECT_EQ(kelm::hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  std::string r = kelm::random_hex(16);
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 16 random bytes agree by chance once in 2^128, so equality means the source
  // repeats itself.
  EXPECT_NE(r, kelm::random_hex(16));
  EXPECT_EQ(kelm::query_escape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  // The percent sign is itself escaped, so text that was escaped before is escaped a second time.
  EXPECT_EQ(kelm::path_escape("%7 a/b"), "%257%20a%2Fb");
}

}  // namespace
