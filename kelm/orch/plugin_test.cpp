// The plugin, its marketplace and the Codex skills, and their refresh with a
// stand-in claude that logs the commands it is given.

#include <gtest/gtest.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/orch/keeper.hpp"
#include "kelm/orch/plugin.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::orch;
namespace fs = std::filesystem;

namespace {

// The refresh's answer: whether it refreshed, or its error.
std::string outcome(const Result<bool>& r) { return r ? (*r ? "refreshed" : "left") : r.error().message(); }

// A file that cannot be read gives an empty text, so a missing file fails the comparison instead
// of stopping the test.
std::string text(const std::string& path) {
  auto r = read_file(path);
  return r ? *r : "";
}

// Gives a test its own Codex folder and search path, and puts the environment back afterwards.
// Variables are shared by the whole process, so leftovers would reach the next test.
struct PluginHome {
  testkit::TempHome home;
  std::string dir = testkit::tempDir("kelm-plugin");
  // Saved before claude() puts the fake program's folder in front, and restored by the destructor.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  PluginHome() {
    ::setenv("CODEX_HOME", (dir + "/codex").c_str(), 1);
    fs::create_directories(dir + "/bin");
  }
  ~PluginHome() {
    ::unsetenv("CODEX_HOME");
    ::unsetenv("KELM_FAKEAGENT_ARGV");
    ::unsetenv("KELM_FAKEAGENT_SAY");
    ::setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(dir);
  }
  // claude on the search path, answering its plugin list with listing.
  std::string claude(const std::string& listing) {
    // The link gives the fake agent the name that is searched for. It can be made once per
    // fixture, as a second link at the same path would throw.
    fs::create_symlink(KELM_FAKEAGENT_BIN, dir + "/bin/claude");
    ::setenv("PATH", (dir + "/bin:" + oldPath).c_str(), 1);
    ::setenv("KELM_FAKEAGENT_ARGV", (dir + "/argv").c_str(), 1);
    ::setenv("KELM_FAKEAGENT_SAY", listing.c_str(), 1);
    // The caller reads this log to see which commands were run.
    return dir + "/argv";
  }
};

}  // namespace

TEST(Plugin, FilesAndCodexSkills) {
  PluginHome h;
  auto root = WritePlugin("v1.2.3");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, PluginRoot());
  // Written as v1.2.3 and read back without the v.
  EXPECT_EQ(PluginVersion(), "1.2.3");
  // Compares the file byte for byte, including indent, key order and the final line break.
  EXPECT_EQ(text(*root + "/varlith/.claude-plugin/plugin.json"),
            "{\n  \"author\": {\n    \"name\": \"KAVRO Inc.\"\n  },\n  \"description\": \"Delegate work to other coding "
            "agents in tmux through kelm, and watch it as a graph\",\n  \"name\": \"varlith\",\n  \"version\": "
            "\"1.2.3\"\n}\n");
  auto market = read_json(*root + "/.claude-plugin/marketplace.json");
  ASSERT_TRUE(market);
  EXPECT_EQ((*market)["plugins"][0]["source"], "./varlith");
  std::string skill = text(*root + "/varlith/skills/worker/SKILL.md");
  EXPECT_TRUE(skill.starts_with("---\nname: worker\ndescription: \"Use when the environment variable KELM_RUN is set"));
  EXPECT_NE(skill.find("user-invocable: false\nallowed-tools: \"Bash(kelm *)\"\n---\n\n"), std::string::npos);

  auto codex = WriteCodexSkills();
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, h.dir + "/codex/skills");
  std::string c = text(*codex + "/varlith-orchestrate/SKILL.md"), p = text(*root + "/varlith/skills/orchestrate/SKILL.md");
  EXPECT_TRUE(c.starts_with("---\nname: varlith-orchestrate\n"));
  // Both texts are cut from the description on, so everything after the name line must be
  // identical.
  EXPECT_EQ(c.substr(c.find("\ndescription")), p.substr(p.find("\ndescription"))) << "only the name line differs";
  RemoveCodexSkills();
  EXPECT_FALSE(fs::exists(*codex + "/varlith-orchestrate"));
  EXPECT_FALSE(fs::exists(*codex + "/varlith-worker"));
}

// Goes from nothing on disk to an installed plugin. The runner is empty throughout, so no claude
// program is needed.
TEST(Plugin, RefreshFollowsTheVersion) {
  PluginHome h;
  EXPECT_EQ(outcome(RefreshPlugin("1.0.0", {})), "left") << "never installed: nothing written";
  EXPECT_FALSE(fs::exists(PluginRoot()));
  // An existing folder is not enough; the manifest's version decides.
  fs::create_directories(PluginRoot());
  EXPECT_EQ(outcome(RefreshPlugin("1.0.0", {})), "left") << "a root without a manifest is not installed";

  ASSERT_TRUE(WritePlugin("0.9.0"));
  EXPECT_EQ(outcome(RefreshPlugin("v1.0.0", {})), "refreshed") << "without claude the files are still rewritten";
  EXPECT_EQ(PluginVersion(), "1.0.0");
  EXPECT_FALSE(fs::exists(CodexSkillsDir())) << "skills never installed are not made";
  // Both spellings of the written version must count as equal, or each start would rewrite the
  // files.
  EXPECT_EQ(outcome(RefreshPlugin("1.0.0", {})), "left");
  EXPECT_EQ(outcome(RefreshPlugin("v1.0.0", {})), "left");
}

TEST(Plugin, AgentStartRefreshesAndUpdatesClaude) {
  PluginHome h;
  std::string argv = h.claude("varlith@varlith  1.0.0  enabled\n");
  ASSERT_TRUE(WritePlugin("0.1.0"));
  ASSERT_TRUE(WriteCodexSkills());
  std::string skill = CodexSkillsDir() + "/varlith-worker/SKILL.md";
  // Spoils an installed skill, so finding its proper text later proves that the refresh rewrote
  // it.
  ASSERT_TRUE(write_file_atomic(skill, "stale"));

  // A dev build must leave the plugin alone. The later log line still names 0.1.0 as the old
  // version, which it could not do had this call written anything.
  StartPluginRefresh("dev", [](const std::string&) {});
  std::vector<std::string> logged;
  // The log callback may run on another thread while the test polls, so both sides take the lock
  // before touching the list.
  std::mutex mu;
  StartPluginRefresh("2.0.0", [&](const std::string& l) {
    std::lock_guard lk(mu);
    logged.push_back(l);
  });
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lk(mu);
    return !logged.empty();
  }));
  EXPECT_EQ(logged[0], "plugin: refreshed for 2.0.0 (was 0.1.0)");
  EXPECT_EQ(PluginVersion(), "2.0.0");
  EXPECT_TRUE(text(skill).starts_with("---\nname: varlith-worker\n")) << "installed skills are rewritten";
  // The whole log is compared, so the three commands ran once each and in this order, with nothing
  // from the dev call.
  EXPECT_EQ(text(argv), "plugin list\nplugin marketplace update varlith\nplugin update varlith@varlith --scope user\n");
}

TEST(Plugin, ClaudeWithoutThePlugin) {
  PluginHome h;
  std::string argv = h.claude("nothing here\n");
  // Looked up after the fake program was put on the search path, or it would not be the one found.
  auto runner = ClaudeOnPath();
  ASSERT_TRUE(runner);
  UpdateClaudePlugin(runner);
  // The listing does not name the plugin, so no update command may follow it.
  EXPECT_EQ(text(argv), "plugin list\n");
}
