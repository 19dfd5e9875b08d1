// kelm skills, kelm --skill and kelm plugin as the agents and the desktop run
// them: the real kelm program, Codex's folder in a temporary CODEX_HOME, and
// kelm-fakeagent as a one-shot claude on the search path that logs its
// arguments and answers what it is told to.

#include <gtest/gtest.h>

#include "kelm/testkit/orch_cli.hpp"

namespace {

using namespace kelm;
using namespace kelm::testkit::orchcli;

// Gives each test an environment, bare, in which Codex's folder lies under the frame's user folder
// and no fake claude is on the search path. withClaude makes a changed copy and leaves bare alone,
// so one test can switch between the two.
class Skills : public OrchFrame {
 protected:
  void SetUp() override {
    OrchFrame::SetUp();
    bare["CODEX_HOME"] = user.path + "/codex";
    // Only the system folders, so a claude in the developer's own folders is not found or changed
    // by the plugin tests.
    bare["PATH"] = "/usr/bin:/bin";
    // Cleared with nullopt rather than an empty string, because an empty KELM_RUN is a case of its
    // own in the guide test.
    for (const char* v : {"KELM_RUN", "KELM_FAKEAGENT_ARGV", "KELM_FAKEAGENT_SAY", "KELM_FAKEAGENT_EXIT"})
      bare[v] = std::nullopt;
  }
  // The environment with claude on its search path, answering say with the status code.
  Env withClaude(const std::string& say, int code = 0) {
    fs::create_directories(user.path + "/bin");
    // Tests call this more than once, and creating a link that exists would throw.
    if (!fs::exists(user.path + "/bin/claude")) fs::create_symlink(KELM_FAKEAGENT_BIN, user.path + "/bin/claude");
    Env e = bare;
    // The fake's folder comes first, so it is found before any other claude.
    e["PATH"] = user.path + "/bin:/usr/bin:/bin";
    e["KELM_FAKEAGENT_ARGV"] = argvLog();
    e["KELM_FAKEAGENT_SAY"] = say;
    // One answer and one code serve every call that a kelm command makes; a test cannot let the
    // marketplace call pass and the install fail.
    e["KELM_FAKEAGENT_EXIT"] = std::to_string(code);
    return e;
  }
  std::string argvLog() const { return user.path + "/claude-args"; }
  // The calls claude got since the last look.
  std::string calls() {
    // The log is removed after reading, so the next look holds only newer calls. No log reads as
    // an empty string, which means claude was not called.
    std::string text = read_file(argvLog()).value_or("");
    fs::remove(argvLog());
    return text;
  }
  std::string plugins() const { return user.path + "/.varlith/plugins"; }
  std::string codex() const { return user.path + "/codex/skills"; }
};

// Checks that the guide follows from the name asked for or from KELM_RUN, and that wrong requests
// end with exit code 1.
TEST_F(Skills, TheGuideForTheAgentThatAsks) {
  auto coordinator = runKelm(bare, {"skills", "get", "orchestrate"});
  auto worker = runKelm(bare, {"skills", "get", "worker"});
  ASSERT_EQ(coordinator.exit_code, 0);
  ASSERT_EQ(worker.exit_code, 0);
  // Only the beginning is compared, up to where the revision itself stands, so a new revision does
  // not break the test.
  EXPECT_TRUE(coordinator.out.starts_with("# Coordinating workers with kelm\n\nGuide revision ")) << coordinator.out;
  EXPECT_TRUE(worker.out.starts_with("# Working as a kelm worker\n")) << worker.out;
  // Commands and limits the guide must mention. Looking for these alone lets the wording around
  // them change.
  for (const char* fact : {"kelm gate answer", "kelm task wait", "kelm ui", "--any-size", "20,000 files", "2 GiB",
                           "kelm worker wait --check-in 3m", "kelm worker pick", "critic/", ".briefs/",
                           "<session>/<window>/", "kelm orch unarchive"})
    EXPECT_NE(coordinator.out.find(fact), std::string::npos) << fact;
  for (const char* fact : {"kelm worker question", "--resume", "blocked:", "OSC 7501", "$KELM_TASK_FILE",
                           "kelm worker brief --summary", "kelm doc ls --here"})
    EXPECT_NE(worker.out.find(fact), std::string::npos) << fact;

  // The short forms are compared with the full output fetched above, so they must print the very
  // same guide and not just a similar one.
  EXPECT_EQ(runKelm(bare, {"--skill"}).out, coordinator.out);
  EXPECT_EQ(runKelm(bare, {"skills"}).out, coordinator.out);
  Env inRun = bare;
  inRun["KELM_RUN"] = "r-0123abcd";
  EXPECT_EQ(runKelm(inRun, {"--skill"}).out, worker.out);
  EXPECT_EQ(runKelm(inRun, {"skills"}).out, worker.out);
  inRun["KELM_RUN"] = "";
  EXPECT_EQ(runKelm(inRun, {"--skill"}).out, coordinator.out) << "an empty KELM_RUN is no run";
  // The expected text has exactly one line break between the guides, as skillsCommand joins them.
  EXPECT_EQ(runKelm(bare, {"skills", "get", "all"}).out, coordinator.out + "\n" + worker.out);

  auto unknown = runKelm(bare, {"skills", "get", "coordinator"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "  no guide \"coordinator\" (orchestrate, worker)\n");
  // The error goes to stderr alone, so an agent that reads stdout does not take it for a guide.
  EXPECT_EQ(unknown.out, "");
  // A missing name and an unknown verb both lead to the usage, which goes to stdout, unlike the
  // unknown guide's error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"skills", "get"}, {"skills", "show", "worker"}}) {
    auto usage = runKelm(bare, args);
    EXPECT_EQ(usage.exit_code, 1);
    EXPECT_EQ(usage.out, "  kelm skills get orchestrate | worker | all\n");
  }
  EXPECT_TRUE(runKelm(bare, {"skills", "--help"}).out.starts_with("kelm skills -- the guides the coding agents read\n"));
}

// Walks through usage, status, install, status and uninstall in one user folder. The order
// matters: each status shows what the step before it left behind.
TEST_F(Skills, PluginWithoutClaudeCode) {
  auto usage = runKelm(bare, {"plugin"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.out, "  kelm plugin install | status | uninstall\n");
  // Two lines only: with no claude on the path, status has no Claude Code line.
  EXPECT_EQ(runKelm(bare, {"plugin", "status"}).out, "  plugin files: false\n  Codex skills: false\n");

  auto install = runKelm(bare, {"plugin", "install"});
  // Exit code 0 although claude is missing, since the files were written and can be loaded by
  // hand.
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out, "  plugin files: " + plugins() + "\n  Codex skills: " + codex() +
                             "\n  claude is not on PATH: start Claude Code with --plugin-dir " + plugins() +
                             "/varlith, or run kelm plugin install again later\n");
  EXPECT_EQ(install.err, "");
  std::string version(trim(runKelm(bare, {"version"}).out));
  // The manifest holds the version without a leading v: a program that prints v1.2.3 must write
  // 1.2.3.
  if (version.starts_with("v")) version.erase(0, 1);
  auto manifest = read_json(plugins() + "/varlith/.claude-plugin/plugin.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["version"], version);
  auto market = read_json(plugins() + "/.claude-plugin/marketplace.json");
  ASSERT_TRUE(market);
  EXPECT_EQ((*market)["name"], "varlith");
  EXPECT_TRUE(read_file(codex() + "/varlith-orchestrate/SKILL.md").value_or("").starts_with("---\nname: varlith-orchestrate\n"));
  EXPECT_TRUE(fs::exists(codex() + "/varlith-worker/SKILL.md"));
  EXPECT_EQ(runKelm(bare, {"plugin", "status"}).out, "  plugin files: true\n  Codex skills: true\n");

  auto removed = runKelm(bare, {"plugin", "uninstall"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "  removed\n");
  // The plugin folder goes as a whole, but in Codex's folder just the two skills are checked, as
  // that folder may hold others.
  EXPECT_FALSE(fs::exists(plugins()));
  EXPECT_FALSE(fs::exists(codex() + "/varlith-orchestrate"));
  EXPECT_FALSE(fs::exists(codex() + "/varlith-worker"));
}

// Follows install, repeated install, failed install, status and uninstall with the fake claude,
// comparing the logged calls to see what was run and in which order.
TEST_F(Skills, PluginInClaudeCode) {
  const std::string installed = "  installed in Claude Code (new sessions get /varlith:orchestrate)\n";
  // The fake says this to every call; it matters for plugin list, where the name shows that the
  // plugin is installed.
  auto first = runKelm(withClaude("varlith@varlith  1.0.0  enabled"), {"plugin", "install"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(first.out.ends_with("  Codex skills: " + codex() + "\n" + installed)) << first.out;
  EXPECT_EQ(first.err, "");
  // The first three calls come from pluginInstall. The list, the second marketplace update and the
  // plugin update come from UpdateClaudePlugin.
  EXPECT_EQ(calls(), "plugin marketplace add " + plugins() +
                         "\nplugin marketplace update varlith\nplugin install varlith@varlith --scope user\nplugin "
                         "list\nplugin marketplace update varlith\nplugin update varlith@varlith --scope user\n");

  // The second time Claude Code says both are there already, and fails.
  auto again = runKelm(withClaude("Marketplace 'varlith' is ALREADY installed", 1), {"plugin", "install"});
  // Success in spite of the failing calls, because their output holds "already", here in capitals
  // to test that case does not matter.
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with(installed)) << again.out;
  EXPECT_EQ(again.err, "");
  // The list fails here as well, so the two update calls that follow it in the first install are
  // not made.
  EXPECT_EQ(calls(), "plugin marketplace add " + plugins() +
                         "\nplugin marketplace update varlith\nplugin install varlith@varlith --scope user\nplugin list\n");

  auto broken = runKelm(withClaude("no network", 1), {"plugin", "install"});
  EXPECT_EQ(broken.exit_code, 1);
  // Both lines appear, which shows that a failed marketplace call does not stop the install from
  // being tried; the failed install then sets the exit code.
  EXPECT_EQ(broken.err, "  marketplace: no network\n  install: no network\n");
  EXPECT_FALSE(broken.out.ends_with(installed));
  (void)calls();

  // The files and skills are still there after the failed install, since they are written before
  // claude is called.
  EXPECT_EQ(runKelm(withClaude("varlith@varlith"), {"plugin", "status"}).out,
            "  plugin files: true\n  Codex skills: true\n  Claude Code: true\n");
  // Same output but a failing code: the name alone is not enough for true.
  EXPECT_EQ(runKelm(withClaude("varlith@varlith", 1), {"plugin", "status"}).out,
            "  plugin files: true\n  Codex skills: true\n  Claude Code: false\n");
  (void)calls();

  auto removed = runKelm(withClaude(""), {"plugin", "uninstall"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "  removed\n");
  // The plugin is uninstalled before its marketplace is removed.
  EXPECT_EQ(calls(), "plugin uninstall varlith@varlith\nplugin marketplace remove varlith\n");
  EXPECT_FALSE(fs::exists(plugins()));
  EXPECT_FALSE(fs::exists(codex() + "/varlith-orchestrate"));
  EXPECT_FALSE(fs::exists(codex() + "/varlith-worker"));
}

}  // namespace
