// kelm skills, kelm --skill and kelm plugin: the guides this kelm carries,
// printed for the agent that asks, and the short skills that point Claude
// Code and Codex at them. The desktop reads the plain lines of plugin.

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/keeper.hpp"
#include "kelm/orch/plugin.hpp"

namespace kelm::cli {
namespace {

// The arguments after the first occurrence of word.
Args orchSkillsAfter(const Args& all, std::string_view word) {
  // No match gives the same empty list as a word that comes last. For "skills get worker" the part
  // after skills is "get worker".
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == word) return Args(all.begin() + std::ptrdiff_t(i) + 1, all.end());
  return {};
}

// Written by length and not as a format, so percent signs in a guide come out unchanged and no
// line break is added.
void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Claude Code fails when a thing is there already; its output, compared without regard to case,
// tells that from a real failure.
bool mentionsAlready(const std::string& out) { return to_lower(out).find("already") != std::string::npos; }

bool orchSkillsExists(const std::string& path) {
  // With an error code the check does not throw, and a path that cannot be looked at counts as
  // absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Writes the plugin files and the Codex skills first, then registers them with Claude Code.
// Without claude the written files are still of use, so that counts as success and the message
// tells how to load them.
int pluginInstall(const orch::ClaudeCaller& claude) {
  auto root = orch::WritePlugin(version());
  if (!root) {
    std::fprintf(stderr, "  %s\n", root.error().message().c_str());
    return 1;
  }
  std::printf("  plugin files: %s\n", root->c_str());
  if (auto codex = orch::WriteCodexSkills()) std::printf("  Codex skills: %s\n", codex->c_str());
  if (!claude) {
    std::printf(
        "  claude is not on PATH: start Claude Code with --plugin-dir %s/varlith, or run kelm plugin install again "
        "later\n",
        root->c_str());
    return 0;
  }
  // A failure here is only reported and the install is still tried; its result decides the exit
  // code.
  if (auto add = claude({"plugin", "marketplace", "add", *root}); add.failed && !mentionsAlready(add.out))
    std::fprintf(stderr, "  marketplace: %s\n", add.out.c_str());
  (void)claude({"plugin", "marketplace", "update", "varlith"});
  if (auto in = claude({"plugin", "install", "varlith@varlith", "--scope", "user"}); in.failed && !mentionsAlready(in.out)) {
    std::fprintf(stderr, "  install: %s\n", in.out.c_str());
    return 1;
  }
  // An install that was there already may hold older files, so an update follows. The wrapper
  // turns a failed call into an error that carries its output, the form this function takes.
  orch::UpdateClaudePlugin([&](const std::vector<std::string>& args) -> Result<std::string> {
    auto a = claude(args);
    if (a.failed) return fail(a.out);
    return a.out;
  });
  std::printf("  installed in Claude Code (new sessions get /varlith:orchestrate)\n");
  return 0;
}

// Claude Code is told first, while the folder its marketplace was added from still exists. Results
// are not checked, so a second uninstall also ends with "removed".
int pluginUninstall(const orch::ClaudeCaller& claude) {
  if (claude) {
    (void)claude({"plugin", "uninstall", "varlith@varlith"});
    (void)claude({"plugin", "marketplace", "remove", "varlith"});
  }
  orch::RemoveCodexSkills();
  std::error_code ec;
  std::filesystem::remove_all(orch::PluginRoot(), ec);
  std::printf("  removed\n");
  return 0;
}

// Prints plain true or false for each part. The Claude Code line is left out when claude was not
// found, which is not the same as false.
int pluginStatus(const orch::ClaudeCaller& claude) {
  auto word = [](bool b) { return b ? "true" : "false"; };
  std::printf("  plugin files: %s\n  Codex skills: %s\n", word(orchSkillsExists(orch::PluginRoot())),
              word(orchSkillsExists(orch::CodexSkillsDir() + "/varlith-orchestrate")));
  if (claude) {
    auto list = claude({"plugin", "list"});
    // A failed list counts as not installed even if its output names the plugin.
    std::printf("  Claude Code: %s\n", word(!list.failed && list.out.find("varlith") != std::string::npos));
  }
  return 0;
}

}  // namespace

namespace {

// The guide unchanged, or two blanks and why there is none.
int printGuide(std::string_view name) {
  auto g = orch::Guide(name);
  if (!g) {
    std::fprintf(stderr, "  %s\n", g.error().message().c_str());
    return 1;
  }
  print(*g);
  return 0;
}

}  // namespace

// Picks the guide by KELM_RUN, which startWorker sets in the worker's pane. An empty value counts
// as unset and gives the coordinator's guide.
int skillHere() {
  const char* run = std::getenv("KELM_RUN");
  return printGuide(run && *run ? "worker" : "orchestrate");
}

int skillsCommand(const Args& all) {
  Args rest = orchSkillsAfter(all, "skills");
  if (rest.empty()) return skillHere();
  if (rest[0] != "get" || rest.size() < 2) {
    std::printf("  kelm skills get orchestrate | worker | all\n");
    return 1;
  }
  if (rest[1] == "all") {
    // The guides are joined by one line break, and one that cannot be had is left out without
    // changing the exit code.
    print(orch::Guide("orchestrate").value_or("") + "\n" + orch::Guide("worker").value_or(""));
    return 0;
  }
  return printGuide(rest[1]);
}

int pluginCommand(const Args& all) {
  Args rest = orchSkillsAfter(all, "plugin");
  std::string verb = rest.empty() ? "" : rest[0];
  // Checked before claude is looked for, so a wrong verb prints the usage and touches nothing.
  if (verb != "install" && verb != "status" && verb != "uninstall") {
    std::printf("  kelm plugin install | status | uninstall\n");
    return 1;
  }
  // Looked for once: every call of this command goes to the same program.
  orch::ClaudeCaller claude = orch::ClaudeCallerOnPath();
  if (verb == "install") return pluginInstall(claude);
  if (verb == "uninstall") return pluginUninstall(claude);
  return pluginStatus(claude);
}

}  // namespace kelm::cli
