#include "kelm/hooks/jsonedit.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kelm::hooks {
namespace {

std::string roundTrip(std::string_view in) {
  auto d = parseDoc(in);
  EXPECT_TRUE(d) << in;
  if (!d) return {};
  return writeDoc(*d, detectIndent(in), !in.empty() && in.back() == '\n');
}

TEST(JsonEdit, WritesTheOneLayoutKeepingOrderAndNumberTexts) {
  EXPECT_EQ(roundTrip(R"({"b": 1, "a": {"x": []}, "c": "<&>"})"),
            "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": []\n  },\n  \"c\": \"<&>\"\n}");
  EXPECT_EQ(roundTrip("{\n\t\"a\": {\n\t\t\"b\": 1.0\n\t}\n}\n"), "{\n\t\"a\": {\n\t\t\"b\": 1.0\n\t}\n}\n");
  EXPECT_EQ(roundTrip("{\n    \"a\": [1E+2, -0, 1234567890123456789012345]\n}"),
            "{\n    \"a\": [\n        1E+2,\n        -0,\n        1234567890123456789012345\n    ]\n}");
  EXPECT_EQ(roundTrip("{ \"o\": {  }, \"l\": [ ] }"), "{\n  \"o\": {},\n  \"l\": []\n}");
  EXPECT_EQ(roundTrip("{\"s\": \"a\\nb\", \"\\u00e9\": \"\\u2028\"}"), "{\n  \"s\": \"a\\nb\",\n  \"é\": \"\\u2028\"\n}");
  EXPECT_EQ(roundTrip("{\"a\": 1}\n\n\n"), "{\n  \"a\": 1\n}\n");
}

TEST(JsonEdit, DoubledKeysStayTwoMembers) {
  auto d = parseDoc(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count("a"), 2);
  EXPECT_EQ(d->get("a")->text, "1");
  Value s = *d;
  s.set("a", Value::number("3"));
  EXPECT_EQ(writeDoc(s, "  ", false), "{\n  \"a\": 3,\n  \"a\": 2\n}");
  d->del("a");
  EXPECT_EQ(writeDoc(*d, "  ", false), "{\n  \"a\": 2\n}");
}

TEST(JsonEdit, RefusesWhatIsNotOneStrictObject) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"[1]", "not a JSON object"},
      {"{}{}", "trailing data after the JSON document"},
      {"{}}", "trailing data after the JSON document"},
      {"\xEF\xBB\xBF{}", ""},
      {"{\"a\": 1, // c\n}", ""},
      {"{\"a\": 1,}", ""},
      {"{\"a\": \"\xFF\"}", "invalid UTF-8"},
      {"{\"a\": 01}", ""},
      {"{\"a\": 1", "unexpected end"},
  };
  for (const auto& c : cases) {
    auto d = parseDoc(c.in);
    ASSERT_FALSE(d) << c.in;
    if (!c.err.empty()) {
      EXPECT_NE(d.error().message().find(c.err), std::string::npos) << d.error().message();
    }
  }
}

TEST(JsonEdit, BoundsNesting) {
  std::string deep = "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}";
  auto d = parseDoc(deep);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("nesting"), std::string::npos);
  std::string ok = "{\"a\": " + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(parseDoc(ok));
}

TEST(JsonEdit, ParseAnyReadsStoredValues) {
  auto s = parseAny(" \"x\" ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "x");
  auto n = parseAny("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, Value::Null);
  auto l = parseAny(R"([{"b": 1, "a": 2}])");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->items.size(), 1u);
  EXPECT_EQ(l->items[0].members[0].key, "b");
  EXPECT_FALSE(parseAny(""));
}

// Random edits of random documents: every byte outside the edited value
// survives. A document in the writer's layout is rendered, one member's value
// is replaced, and the rendering must equal the old text with only that
// value's span changed.
Value randomValue(std::mt19937& rng, int depth) {
  int k = int(rng() % (depth > 3 ? 4 : 6));
  switch (k) {
    case 0: return Value::null();
    case 1: return Value::boolean(rng() % 2);
    case 2: {
      static const char* nums[] = {"0", "-0", "1.50", "1e3", "1E+2", "12345678901234567890123", "-3.25e-7"};
      return Value::number(nums[rng() % 7]);
    }
    case 3: {
      static const char* strs[] = {"", "a\"b", "tab\there", "é<&>", "\\", "line\nbreak", "\x01"};
      return Value::string(strs[rng() % 7]);
    }
    case 4: {
      Value o = Value::object();
      int n = int(rng() % 4);
      for (int i = 0; i < n; ++i) o.members.push_back({"k" + std::to_string(rng() % 5), randomValue(rng, depth + 1)});
      return o;
    }
    default: {
      Value l = Value::list();
      int n = int(rng() % 4);
      for (int i = 0; i < n; ++i) l.items.push_back(randomValue(rng, depth + 1));
      return l;
    }
  }
}

TEST(JsonEdit, RandomEditsKeepEveryOtherByte) {
  std::mt19937 rng(20261216);
  const char* units[] = {"  ", "    ", "\t"};
  for (int round = 0; round < 2000; ++round) {
    Value doc = Value::object();
    int n = 1 + int(rng() % 6);
    for (int i = 0; i < n; ++i) doc.members.push_back({"m" + std::to_string(i), randomValue(rng, 1)});
    std::string unit = units[rng() % 3];
    bool nl = rng() % 2;
    std::string before = writeDoc(doc, unit, nl);
    auto parsed = parseDoc(before);
    ASSERT_TRUE(parsed) << before;
    ASSERT_EQ(detectIndent(before), unit);
    // Unchanged: byte for byte.
    ASSERT_EQ(writeDoc(*parsed, unit, nl), before);
    // One member's value replaced.
    std::size_t at = rng() % parsed->members.size();
    Value repl = randomValue(rng, 1);
    parsed->members[at].val = repl;
    std::string after = writeDoc(*parsed, unit, nl);
    std::string oldVal, newVal;
    writeValue(oldVal, doc.members[at].val, unit, 1);
    writeValue(newVal, repl, unit, 1);
    std::string key;
    writeString(key, parsed->members[at].key);
    std::string marker = "\n" + unit + key + ": ";
    std::size_t pos = before.find(marker);
    ASSERT_NE(pos, std::string::npos);
    pos += marker.size();
    ASSERT_EQ(before.substr(pos, oldVal.size()), oldVal);
    std::string expect = before.substr(0, pos) + newVal + before.substr(pos + oldVal.size());
    ASSERT_EQ(after, expect) << before;
    // A member appended: the old text up to the closing brace survives.
    parsed->members[at].val = doc.members[at].val;
    parsed->set("zz-added", Value::string("v"));
    std::string added = writeDoc(*parsed, unit, nl);
    std::size_t close = before.rfind('}');
    ASSERT_EQ(added.substr(0, close - 1), before.substr(0, close - 1));
  }
}

TEST(JsonEdit, RandomBytesNeverCrashTheReader) {
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":, \n\t0123456789.eE+-truefalsn\\u\xC3\xA9\xFF";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    int len = int(rng() % 40);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    auto d = parseDoc(s);
    if (d) {
      // Whatever it accepts it can write and read back to the same model.
      std::string w = writeDoc(*d, "  ", true);
      auto again = parseDoc(w);
      ASSERT_TRUE(again) << w;
      ASSERT_EQ(writeDoc(*again, "  ", true), w);
    }
  }
}

}  // namespace
}  // namespace kelm::hooks
