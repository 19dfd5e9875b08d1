#include "kelm/base/record.hpp"

#include <gtest/gtest.h>

namespace {

struct Probe {
  std::string name;
  int64_t count = 0;
  int32_t small = 0;
  bool on = false;
  std::string note;
};

}  // namespace

template <>
struct kelm::record::Decl<Probe> {
  static constexpr auto fields = std::tuple{field("name", &Probe::name), field("count", &Probe::count),
                                            field("small", &Probe::small), field("on", &Probe::on, when_set),
                                            field("note", &Probe::note, when_set)};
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
  for (const auto& c : cases) {
    Probe p{"kept", 7, 0, false, ""};
    EXPECT_EQ(kelm::record::read(Json::parse(c.in), p), c.bad) << c.in;
    EXPECT_EQ(p.name, c.name) << c.in;
    EXPECT_EQ(p.count, c.count) << c.in;
  }
}

}  // namespace
