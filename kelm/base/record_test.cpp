/*
 * Exercises the record reader and writer on two small records, a flat one and one that nests it.
 * Their field tables specialise Decl, which cannot be done inside the unnamed namespace, and they
 * come before the tests whose read and write calls need them. The tests compare the JSON text
 * written, the members left after reading and the key reported as failing.
 */
#include "kelm/base/record.hpp"

#include <gtest/gtest.h>

namespace {

// Two integer widths, so that the range check can be tried on the narrower one.
struct Probe {
  std::string name;
  int64_t count = 0;
  int32_t small = 0;
  bool on = false;
  std::string note;
};

// Holds the flat record directly, in a list, in an optional and in a map, next to a Json kept as
// it is.
struct Outer {
  std::string id;
  Probe one;
  std::vector<Probe> many;
  std::optional<Probe> maybe;
  kelm::Json raw;
  std::map<std::string, Probe> byName;
};

}  // namespace

template <>
struct kelm::record::Decl<Probe> {
  static constexpr auto fields = std::tuple{field("name", &Probe::name), field("count", &Probe::count),
                                            field("small", &Probe::small), field("on", &Probe::on, when_set),
                                            field("note", &Probe::note, when_set)};
};

template <>
struct kelm::record::Decl<Outer> {
  // many lacks when_set, so an empty list is still written, as [].
  static constexpr auto fields = std::tuple{field("id", &Outer::id), field("one", &Outer::one),
                                            field("many", &Outer::many), field("maybe", &Outer::maybe, when_set),
                                            field("raw", &Outer::raw, when_set),
                                            field("byName", &Outer::byName, when_set)};
};

namespace {

using kelm::Json;

TEST(Record, WritesInTheTablesOrderAndOptionalKeysOnlyWhenSet) {
  Probe p{"a", 0, 0, false, ""};
  EXPECT_EQ(kelm::record::write(p).dump(), R"({"name":"a","count":0,"small":0})");
  p.on = true, p.note = "n", p.count = 5;
  EXPECT_EQ(kelm::record::write(p).dump(), R"({"name":"a","count":5,"small":0,"on":true,"note":"n"})");
}

TEST(Record, ReadKeepsWhatIsMissingAndNamesTheKeyThatFails) {
  struct {
    const char* in;
    std::optional<std::string> bad;
    std::string name;
    int64_t count;
  } cases[] = {
      {R"({"name":"x","count":3,"extra":[1]})", std::nullopt, "x", 3},
      {R"({"name":null})", std::nullopt, "kept", 7},
      {R"({"name":"x","count":"3"})", "count", "x", 7},
      {R"({"count":1.5})", "count", "kept", 7},
      {R"({"small":4294967296})", "small", "kept", 7},
      {R"({"on":1})", "on", "kept", 7},
      {R"([1])", "name", "kept", 7},
  };
  // Fields are read in table order up to the first failure: with count "3" the name is already
  // "x", while an array fails at the first key with nothing changed. 4294967296 is an integer but
  // does not fit int32_t, so small fails instead of wrapping to 0.
  for (const auto& c : cases) {
    Probe p{"kept", 7, 0, false, ""};
    EXPECT_EQ(kelm::record::read(Json::parse(c.in), p), c.bad) << c.in;
    EXPECT_EQ(p.name, c.name) << c.in;
    EXPECT_EQ(p.count, c.count) << c.in;
  }
}

TEST(Record, ReadEachKeepsWhatDoesNotDecodeAndReadsTheRest) {
  Probe p{"kept", 7, 1, false, "n"};
  // note would decode, but it is in the skip list and so stays "n".
  kelm::record::read_each(Json::parse(R"({"name":3,"count":1.5,"small":2,"on":true,"note":"x"})"), p, {"note"});
  EXPECT_EQ(kelm::record::write(p).dump(), R"({"name":"kept","count":7,"small":2,"on":true,"note":"n"})");
}

TEST(Record, NestedRecordsAndListsRoundTripAndABadInnerValueFailsTheOuterKey) {
  // The keys follow the tables' order and unset when_set keys are absent, because the text must
  // come back exactly.
  const std::string text =
      R"({"id":"o","one":{"name":"a","count":1,"small":2},"many":[{"name":"b","count":0,"small":0,"on":true},)"
      R"({"name":"c","count":3,"small":0,"note":"n"}],"maybe":{"name":"d","count":0,"small":0},"raw":{"k":[1,"x"]}})";
  Outer o;
  ASSERT_EQ(kelm::record::read(Json::parse(text), o), std::nullopt);
  EXPECT_EQ(kelm::record::write(o).dump(), text);
  // Unset optional members and empty raw values are left out.
  EXPECT_EQ(kelm::record::write(Outer{}).dump(), R"({"id":"","one":{"name":"","count":0,"small":0},"many":[]})");

  struct {
    const char* in;
    std::optional<std::string> bad;
  } cases[] = {
      {R"({"one":[1]})", "one"},
      {R"({"one":{"count":"1"}})", "one"},
      {R"({"many":{"name":"x"}})", "many"},
      {R"({"many":[{"name":"x"},{"small":1.5}]})", "many"},
      {R"({"many":[3]})", "many"},
      {R"({"maybe":"x"})", "maybe"},
      {R"({"byName":[]})", "byName"},
      {R"({"byName":{"p":{"on":"yes"}}})", "byName"},
      {R"({"maybe":null,"many":null,"raw":null,"byName":null})", std::nullopt},
  };
  // The inner read's key is dropped on the way out, so a bad count inside one is reported as
  // "one". A null counts as missing, even for a list or map.
  for (const auto& c : cases) {
    Outer o;
    EXPECT_EQ(kelm::record::read(Json::parse(c.in), o), c.bad) << c.in;
  }
}

}  // namespace
