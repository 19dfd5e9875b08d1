// The pretty writer of the saved files and the two map writers on it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "desktop/core/json/record.hpp"
#include "desktop/core/state/helpers.hpp"
#include "desktop/core/state/writer.hpp"

namespace {

using namespace varlith::core;
using namespace varlith::core::state;

// Each double is formatted as it is and again after narrowing to float, so the two columns differ
// where the narrower type does. 9999999999999.0 keeps its plain form as a double, but its nearest
// float has 1e13 as shortest text and so moves to the exponent form. 123456789 becomes the float
// 123456792, for which 123456790.0 is already enough digits. Empty text stands for a value that
// has no number to print, as for NaN below.
TEST(Writer, FloatsAreShortestWithTheirOwnFormBoundaries) {
  struct Case {
    double d;
    std::string f64, f32;
  };
  const Case cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {12.0, "12.0", "12.0"},
      {1.45, "1.45", "1.45"},
      {10.5, "10.5", "10.5"},
      {-3, "-3.0", "-3.0"},
      {0.000001, "0.000001", "0.000001"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e13, "1e13", "1e13"},
      {9999999999999.0, "9999999999999.0", "1e13"},
      {123456789.0, "123456789.0", "123456790.0"},
      {2.0 / 3.0, "0.6666666666666666", "0.6666667"},
      {1e300, "1e300", ""},
      {-2.5e20, "-2.5e20", "-2.5e20"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(format_f64(c.d), c.f64) << c.d;
    EXPECT_EQ(format_f32(static_cast<float>(c.d)), c.f32) << c.d;
  }
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "");
  // Each text reads back as the same value.
  for (float f : {0.1f, 1.0f / 3.0f, 16777216.0f, 3.4028235e38f, 1.17549435e-38f, 1e-6f, 9.999999e-7f}) {
    // The samples sit at float's edges: 2^24, the largest finite value, the smallest normal one,
    // and the two sides of 1e-6, where the plain form gives way to the exponent form.
    auto t = format_f32(f);
    EXPECT_EQ(std::stof(t), f) << t;
  }
}

TEST(Writer, PrettyLayoutOneMemberPerLine) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("c");
  w.begin_array();
  w.u64(1);
  w.begin_object();
  // In a key the quote and the control byte are escaped, while the slash and the é go out as they
  // are.
  w.key("d\"/é\x1b");
  w.null();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\\\"/é\\u001b\": null\n    }\n  ]\n}");

  std::string flat;
  JsonWriter c(flat, "");
  c.begin_object();
  c.key("a");
  c.begin_array();
  c.f32(1);
  // JSON has no spelling for infinity, so null takes its place and the array keeps its two
  // elements.
  c.f32(INFINITY);
  c.end_array();
  c.end_object();
  EXPECT_EQ(flat, R"({"a":[1.0,null]})");
}

TEST(Writer, ValueTreesKeepTheirNumberKinds) {
  // Here u is 2^64-1, which neither a signed 64-bit integer nor a double holds exactly, and z must
  // keep its sign. For w only the kind survives, not the spelling: 1e3 comes back as 1000.0.
  auto v = json::parse<json::Value>(R"({"u":18446744073709551615,"i":-2,"f":2.5,"z":-0.0,"w":1e3,"s":["x"],"o":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(compact([&](JsonWriter& w) { w.value(*v); }),
            R"({"u":18446744073709551615,"i":-2,"f":2.5,"z":-0.0,"w":1000.0,"s":["x"],"o":{}})");
}

TEST(Writer, GraphStateAndDrafts) {
  // Nested vectors of pairs here and nested maps below go through the same write_graph_state call,
  // so it must keep accepting both shapes.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::array<float, 2>>>>> g = {
      {"S", {{"N", {10.5f, -3.0f}}}}};
  EXPECT_EQ(pretty([&](JsonWriter& w) { write_graph_state(w, g); }),
            "{\n  \"S\": {\n    \"N\": [\n      10.5,\n      -3.0\n    ]\n  }\n}");
  // A point that is not finite is left out rather than written as null,
  // which would make the whole file unreadable.
  std::map<std::string, std::map<std::string, std::array<float, 2>>> bad = {
      {"S", {{"a", {NAN, 1}}, {"b", {1, 2}}}}, {"T", {}}};
  // Point a goes as a whole though only one of its coordinates is NaN, and the empty group T is
  // still written as {}.
  EXPECT_EQ(pretty([&](JsonWriter& w) { write_graph_state(w, bad); }),
            "{\n  \"S\": {\n    \"b\": [\n      1.0,\n      2.0\n    ]\n  },\n  \"T\": {}\n}");
  std::map<std::string, std::string> none;
  EXPECT_EQ(pretty([&](JsonWriter& w) { write_compose_drafts(w, none); }), "{}");
  std::map<std::string, std::string> drafts = {{"k", "line\n\"q\"\x1b/ü"}};
  EXPECT_EQ(pretty([&](JsonWriter& w) { write_compose_drafts(w, drafts); }),
            "{\n  \"k\": \"line\\n\\\"q\\\"\\u001b/ü\"\n}");
}

}  // namespace
