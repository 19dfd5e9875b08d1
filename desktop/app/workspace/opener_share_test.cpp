// Side tabs opened through desk-workspace against a real share: one tab
// per kind, none for a kind that opens nothing, and the kinds that are the
// same tab when asked for again.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/share.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OpenerShare : public desk_test::DeskShare {
 protected:
  void SetUp() override {
    start_share("bars");
    start_desk();
    ASSERT_TRUE(desk_test::soon([&] {
      send("settle");
      return !state()["tabs"].empty();
    }));
  }
  void TearDown() override { stop_share(); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    auto s = state();
    for (auto& t : s["tabs"]) out.push_back(t["kind"]);
    return out;
  }
  void open(const std::string& kind, const json& args = json::object()) {
    send("call open_tab " + kind + " " + args.dump());
    send("settle");
  }
};

TEST_F(OpenerShare, OneTabPerKindAndTheSameTabAgain) {
  fs::create_directories(dir / "notes" / "a");
  struct Step {
    std::string kind;
    json args;
    std::vector<std::string> tabs;  // the kinds after it
  } steps[] = {
      {"settings", json::object(), {"term", "settings"}},
      {"shortcuts", json::object(), {"term", "settings", "shortcuts"}},
      {"vault", {{"path", (dir / "notes/a").string()}}, {"term", "settings", "shortcuts", "vault"}},
      {"settings", json::object(), {"term", "settings", "shortcuts", "vault"}},
      {"shortcuts", json::object(), {"term", "settings", "shortcuts", "vault"}},
      {"vault", {{"path", (dir / "notes//a").string()}}, {"term", "settings", "shortcuts", "vault"}},
      {"term", json::object(), {"term", "settings", "shortcuts", "vault"}},
      {"diff", {{"pane", "%1"}}, {"term", "settings", "shortcuts", "vault", "diff"}},
      {"diff", {{"pane", "%1"}}, {"term", "settings", "shortcuts", "vault", "diff"}},
      {"changes", {{"session", "bars"}, {"window", 0}}, {"term", "settings", "shortcuts", "vault", "diff", "changes"}},
      {"changes", {{"session", "bars"}, {"window", 1}},
       {"term", "settings", "shortcuts", "vault", "diff", "changes", "changes"}},
  };
  for (auto& s : steps) {
    open(s.kind, s.args);
    EXPECT_EQ(kinds(), s.tabs) << s.kind << " " << s.args.dump();
  }
}

}  // namespace
