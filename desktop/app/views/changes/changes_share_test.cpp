// The changes view against a real share of this build's kelm, through
// desk-workspace as the person drives it: the action on a pane in a
// checkout and on one outside git, and notes left on lines and sent into
// the window's compose draft.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/share.hpp"
#include "kelm/testkit/orch_git.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace testgit = kelm::orch::testgit;

std::string numbered(int n, std::initializer_list<int> changed) {
  std::string out;
  for (int i = 1; i <= n; i++)
    out += std::find(changed.begin(), changed.end(), i) != changed.end() ? "changed " + std::to_string(i) + "\n"
                                                                        : "line " + std::to_string(i) + "\n";
  return out;
}

class ChangesShare : public desk_test::DeskShare {
 protected:
  void SetUp() override { start_share("bars"); }
  void TearDown() override { stop_share(); }

  json elements() {
    auto lines = send("dump");
    return lines.empty() ? json::array() : lines[0]["elements"];
  }
  std::vector<std::string> ids(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : elements())
      if (e.contains("id") && e["id"].is_string() && e["id"].get<std::string>().starts_with(prefix)) out.push_back(e["id"]);
    return out;
  }
  std::string texts() {
    std::string out;
    for (auto& e : elements())
      if (e.contains("text")) out += e["text"].get<std::string>() + "\n";
    return out;
  }
  // The session's only window, in the folder, before the desktop starts;
  // its index once the workspace shows the session.
  std::int64_t only_window_in(const fs::path& folder) {
    auto index = tmux_cmd({"new-window", "-P", "-F", "#{window_index}", "-t", "=bars:", "-c", folder.string()}).out;
    tmux_cmd({"kill-window", "-t", "=bars:0"});
    return std::stoll(index);
  }
  void open_desk() {
    start_desk();
    EXPECT_TRUE(desk_test::soon([&] {
      send("advance 2000");
      auto s = state();
      return !s["tabs"].empty() && s["tabs"][0].contains("views") && !s["tabs"][0]["views"].empty() &&
             !s["tabs"][0]["views"][0]["windows"].empty();
    })) << state().dump();
  }
  void show_changes() {
    send("action workspace::ShowChanges");
    send("settle");
  }
};

TEST_F(ChangesShare, UnstagedFilesAreListed) {
  fs::path repo = testgit::repoWithCommit(dir.string());
  testgit::write((repo / "README").string(), "hello again\n");
  testgit::write((repo / "new.txt").string(), "new\n");
  only_window_in(repo);
  open_desk();
  show_changes();
  auto rows = ids("chg-false-");
  EXPECT_EQ(rows, (std::vector<std::string>{"chg-false-README", "chg-false-new.txt"})) << texts();
  EXPECT_TRUE(ids("chg-true-").empty());
  // Asked for again from the terminal's tab, the open tab reads the
  // checkout again.
  testgit::write((repo / "later.txt").string(), "later\n");
  const auto tabs = state()["tabs"].size();
  send("action workspace::PrevTab");
  show_changes();
  EXPECT_TRUE(desk_test::soon([&] {
    send("advance 200");
    return ids("chg-false-").size() == 3;
  })) << texts();
  EXPECT_EQ(ids("chg-false-").back(), "chg-false-new.txt") << texts();
  EXPECT_EQ(state()["tabs"].size(), tabs) << state().dump();
}

TEST_F(ChangesShare, APaneOutsideGitSaysSo) {
  fs::path plain = dir / "plain";
  fs::create_directories(plain);
  only_window_in(plain);
  open_desk();
  show_changes();
  auto shown = texts();
  auto at = shown.find("Not a git checkout: ");
  ASSERT_NE(at, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(at, shown.find('\n', at) - at).ends_with("/plain"), true) << shown;
}

TEST_F(ChangesShare, NotesGoIntoTheWindowsDraftSorted) {
  fs::path repo = testgit::repoWithCommit(dir.string());
  testgit::write((repo / "a").string(), numbered(12, {}));
  testgit::write((repo / "b").string(), numbered(10, {}));
  testgit::git(repo.string(), {"add", "-A"});
  testgit::git(repo.string(), {"commit", "-q", "-m", "files"});
  testgit::write((repo / "a").string(), numbered(12, {10}));
  testgit::write((repo / "b").string(), numbered(10, {3, 7}));
  std::int64_t window = only_window_in(repo);
  open_desk();
  show_changes();
  auto note = [&](const std::string& file, const std::string& line, const std::string& text) {
    send("click chg-false-" + file + " 1");
    send("click " + line + " 1");
    send("type " + text);
    send("key enter");
  };
  // In b's one hunk "+changed 7" is the ninth line, in a's "+changed 10" the fifth.
  note("b", "ln-0-8", "seventh");
  note("a", "ln-0-4", "tenth");
  note("b", "ln-0-3", "third");
  ASSERT_EQ(ids("notes-send").size(), 1u) << texts();
  send("click notes-send 1");
  send("settle");
  std::ifstream in(home / "desktop" / "compose-drafts.json");
  auto drafts = json::parse(in, nullptr, false);
  std::string key = "local/bars/" + std::to_string(window);
  ASSERT_TRUE(drafts.is_object()) << drafts.dump();
  EXPECT_EQ(drafts.value(key, ""), "a:10 — tenth\nb:3 — third\nb:7 — seventh") << drafts.dump();
  // The composer holds the same draft as the file.
  auto held = send("drafts");
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held[0]["drafts"].value(key, ""), drafts.value(key, "")) << held[0].dump();
}

// Notes for a window that is not the one in front: the composer opens on
// that window's draft, not on the draft of the window the view showed.
TEST_F(ChangesShare, TheComposerOpensOnTheNotesWindow) {
  fs::path repo = testgit::repoWithCommit(dir.string());
  testgit::write((repo / "README").string(), "hello again\n");
  // A second window, in the checkout, behind the first.
  std::string index =
      tmux_cmd({"new-window", "-d", "-P", "-F", "#{window_index}", "-t", "=bars:", "-c", repo.string()}).out;
  const std::int64_t window = std::stoll(index);
  auto proxy = desk_test::proxy_in_front(*this);
  open_desk();
  send("call open_tab changes {\"session\":\"bars\",\"window\":" + std::to_string(window) + "}");
  ASSERT_TRUE(desk_test::soon([&] {
    send("advance 500");
    return !ids("chg-false-README").empty();
  })) << texts();
  send("click chg-false-README 1");
  send("click ln-0-1 1");
  send("type first");
  send("key enter");
  ASSERT_EQ(ids("notes-send").size(), 1u) << texts();
  // The agent's list of windows lags behind: the first one stays in front.
  auto rec = agent_json();
  const std::string stale =
      run({"curl", "-s", "-H", "x-varlith-token: " + rec["token"].get<std::string>(),
           "http://127.0.0.1:" + std::to_string(proxy->upstream()) + "/api/windows?session=bars"})
          .out;
  ASSERT_NE(stale.find("\"active\":true"), std::string::npos) << stale;
  proxy->answer_with([stale](const desk_test::RecordingProxy::Seen& r) -> std::optional<std::pair<int, std::string>> {
    if (r.method == "GET" && r.target.starts_with("/api/windows")) return std::pair{200, stale};
    return std::nullopt;
  });
  send("click notes-send 1");
  send("settle");
  json composer;
  ASSERT_TRUE(desk_test::soon([&] {
    send("advance 200");
    auto lines = send("compose");
    composer = lines.empty() ? json() : lines[0]["compose"];
    return composer.value("open", false);
  })) << composer.dump();
  EXPECT_EQ(composer["draft_key"], "local/bars/" + std::to_string(window)) << composer.dump();
  desk.reset();
}

}  // namespace
