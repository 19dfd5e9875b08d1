/*
 * Writes two small skills, which tell an agent to load its real guide from the installed kelm,
 * into a local Claude Code marketplace and into the Codex skills folder. The version in the
 * written manifest is the only record of what is installed. A refresh compares it with the running
 * version, rewrites the files when they differ, and then has Claude Code update its own
 * installation. A plugin that was never written is left alone.
 */
#include "kelm/orch/plugin.hpp"

#include <cstdlib>
#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/home/home.hpp"

namespace kelm::orch {

namespace {

// Kept short on purpose of the text itself: it sends the agent to the guide printed by kelm, so
// the steps follow the installed program. The name line must stay exactly as codexSkill searches
// for it.
const char* orchestrateSkill =
    "---\n"
    "name: orchestrate\n"
    "description: \"Use when the user asks to split work across several coding agents, run agents in parallel, "
    "delegate a task to another agent and supervise it, or coordinate workers in tmux through kelm. Not for a "
    "single quick subagent.\"\n"
    "allowed-tools: \"Bash(kelm *)\"\n"
    "---\n"
    "\n"
    "This skill coordinates other coding agents (Claude Code, Codex) through kelm.\n"
    "Each worker runs in its own tmux window, and the user can watch the delegation\n"
    "graph while it works.\n"
    "\n"
    "Before any orchestration command, load the guide that matches the installed\n"
    "kelm:\n"
    "\n"
    "```bash\n"
    "kelm skills get orchestrate\n"
    "```\n"
    "\n"
    "Follow it exactly: `kelm orch start`, `kelm worker start` for each worker,\n"
    "`kelm worker wait`, `kelm worker read`, then report.\n";

// The description ties this skill to KELM_RUN, and the task is found through KELM_TASK_FILE. It is
// marked as not for the user to call.
const char* workerSkill =
    "---\n"
    "name: worker\n"
    "description: \"Use when the environment variable KELM_RUN is set: you were started as a worker by kelm "
    "orchestration and must report with kelm worker done.\"\n"
    "user-invocable: false\n"
    "allowed-tools: \"Bash(kelm *)\"\n"
    "---\n"
    "\n"
    "You are a worker of a kelm orchestration run. Your task is in the file named\n"
    "by the environment variable KELM_TASK_FILE.\n"
    "\n"
    "Load your obligations first:\n"
    "\n"
    "```bash\n"
    "kelm skills get worker\n"
    "```\n";

// Two-space indent and a final line break; the records below are built with
// their keys in alphabetical order.
std::string jsonFile(const Json& j) { return j.dump(2) + "\n"; }

// Creates the parent folders first, then replaces the file in one step, so a reader does not meet
// a half-written one.
Result<> writeFile(const std::string& path, const std::string& data) {
  std::filesystem::path p(path);
  if (auto r = make_dirs(p.parent_path().string(), 0755); !r) return r;
  return write_file_atomic(path, data, 0644);
}

// Swaps only the first whole name line, so "name: worker" becomes "name: varlith-worker" while the
// command "kelm skills get worker" further down keeps its name. A text without that line is
// returned unchanged.
std::string codexSkill(const char* text, const std::string& from, const std::string& to) {
  std::string s = text;
  std::string line = "name: " + from + "\n";
  if (auto at = s.find(line); at != std::string::npos) s.replace(at, line.size(), "name: " + to + "\n");
  return s;
}

// Drops a single leading v: both "v1.2.3" and "1.2.3" give "1.2.3". Versions are stored and
// compared in this form.
std::string bare(std::string v) {
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  return v;
}

}  // namespace

std::string PluginRoot() { return home::Dir() + "/plugins"; }

std::string CodexSkillsDir() {
  // A CODEX_HOME that is set but empty counts as unset.
  if (const char* c = std::getenv("CODEX_HOME"); c && *c) return std::string(c) + "/skills";
  const char* h = std::getenv("HOME");
  return std::string(h ? h : "") + "/.codex/skills";
}

Result<std::string> WritePlugin(const std::string& version) {
  std::string root = PluginRoot();
  // The source is relative to the marketplace root and must match the folder the manifest and
  // skills are written to below.
  Json market = {
      {"metadata", {{"description", "Orchestration for kelm: coding agents handing work to other coding agents in tmux"}}},
      {"name", "varlith"},
      {"owner", {{"name", "KAVRO Inc."}}},
      {"plugins", Json::array({Json{{"description", "Delegate work to other coding agents in tmux through kelm"},
                                    {"name", "varlith"},
                                    {"source", "./varlith"}}})}};
  Json manifest = {{"author", {{"name", "KAVRO Inc."}}},
                   {"description", "Delegate work to other coding agents in tmux through kelm, and watch it as a graph"},
                   {"name", "varlith"},
                   {"version", bare(version)}};
  const std::pair<std::string, std::string> files[] = {
      {root + "/.claude-plugin/marketplace.json", jsonFile(market)},
      {root + "/varlith/.claude-plugin/plugin.json", jsonFile(manifest)},
      {root + "/varlith/skills/orchestrate/SKILL.md", orchestrateSkill},
      {root + "/varlith/skills/worker/SKILL.md", workerSkill},
  };
  // Stops at the first failure; files written before it stay.
  for (auto& [path, data] : files)
    if (auto r = writeFile(path, data); !r) return fail(r.error());
  return root;
}

Result<std::string> WriteCodexSkills() {
  std::string dir = CodexSkillsDir();
  if (auto r = writeFile(dir + "/varlith-orchestrate/SKILL.md",
                         codexSkill(orchestrateSkill, "orchestrate", "varlith-orchestrate"));
      !r)
    return fail(r.error());
  if (auto r = writeFile(dir + "/varlith-worker/SKILL.md", codexSkill(workerSkill, "worker", "varlith-worker")); !r)
    return fail(r.error());
  return dir;
}

// Errors are dropped, so calling it with nothing installed does no harm. Other skills in the
// folder are not touched.
void RemoveCodexSkills() {
  std::error_code ec;
  std::filesystem::remove_all(CodexSkillsDir() + "/varlith-orchestrate", ec);
  std::filesystem::remove_all(CodexSkillsDir() + "/varlith-worker", ec);
}

std::string PluginVersion() {
  auto j = read_json(PluginRoot() + "/varlith/.claude-plugin/plugin.json");
  // A manifest that is missing, unreadable or not an object gives an empty version, which
  // RefreshPlugin takes as not installed.
  if (!j || !j->is_object()) return {};
  auto it = j->find("version");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<bool> RefreshPlugin(const std::string& version, const ClaudeRunner& runner) {
  std::string written = PluginVersion();
  // The stored version is already bare, so only the new one is stripped: "v1.0.0" against a
  // written "1.0.0" changes nothing.
  if (written.empty() || bare(version) == written) return false;
  if (auto r = WritePlugin(version); !r) return fail(r.error());
  std::error_code ec;
  // The Codex skills are rewritten only where they were installed before. A failure here does not
  // fail the refresh, as the plugin itself is already written.
  if (std::filesystem::is_directory(CodexSkillsDir() + "/varlith-orchestrate", ec)) (void)WriteCodexSkills();
  if (runner) UpdateClaudePlugin(runner);
  return true;
}

// The runner must be callable; RefreshPlugin checks that before it calls. The files have to be
// rewritten first, since Claude Code is told to read them again.
void UpdateClaudePlugin(const ClaudeRunner& runner) {
  auto list = runner({"plugin", "list"});
  // A failed listing is treated like one without the plugin. Otherwise the marketplace is updated
  // before the plugin that comes from it, and the outcome of both commands is ignored.
  if (!list || list->find("varlith@varlith") == std::string::npos) return;
  (void)runner({"plugin", "marketplace", "update", "varlith"});
  (void)runner({"plugin", "update", "varlith@varlith", "--scope", "user"});
}

}  // namespace kelm::orch
