// `kelm hooks` as a user runs it, always under a temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace fs = std::filesystem;

namespace {

struct User {
  std::string home = kelm::testkit::tempDir("kelm-hooks-user");
  ~User() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  kelm::RunResult kelm_(std::vector<std::string> args) {
    EXPECT_TRUE(home.starts_with(fs::temp_directory_path().string())) << "HOME must be temporary";
    kelm::RunOptions o;
    o.argv = {KELM_BIN, "hooks"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = kelm::testkit::privateUserEnv(home);
    o.env["VARLITH_HOME"] = home + "/.varlith";
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["SHELL"] = "/bin/sh";
    auto r = kelm::run(o);
    EXPECT_TRUE(r);
    return r ? *r : kelm::RunResult{};
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(home + "/" + rel).parent_path());
    std::ofstream(home + "/" + rel, std::ios::binary) << text;
  }
  std::string get(const std::string& rel) {
    auto r = kelm::read_file(home + "/" + rel);
    return r ? *r : "<missing>";
  }
  int backups(const std::string& rel) {
    int n = 0;
    fs::path f(home + "/" + rel);
    for (const auto& e : fs::directory_iterator(f.parent_path()))
      n += e.path().filename().string().starts_with(f.filename().string() + ".kelm-backup-");
    return n;
  }
};

TEST(HooksCommand, InstallAgainAndUninstallClaude) {
  User u;
  u.put(".claude/settings.json", R"({"model": "x", "n": 1.50})");
  auto r = u.kelm_({"install", "CLAUDE"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Claude Code: updated " + u.home + "/.claude/settings.json\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("backup " + u.home + "/.claude/settings.json.kelm-backup-"), std::string::npos);
  std::string after = u.get(".claude/settings.json");
  EXPECT_TRUE(after.starts_with("{\n  \"model\": \"x\",\n  \"n\": 1.50,\n  \"hooks\": {")) << after;
  EXPECT_NE(after.find(" hook claude --hv 2\",\n            \"timeout\": 10"), std::string::npos);
  EXPECT_EQ(u.backups(".claude/settings.json"), 1);
  auto again = u.kelm_({"install", "claude"});
  EXPECT_NE(again.out.find("  Claude Code: \x1b[2malready as it should be\x1b[0m\n"), std::string::npos) << again.out;
  EXPECT_EQ(u.backups(".claude/settings.json"), 1);
  auto un = u.kelm_({"uninstall", "claude"});
  EXPECT_EQ(un.exit_code, 0);
  EXPECT_EQ(u.get(".claude/settings.json"), "{\n  \"model\": \"x\",\n  \"n\": 1.50\n}");
}

TEST(HooksCommand, RefusesInvalidJsonAndUnknownAgents) {
  User u;
  u.put(".claude/settings.json", "{\"a\": 1,}\n");
  auto r = u.kelm_({"install", "claude"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("/.claude/settings.json is not valid JSON ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("); it was left alone\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Sessions started from now on"), std::string::npos) << "the refusal is the last word: " << r.out;
  EXPECT_TRUE(r.out.ends_with("); it was left alone\n")) << r.out;
  EXPECT_EQ(u.get(".claude/settings.json"), "{\"a\": 1,}\n");
  // A file with comments is refused the same way.
  u.put(".claude/settings.json", "{\n  // mine\n  \"model\": \"x\"\n}\n");
  auto commented = u.kelm_({"install", "claude"});
  EXPECT_EQ(commented.exit_code, 1);
  EXPECT_TRUE(commented.out.ends_with("); it was left alone\n")) << commented.out;
  auto bad = u.kelm_({"install", "claude", "vim"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "  no agent called \"vim\" — claude, codex, gemini, opencode, pi, kimi, qwen\n");
  User bare;
  auto none = bare.kelm_({"install"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "  \x1b[2mno agent kelm can hook was found on this machine\x1b[0m\n");
  EXPECT_FALSE(fs::exists(bare.home + "/.varlith/hooks.json"));
  EXPECT_EQ(u.kelm_({"auto", "maybe"}).out, "  kelm hooks auto [on|off]\n");
  EXPECT_EQ(u.kelm_({"--usage"}).exit_code, 1);
  EXPECT_EQ(u.kelm_({"copilot"}).exit_code, 1);
  auto cop = u.kelm_({"install", "aider"});
  EXPECT_EQ(cop.err, "  kelm cannot hook Aider: it has no event hooks\n");
}

TEST(HooksCommand, UsageChainsTheStatusLine) {
  User u;
  u.put(".claude/settings.json", R"({"statusLine": {"type": "command", "command": " ~/bin/line.sh ", "padding": 0}})");
  auto r = u.kelm_({"install", "--usage"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("  Claude Code status line: \x1b[2mkept your status line (~/bin/line.sh); kelm runs it\x1b[0m\n"),
            std::string::npos)
      << r.out;
  auto chains = kelm::read_json(u.home + "/.varlith/statusline.json");
  ASSERT_TRUE(chains);
  EXPECT_EQ((*chains)[u.home + "/.claude"]["command"], "~/bin/line.sh");
  auto un = u.kelm_({"uninstall", "--usage"});
  EXPECT_NE(un.out.find("put your status line back"), std::string::npos) << un.out;
  EXPECT_EQ(u.get(".claude/settings.json"),
            "{\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \" ~/bin/line.sh \",\n"
            "    \"padding\": 0\n  }\n}");
}

TEST(HooksCommand, StatusShowsACodexHookThatDoesNotRun) {
  User u;
  fs::create_directories(u.home + "/.codex");
  auto r = u.kelm_({"install", "codex"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string hooks = u.get(".codex/hooks.json");
  auto at = hooks.find("\"command\": \"");
  ASSERT_NE(at, std::string::npos);
  auto start = at + 12, end = hooks.find(" hook codex", start);
  hooks.replace(start, end - start, "/nope/kelm");
  u.put(".codex/hooks.json", hooks);
  auto st = u.kelm_({"status"});
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_NE(st.out.find("does not run here\x1b[0m: /bin/sh -c \"/nope/kelm hook codex --hv 3\" exits 127"),
            std::string::npos)
      << st.out;
  EXPECT_NE(st.out.find(" — kelm hooks install codex writes it again\n"), std::string::npos);
}

}  // namespace
