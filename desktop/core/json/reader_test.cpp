// The pull reader and the JSON value tree: syntax, strings, numbers, depth,
// positions and the "found" wording, with nlohmann/json as the oracle for
// what well-formed JSON means.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <charconv>

#include "desktop/core/json/reader.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/json/value.hpp"

namespace {

using namespace varlith::core::json;

// Gives the error text for a rejected body and "ok: " plus the reprinted JSON for an accepted one.
// A body that is accepted by mistake then shows its value in the failed comparison, and error() is
// never called on a result that holds a value.
std::string errorOf(std::string_view body) {
  auto r = parse<Value>(body);
  if (r) return "ok: " + to_json(*r);
  return r.error().text();
}

TEST(JsonValue, AgreesWithTheOracleOnWellFormedJson) {
  const char* bodies[] = {
      "null", "true", "false", "0", "-1", "18446744073709551615", "-9223372036854775808", "1.5", "-2.5e-3",
      "1E+2", R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u4e2d\ud83d\ude00")", "\"\xc3\xa9\xe4\xb8\xad\"",
      "[]", "{}", R"([1,[2,[3,{"a":[]}]]])", R"({"b":1,"a":{"c":[true,null,"x"]}})", " \t\r\n[ 1 , 2 ]\n",
  };
  for (auto* b : bodies) {
    auto ours = parse<Value>(b);
    // Stops the test on a rejected body, because the lines below dereference the result. The
    // streamed error text is evaluated only when the assertion fails, so error() is not touched on
    // success.
    ASSERT_TRUE(ours) << b << ": " << ours.error().text();
    // ordered_json compares members in order, so an object printed back with its keys moved would
    // fail here. Reparsing our output rather than comparing text leaves the spelling of numbers
    // and escapes free, such as 1E+2 against 100.0.
    auto oracle = nlohmann::ordered_json::parse(b);
    EXPECT_EQ(nlohmann::ordered_json::parse(to_json(*ours)), oracle) << b;
  }
}

TEST(JsonValue, NumbersKeepTheirKind) {
  // The index is the place of the alternative in the variant v, so reordering those alternatives
  // breaks the numbers below. The result is dereferenced unchecked, so pass well-formed bodies
  // only.
  auto kind = [](std::string_view b) { return parse<Value>(b)->v.index(); };
  EXPECT_EQ(kind("5"), 2u);                     // non-negative integer
  EXPECT_EQ(kind("-5"), 3u);                    // negative integer
  EXPECT_EQ(kind("5.0"), 4u);                   // floating
  // An integer zero has no sign to keep, while a double does.
  EXPECT_EQ(kind("-0"), 4u);                    // "-0" is floating
  // This is 2^64, one more than a 64-bit unsigned integer holds, so it falls over to a double
  // instead of failing.
  EXPECT_EQ(kind("18446744073709551616"), 4u);  // beyond 64 bits
  EXPECT_EQ(kind("-9223372036854775809"), 4u);
  EXPECT_EQ(std::get<double>(parse<Value>("18446744073709551616")->v), 1.8446744073709552e19);
  // Underflow quietly gives zero, whereas overflow such as 1e400 is an error in the table of the
  // next test.
  EXPECT_EQ(std::get<double>(parse<Value>("1e-400")->v), 0.0);
  // The magnitude 2^63 is one more than INT64_MAX, so it does not fit a signed integer before the
  // sign is applied.
  EXPECT_EQ(std::get<std::int64_t>(parse<Value>("-9223372036854775808")->v), INT64_MIN);
}

TEST(JsonValue, ErrorsAndTheirPositions) {
  struct Case {
    // The body is a std::string rather than a C string because one case holds a NUL byte, which
    // has to reach the parser as trailing data.
    std::string body, err;
  };
  // Columns count bytes from 1 after the last newline. An error about a byte names that byte: in
  // "1.x" the x is column 3. At the end of input the column is the number of bytes read, so "[1,2"
  // gives 4. Bad UTF-8 is reported after the closing quote: a quote, \xff and a quote give column
  // 3, not 2.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBFnull", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83d\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {std::string("[]\0", 3), "trailing characters at line 1 column 3"},
      {"1\v", "trailing characters at line 1 column 2"},  // a vertical tab is no whitespace
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
  };
  for (auto& c : cases) EXPECT_EQ(errorOf(c.body), c.err) << c.body;
  // Whitespace after the value, newlines included, is not trailing data, and it is gone from the
  // reprinted form.
  EXPECT_EQ(errorOf("[1]\n \t\r\n"), "ok: [1]");
}

// Strings are scanned many bytes at a time: whatever stands at any place of
// a word (the end, an escape, a control, a byte of a longer character next
// to one of those) is met where it stands, and a string of thousands of
// escapes decodes whole, read into a record's text or into a value.
TEST(JsonReader, StringsStopAtWhatStandsAtAnyPlace) {
  auto as_text = [](const std::string& body) {
    auto r = parse<std::string>(body);
    return r ? "ok: " + *r : r.error().text();
  };
  // string() is dereferenced without a check, which holds because each body used here is a string
  // whenever it is accepted.
  auto as_value = [](const std::string& body) {
    auto r = parse<Value>(body);
    return r ? "ok: " + *r->string() : r.error().text();
  };
  // The lengths put the end of input right after the special byte, one byte on, just below and
  // exactly eight bytes on, and far behind it. Together with k from 0 to 39 this moves both the
  // special byte and the end across eight-byte boundaries.
  const std::string tails[] = {"", "z", std::string(7, 'z'), std::string(8, 'z'), std::string(40, 'z')};
  for (std::size_t k = 0; k < 40; ++k) {
    const std::string head = std::string(k, 'a');
    for (const auto& tail : tails) {
      struct Case {
        std::string body, want;
      };
      // Column of the first byte after head: the opening quote is column 1 and head fills the next
      // k. With k = 3 the byte after "aaa is column 5.
      const std::string col = std::to_string(k + 2);
      const Case cases[] = {
          {"\"" + head + "\"", "ok: " + head},
          {"\"" + head + "\\n" + tail + "\"", "ok: " + head + "\n" + tail},
          {"\"" + head + "\\\"" + tail + "\"", "ok: " + head + "\"" + tail},
          {"\"" + head + "\\\\" + tail + "\"", "ok: " + head + "\\" + tail},
          {"\"" + head + "\\u00e9" + tail + "\"", "ok: " + head + "\xc3\xa9" + tail},
          {"\"" + head + "\xc3\xa9\"", "ok: " + head + "\xc3\xa9"},
          {"\"" + head + "\xe4\xb8\xad\\t" + tail + "\"", "ok: " + head + "\xe4\xb8\xad\t" + tail},
          {"\"" + head + "\x01" + tail + "\"",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col},
          {"\"" + head + "\x1f" + tail + "\"",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col},
          {"\"" + head + "\n" + tail + "\"",
           "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
          {"\"" + head + tail, "EOF while parsing a string at line 1 column " + std::to_string(1 + k + tail.size())},
          {"\"" + head + "\\", "EOF while parsing a string at line 1 column " + col},
          {"\"" + head + "\\q" + tail + "\"", "invalid escape at line 1 column " + std::to_string(k + 3)},
          {"\"" + head + "\xff" + tail + "\"", "invalid unicode code point at line 1 column " +
                                                    std::to_string(k + tail.size() + 3)},
      };
      for (auto& c : cases) {
        EXPECT_EQ(as_text(c.body), c.want) << c.body;
        EXPECT_EQ(as_value(c.body), c.want) << c.body;
      }
    }
  }
  // A control after an escape, where the scan starts again.
  EXPECT_EQ(as_text("\"ab\\ncd\x02\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8");

  std::string text, body = "\"";
  for (int i = 0; i < 20000; ++i) {
    // Each line mixes what needs an escape (quotes, tab, newline) with plain runs, a two-byte
    // character and one beyond 16 bits, which is escaped as a surrogate pair.
    std::string line = fmt::format("+  total += weigh(items[{}], \"<&>\");\t\u00e9\U0001F600\n", i);
    text += line;
    // The third argument makes dump escape everything outside ASCII. Dropping the opening quote
    // here and the closing one below lets the pieces join into a single string; a quote left in
    // would end it after the first line.
    body += nlohmann::json(line).dump(-1, ' ', true).substr(1, std::string::npos);
    body.pop_back();
  }
  body += "\"";
  EXPECT_EQ(as_text(body), "ok: " + text);
  EXPECT_EQ(as_value(body), "ok: " + text);
  // Checks the joined body itself, so a mistake in building it can be told from a mistake in our
  // decoding.
  auto oracle = nlohmann::json::parse(body).get<std::string>();
  EXPECT_EQ(oracle, text);
}

// A text of escapes, room made for it as written, keeps about what it holds.
TEST(JsonReader, ATextOfEscapesKeepsNoRoomForWhatItWasWritten) {
  std::string body = "\"";
  for (int i = 0; i < 4000; ++i) body += "\\u0041";
  body += "\"";
  auto r = parse<std::string>(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string(4000, 'A'));
  // The body is written in 24000 bytes but decodes to 4000. The bound is 8256, which allows for
  // ordinary doubling of a buffer but not for one still sized to the escaped text.
  EXPECT_LE(r->capacity(), 2 * r->size() + 256);
}

TEST(JsonValue, NestingBudget) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse<Value>(nested(127)));
  // The column is that of the 128th bracket, the first one the budget does not cover.
  EXPECT_EQ(errorOf(nested(128)), "recursion limit exceeded at line 1 column 128");
  // A fresh budget per body.
  EXPECT_TRUE(parse<Value>(nested(127)));
  // The second brace stands where a key must, so the syntax error comes at column 2, long before
  // depth matters.
  EXPECT_EQ(errorOf(std::string(127, '{')), "key must be a string at line 1 column 2");
}

TEST(JsonValue, RepeatedKeysKeepTheirFirstPlaceAndTheLastValue) {
  auto v = parse<Value>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  // "b" stays in front, where it was first seen, but carries 3 from its second appearance.
  EXPECT_EQ(to_json(*v), R"({"b":3,"a":2})");

  // Many keys, every one repeated: one pass, first places, last values.
  std::string body = "{";
  // Large enough to expose a linear search per key: that would take about 2.5 billion comparisons
  // over the two rounds.
  const int n = 50000;
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < n; ++k) body += fmt::format("\"k{}\":{},", k, k + round * n);
  // Turns the comma after the last member into the closing brace, since a trailing comma is an
  // error.
  body.back() = '}';
  auto big = parse<Value>(body);
  ASSERT_TRUE(big) << big.error().text();
  ASSERT_EQ(big->object()->size(), std::size_t(n));
  EXPECT_EQ((*big->object())[7].first, "k7");
  // The first round stored 7 under k7 and the second 7 + 50000, so 50007 shows that the later
  // value won while the entry kept index 7.
  EXPECT_EQ(std::get<std::uint64_t>((*big->object())[7].second.v), std::uint64_t(n + 7));
  EXPECT_EQ(std::get<std::uint64_t>(big->find("k49999")->v), std::uint64_t(2 * n - 1));
}

TEST(JsonReader, FoundWording) {
  struct Case {
    std::string body, found;
  };
  // Numbers are worded from their value, not from their spelling: 5e0 is floating because of its
  // exponent and reads 5.0, and 1e-7 is written out in full.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"5.0", "floating point `5.0`"},
      {"5e0", "floating point `5.0`"},
      {"-0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e-7", "floating point `0.0000001`"},
      {"123456789.125", "floating point `123456789.125`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {R"("a\"b\\c\nd\te")", R"(string "a\"b\\c\nd\te")"},
      {R"("\u0001")", R"(string "\u{1}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (auto& c : cases) {
    Reader r(c.body);
    r.peek_ws();
    // Compares the bare message, so the reader's position plays no part here.
    EXPECT_EQ(r.peek_invalid_type("u16").message, "invalid type: " + c.found + ", expected u16") << c.body;
  }
}

TEST(JsonReader, SkipsAnyDepthWithoutRecursion) {
  // A million levels is far beyond the 127 that decoding allows, and recursing once per level
  // would risk exhausting the stack. The string needs a name because the reader only keeps a view
  // of it.
  std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  Reader r(deep);
  ASSERT_TRUE(r.skip_value());
  EXPECT_TRUE(r.at_end());

  struct Case {
    std::string body, err;
  };
  // The wording depends on the container still open: after the inner [] closes, the end of input
  // is a missing list end in one case and a missing object end in the other. In the first case the
  // ] at column 18 stands where the last l of null is due, so it is a wrong letter and not an
  // early end.
  const Case bad[] = {
      {"[1,{\"a\":[true,nul]}]", "expected ident at line 1 column 18"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[]", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":[]", "EOF while parsing an object at line 1 column 7"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"[\"\\x\"]", "invalid escape at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"{3:1}", "key must be a string at line 1 column 2"},
  };
  for (auto& c : bad) {
    Reader b(c.body);
    auto st = b.skip_value();
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().text(), c.err) << c.body;
  }
  // Skipped values are not decoded: out-of-range numbers and lone escapes pass.
  Reader lax(R"([1e400,"\ud800"])");
  // Decoding either element into a Value would fail, the number as out of range and the string for
  // its unpaired surrogate.
  EXPECT_TRUE(lax.skip_value());
}

TEST(JsonReader, FloatDisplayIsShortestRoundTrip) {
  // Includes the smallest subnormal and the largest finite double, where writing all the digits
  // without an exponent gives the longest texts.
  for (double d : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123.456, 2.5e-8, 1e100}) {
    std::string s = float_display(d);
    EXPECT_EQ(s.find('e'), std::string::npos) << s;
    double back = 0;
    // back starts at 0, which none of the inputs equals, so a text that does not parse fails the
    // comparison too.
    std::from_chars(s.data(), s.data() + s.size(), back);
    EXPECT_EQ(back, d) << s;
  }
  EXPECT_EQ(float_display(5), "5.0");
  EXPECT_EQ(float_display(-2.5), "-2.5");
}

TEST(JsonRecordReaders, PrimitiveRules) {
  struct Case {
    std::string body, err;  // err empty: decodes
  };
  // Returns an empty string on success, which is what an empty err in the table matches.
  auto u16 = [](std::string_view b) {
    auto r = parse<std::uint16_t>(b);
    return r ? std::string() : r.error().text();
  };
  // An integer outside the range is an invalid value, while any other kind is an invalid type,
  // even 5.0. 2^64 is already a double when it gets here, so it counts as a wrong type, and its
  // text is the shortest round-trip digits padded with zeros rather than the digits of the input.
  // Scalars are consumed first, so the column is that of their last byte.
  const Case cases[] = {
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"5.0", "invalid type: floating point `5.0`, expected u16 at line 1 column 3"},
      {"5e0", "invalid type: floating point `5.0`, expected u16 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u16 at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 20"},
      {"\"5\"", "invalid type: string \"5\", expected u16 at line 1 column 3"},
      {"null", "invalid type: null, expected u16 at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
  };
  for (auto& c : cases) EXPECT_EQ(u16(c.body), c.err) << c.body;

  EXPECT_EQ(*parse<double>("18446744073709551616"), 1.8446744073709552e19);
  // 1e300 fits a double, so reading it succeeds and only the narrowing to float gives infinity.
  // 1e400 exceeds the double itself and is an error.
  EXPECT_TRUE(std::isinf(*parse<float>("1e300")));
  EXPECT_EQ(parse<double>("1e400").error().text(), "number out of range at line 1 column 5");
  EXPECT_EQ(parse<double>("true").error().text(), "invalid type: boolean `true`, expected f64 at line 1 column 4");
  EXPECT_EQ(parse<bool>("1").error().text(), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(parse<std::string>("5").error().text(), "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(parse<std::vector<int64_t>>("null").error().text(),
            "invalid type: null, expected a sequence at line 1 column 4");
  // The leading n commits the optional to reading null, so the error is about the literal at its
  // second letter and not about a missing string.
  EXPECT_EQ(parse<std::optional<std::string>>("nil").error().text(), "expected ident at line 1 column 2");
  // The arrow goes through the parse result to the optional: the parse succeeded and the optional
  // is empty.
  EXPECT_FALSE(parse<std::optional<std::string>>("null")->has_value());

  using Map = std::unordered_map<std::string, std::string>;
  auto m = parse<Map>(R"({"a":"1","a":"2","b":"3"})");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["a"], "2");
  // Column 0 because a container of the wrong kind is named without being consumed, so nothing has
  // been read yet. The null above was consumed and gives column 4.
  EXPECT_EQ(parse<Map>("[]").error().text(), "invalid type: sequence, expected a map at line 1 column 0");
  // The pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
  // UTF-8. Encoding each half by itself would give six bytes of invalid UTF-8.
  EXPECT_EQ(parse<std::string>(R"("\ud83d\ude00")").value(), "\xF0\x9F\x98\x80");
}

}  // namespace
