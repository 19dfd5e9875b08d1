// The table of places finds each key by the key itself, whatever its hash
// tells: keys whose hashes are all one, or differ only where the slot is
// not chosen, are told apart by what the caller compares, through growth.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/app/model/place_table.hpp"

namespace {

using varlith::PlaceTable;

TEST(PlaceTable, FindsEachKeyByItselfWhateverItsHash) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; i++) keys.push_back("k" + std::to_string(i));
  const std::vector<std::pair<const char*, std::function<std::size_t(const std::string&)>>> hashes{
      {"the text's", [](const std::string& k) { return std::hash<std::string>{}(k); }},
      {"one for all", [](const std::string&) { return std::size_t(7); }},
      {"high half only", [](const std::string& k) { return std::hash<std::string>{}(k) << 32; }},
      {"slot bits only", [](const std::string& k) { return std::hash<std::string>{}(k) & 0xff; }},
  };
  for (const auto& [name, hash] : hashes) {
    PlaceTable t;
    auto same_as = [&](const std::string& key) { return [&](std::uint32_t at) { return keys[at] == key; }; };
    for (std::uint32_t i = 0; i < keys.size(); i++)
      ASSERT_EQ(t.try_emplace(hash(keys[i]), i, same_as(keys[i])), i) << name;
    // A key entered again keeps its first place.
    for (std::uint32_t i = 0; i < keys.size(); i += 7)
      EXPECT_EQ(t.try_emplace(hash(keys[i]), 9999, same_as(keys[i])), i) << name;
    EXPECT_EQ(t.size(), keys.size()) << name;
    for (std::uint32_t i = 0; i < keys.size(); i++) ASSERT_EQ(t.find(hash(keys[i]), same_as(keys[i])), i) << name;
    const std::string missing = "k-missing";
    EXPECT_EQ(t.find(hash(missing), same_as(missing)), std::nullopt) << name;
  }
  PlaceTable empty;
  EXPECT_EQ(empty.find(1, [](std::uint32_t) { return true; }), std::nullopt);
}

}  // namespace
