/*
 * Checks the chat records from JSON writing down to line parsing, mostly with tables of inputs and
 * expected values. Json keeps keys in insertion order, so comparing dumped strings also checks key
 * order. Each test builds its own records, but InputBudget and TurnReporter carry state from call
 * to call, so the order of calls within a test matters. ASSERT guards the steps that would index
 * or dereference a missing result, while EXPECT lets a table run on to its next case.
 */
#include "kelm/chat/records.hpp"

#include <gtest/gtest.h>

namespace kelm::chat {
namespace {

const std::string kEll = "\xE2\x80\xA6";
const std::string kTrunc = kEll + " (truncated)";

// Two keys stay even when empty: "agent" is written as "" and "offset" as 0. The other unset
// fields are left out, among them "turn", "ts" and "error".
TEST(ChatRecords, MessageKeysInOrderWithEmptyOnesLeftOut) {
  Message m;
  m.id = "u1";
  m.role = "user";
  Block b;
  b.type = "text";
  b.text = "hi";
  m.blocks.push_back(b);
  EXPECT_EQ(toJson(m).dump(), R"({"id":"u1","role":"user","blocks":[{"type":"text","text":"hi"}],"agent":"","offset":0})");

  m.turn = "t";
  m.ts = 5;
  m.parentId = "p";
  m.subagent = Subagent{"a1", "general", "look"};
  m.error = true;
  m.offset = 9;
  EXPECT_EQ(toJson(m).dump(),
            R"({"id":"u1","role":"user","blocks":[{"type":"text","text":"hi"}],"turn":"t","ts":5,"agent":"",)"
            R"("parentId":"p","subagent":{"id":"a1","type":"general","description":"look"},"error":true,"offset":9})");
}

// Sorting reaches objects inside lists too, as the inner {"q","b"} coming out as {"b","q"} shows.
TEST(ChatRecords, BlockInputIsWrittenWithSortedKeysAndHunkLinesNullWhenNone) {
  Block b;
  b.type = "tool_call";
  b.input = Json::parse(R"({"z":1,"a":{"y":[{"q":1,"b":2}],"c":3}})");
  EXPECT_EQ(toJson(b).dump(), R"({"type":"tool_call","input":{"a":{"c":3,"y":[{"b":2,"q":1}]},"z":1}})");

  Block d;
  d.type = "diff";
  d.path = "/f";
  d.hunks.push_back({1, 0, 1, 2, {}});
  d.hunks.push_back({3, 1, 4, 1, {"-a", "+b"}});
  d.clipped = true;
  d.size = 7;
  EXPECT_EQ(toJson(d).dump(),
            R"({"type":"diff","path":"/f","hunks":[{"oldStart":1,"oldLines":0,"newStart":1,"newLines":2,"lines":null},)"
            R"({"oldStart":3,"oldLines":1,"newStart":4,"newLines":1,"lines":["-a","+b"]}],"clipped":true,"size":7})");

  // A zero time and a zero duration are both left out.
  Turn t{"u1", "completed", 0, 0};
  EXPECT_EQ(toJson(t).dump(), R"({"id":"u1","state":"completed"})");
}

TEST(ChatRecords, ClipTextCountsCharacters) {
  // Two bytes but one character, so four of them clipped to 3 keep six bytes and report size 4.
  // The size is the full character count and stays 0 when nothing was cut. An invalid byte counts
  // as one character; its literal is split in two because the b would otherwise be read as a
  // further hex digit.
  std::string e = "\xC3\xA9";  // é
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
    bool clipped;
    int64_t size;
  } cases[] = {
      {"abcd", 4, "abcd", false, 0},
      {"abcde", 4, "abcd", true, 5},
      {e + e + e, 3, e + e + e, false, 0},
      {e + e + e + e, 3, e + e + e, true, 4},
      {"a\xFF" "b", 2, "a\xFF", true, 3},
      {"", 0, "", false, 0},
  };
  for (const auto& c : cases) {
    auto got = clipText(c.text, c.n);
    EXPECT_EQ(got.text, c.want) << c.text;
    EXPECT_EQ(got.clipped, c.clipped) << c.text;
    EXPECT_EQ(got.size, c.size) << c.text;
  }
}

TEST(ChatRecords, ClipBoundsEachBlockAndLeavesTheOriginal) {
  Message m;
  auto add = [&](std::string type, std::string text, std::string output = {}) {
    Block b;
    b.type = std::move(type);
    b.text = std::move(text);
    b.output = std::move(output);
    m.blocks.push_back(b);
  };
  add("text", std::string(10, 'x'));
  add("reasoning", std::string(8, 'r'));
  add("command", std::string(6, 'c'));
  add("tool_result", "", std::string(6, 'o'));
  add("image", std::string(50, 'i'));
  Block call;
  call.type = "tool_call";
  call.input = Json::parse(R"({"command":"abcdefghij"})");
  m.blocks.push_back(call);

  // Output limit 4, text limit 8: text and reasoning blocks obey the second, commands and tool
  // results the first. The image passes whole, although its 50 characters exceed both.
  Message c = Clip(4, 8, m);
  EXPECT_EQ(c.blocks[0].text, std::string(8, 'x'));
  EXPECT_TRUE(c.blocks[0].clipped);
  EXPECT_EQ(c.blocks[0].size, 10);
  EXPECT_FALSE(c.blocks[1].clipped);  // exactly the limit
  EXPECT_EQ(c.blocks[1].size, 0);
  EXPECT_EQ(c.blocks[2].text, "cccc");
  EXPECT_EQ(c.blocks[2].size, 6);
  EXPECT_EQ(c.blocks[3].output, "oooo");
  EXPECT_TRUE(c.blocks[3].clipped);
  EXPECT_EQ(c.blocks[4].text.size(), 50u);
  EXPECT_TRUE(c.blocks[5].clipped);
  EXPECT_EQ(c.blocks[5].size, 0);
  // The key spends the budget of four characters, so its value is the marker.
  EXPECT_EQ(c.blocks[5].input, (Json{{"comm", kTrunc}}));
  // With nine characters to spend, the key "command" takes seven, which leaves two for the value:
  // "ab" and then the marker.
  Message wide = Clip(9, 8, m);
  EXPECT_EQ(wide.blocks[5].input, (Json{{"command", "ab" + kTrunc}}));
  // The message passed in is untouched.
  EXPECT_EQ(m.blocks[0].text.size(), 10u);
  EXPECT_FALSE(m.blocks[0].clipped);
  EXPECT_EQ(m.blocks[5].input["command"], "abcdefghij");
}

TEST(ChatRecords, SanitizeInputBoundsKeysNestingListsAndValues) {
  // 25 keys: the first 20 in sorted order, then "…": "truncated".
  Json wide = Json::object();
  // Keys go in from "y" down to "a", so finding "a" first shows that the walk sorts them rather
  // than keeping their order.
  for (int i = 24; i >= 0; --i) wide[std::string(1, char('a' + i))] = i;
  InputBudget b{4000, 100, false};
  Json got = sanitizeInput(wide, b);
  EXPECT_TRUE(b.clipped);
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got.begin().key(), "a");
  EXPECT_TRUE(got.contains("t"));
  // contains is used here because operator[] on a Json that is not const would insert the missing
  // key.
  EXPECT_FALSE(got.contains("u"));
  EXPECT_EQ(got[kEll], "truncated");

  // Six levels of objects: five stay, the sixth is the marker.
  Json deep = 1;
  for (int i = 0; i < 6; ++i) deep = Json{{"k", deep}};
  // Each walk needs a new budget: the one before has spent characters and values and left clipped
  // set.
  b = {4000, 100, false};
  got = sanitizeInput(deep, b);
  EXPECT_TRUE(b.clipped);
  EXPECT_EQ(got["k"]["k"]["k"]["k"]["k"], kTrunc);

  // 25 list elements: 20 and the marker.
  Json list = Json::array();
  for (int i = 0; i < 25; ++i) list.push_back(i);
  b = {4000, 100, false};
  got = sanitizeInput(list, b);
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got[20], kTrunc);

  // Keys equal once cut to 128 characters both stay, the later with "~" and its position.
  std::string stem(128, 'k');
  // Both keys have 129 characters and become the same 128 once cut. The second is at position 1,
  // hence "~1", and cutting a key this way does not count as clipping.
  Json twins = {{stem + "a", 1}, {stem + "b", 2}};
  b = {4000, 100, false};
  got = sanitizeInput(twins, b);
  EXPECT_FALSE(b.clipped);
  EXPECT_EQ(got[stem], 1);
  EXPECT_EQ(got[stem + "~1"], 2);

  // The value budget: 100 visits, then markers.
  Json many = Json::array();
  // The outer list costs one visit and each inner list seven, itself and its six numbers. After
  // fourteen of them 1 + 14 * 7 = 99 are spent.
  for (int i = 0; i < 20; ++i) many.push_back(Json::array({1, 2, 3, 4, 5, 6}));
  b = {4000, 100, false};
  got = sanitizeInput(many, b);
  EXPECT_TRUE(b.clipped);
  EXPECT_EQ(got[13][5], 6);      // 99 values spent by here
  EXPECT_EQ(got[14][0], kTrunc);  // the list took the last one
  EXPECT_EQ(got[19], kTrunc);
}

// oneLine gives the first line that is not blank, trimmed. The ellipsis shows that more text
// followed or that the line passed 200 characters; blank lines after it do not count as more.
TEST(ChatRecords, OneLineAndSummarize) {
  struct Case {
    std::string in, want;
  } lines[] = {
      {"  first line  \n\n   \n", "first line"},
      {"first\nsecond", "first" + kEll},
      {std::string(201, 'a'), std::string(200, 'a') + kEll},
      {"   ", ""},
  };
  for (const auto& c : lines) EXPECT_EQ(oneLine(c.in), c.want) << c.in;

  // Known keys are tried by rank, not in the order written: "command" wins over "description", and
  // a blank "path" gives way to "pattern". A list joins its strings and skips the number. A string
  // that itself holds a JSON object is summarized as that object, any other string by its first
  // line.
  struct Sum {
    const char* input;
    std::string want;
  } sums[] = {
      {R"({"path":"  ","pattern":"*.go"})", "*.go"},
      {R"({"description":"d","command":"ls -la\nmore"})", "ls -la" + kEll},
      {R"({"query":["a",1,"b"]})", "a b"},
      {R"({"other":"x"})", ""},
      {R"("not json\nsecond")", "not json" + kEll},
      {R"("{\"file_path\":\"/x\"}")", "/x"},
      {R"(42)", ""},
  };
  for (const auto& c : sums) EXPECT_EQ(summarize(Json::parse(c.input)), c.want) << c.input;
}

// Results are milliseconds: 1700000000 is taken as seconds and multiplied by 1000, while
// 1700000000000 is kept. Digits finer than a millisecond are cut. A time without a zone, with a
// space for the "T", or on a day such as February 30 gives 0.
TEST(ChatRecords, TimestampAndNum) {
  struct Case {
    const char* value;
    int64_t want;
  } times[] = {
      {"1700000000", 1700000000000},
      {"1700000000000", 1700000000000},
      {"1700000000.5", 1700000000500},
      {R"("2023-11-14T22:13:20.123Z")", 1700000000123},
      {R"("2023-11-14T23:13:20.123456+01:00")", 1700000000123},
      {R"("2023-11-14T22:13:20Z")", 1700000000000},
      {R"("2023-11-14 22:13:20Z")", 0},
      {R"("2023-02-30T00:00:00Z")", 0},
      {R"("2023-11-14T22:13:20")", 0},
      {"true", 0},
      {"null", 0},
  };
  for (const auto& c : times) EXPECT_EQ(timestamp(Json::parse(c.value)), c.want) << c.value;

  // Strings must be whole integers, so "4.2" gives 0, whereas the number 4.9 is cut toward zero.
  // Values beyond the range stop at its ends instead of wrapping.
  struct Num {
    const char* value;
    int64_t want;
  } nums[] = {
      {R"("42")", 42},      {R"("-7")", -7},  {R"("+3")", 3},
      {R"("4.2")", 0},      {"4.9", 4},       {"-4.9", -4},
      {R"("")", 0},         {"[]", 0},        {R"("99999999999999999999")", INT64_MAX},
      {R"("-99999999999999999999")", INT64_MIN}, {"18446744073709551615", INT64_MAX},
  };
  for (const auto& c : nums) EXPECT_EQ(num(Json::parse(c.value)), c.want) << c.value;
}

TEST(ChatRecords, TurnReportingRule) {
  TurnReporter r;
  EXPECT_TRUE(r.report({"t", "working", 1, 0}));
  EXPECT_FALSE(r.report({"t", "working", 2, 0}));
  EXPECT_TRUE(r.report({"t", "completed", 3, 0}));
  EXPECT_FALSE(r.report({"t", "completed", 4, 0}));
  auto withDuration = r.report({"t", "completed", 5, 100});
  ASSERT_TRUE(withDuration);
  EXPECT_EQ(withDuration->durationMs, 100);
  // The duration was already reported once, so a changed one, 200 after 100, is no news.
  EXPECT_FALSE(r.report({"t", "completed", 6, 200}));
  EXPECT_FALSE(r.report({"t", "completed", 6, 0}));
  EXPECT_TRUE(r.report({"u", "completed", 7, 0}));
}

TEST(ChatRecords, DecoderKinds) {
  EXPECT_TRUE(newDecoder("claude"));
  EXPECT_TRUE(newDecoder("claude/subagent"));
  EXPECT_TRUE(newDecoder("codex"));
  EXPECT_FALSE(newDecoder("gemini"));
  EXPECT_FALSE(newDecoder(""));
}

// The bad byte becomes U+FFFD, three bytes in UTF-8. Nesting counts only real brackets, so those
// inside a string do no harm.
TEST(ChatRecords, ParseObjectKeepsLinesWithBadBytesAndRefusesDeepNesting) {
  Json j = detail::parseObject("{\"a\":\"x\xFFy\"}");
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["a"], "x\xEF\xBF\xBDy");
  EXPECT_TRUE(detail::parseObject("[1]").is_discarded());
  EXPECT_TRUE(detail::parseObject("not json").is_discarded());
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(detail::parseObject(deep).is_discarded());
  EXPECT_TRUE(detail::parseObject(R"({"a":"[[[[["})").is_object());
}

}  // namespace
}  // namespace kelm::chat
