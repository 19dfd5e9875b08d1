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

// The machine's views, once each; this machine's documents as a folder of
// its vault only once its documents index is held, and never outside it.
TEST_F(OpenerShare, TheMachinesViewsAndItsDocumentsFolders) {
  const fs::path index = home / "vault" / "machine" / ".kelm" / "index.json";
  std::error_code ec;
  fs::remove(index, ec);
  send("feed docs " + index.string());
  std::vector<std::string> tabs = kinds();
  auto step = [&](const std::string& kind, const json& args, bool opens) {
    open(kind, args);
    if (opens) tabs.push_back(kind);
    EXPECT_EQ(kinds(), tabs) << kind << " " << args.dump();
  };
  for (const char* kind : {"docs", "metrics", "graph"}) {
    step(kind, json::object(), true);
    step(kind, json::object(), false);
  }
  step("doc", {{"path", "notes"}}, false);  // before the index is read
  fs::create_directories(index.parent_path());
  std::ofstream(index) << R"({"layout":2,"dirs":{"":{"notes":"notes"}}})";
  send("feed docs " + index.string());
  for (const char* refused : {"../x", "notes/../../x", "/etc", "/"}) step("doc", {{"path", refused}}, false);
  step("doc", {{"path", "notes"}}, true);
  step("doc", {{"path", "notes"}}, false);
  step("doc", {{"path", ""}}, true);
  step("doc", {{"path", "notes"}, {"machine", {{"slug", "studio"}, {"name", "Studio"}}}}, false);
  EXPECT_EQ(state()["tab_kinds"].back(), (json{{"kind", "doc"}, {"machine", "local"}, {"path", ""}}));
}

// A session's documents button opens this machine's documents at the
// folder the documents index gives the session.
TEST_F(OpenerShare, ASessionsDocumentsButtonOpensItsFolder) {
  const fs::path index = home / "vault" / "machine" / ".kelm" / "index.json";
  fs::create_directories(index.parent_path());
  std::ofstream(index) << R"({"layout":2,"dirs":{"":{"bars":"work/bars"},"work/bars":{"":""}}})";
  send("feed docs " + index.string());
  ASSERT_TRUE(desk_test::soon([&] {
    send("settle");
    return element(elements(), "vault-Local-bars").has_value();
  })) << elements().dump();
  send("click vault-Local-bars 1");
  send("settle");
  EXPECT_EQ(state()["tab_kinds"].back(), (json{{"kind", "doc"}, {"machine", "local"}, {"path", "work/bars"}}))
      << state()["tab_kinds"].dump();
}

}  // namespace
