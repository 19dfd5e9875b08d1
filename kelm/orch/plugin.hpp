#pragma once
// The Claude Code plugin "varlith" (a local marketplace under the kelm home)
// and the same two skills for Codex, which teach an agent to coordinate
// workers or to behave as one by loading the installed kelm's guide.

#include <functional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::orch {

// Runs the Claude Code program with arguments: its combined output, or why it failed.
using ClaudeRunner = std::function<Result<std::string>(const std::vector<std::string>&)>;

std::string PluginRoot();
std::string CodexSkillsDir();
// Writes the marketplace, the manifest and both skills; the plugin root.
Result<std::string> WritePlugin(const std::string& version);
// Writes the two Codex skills; the Codex skills folder.
Result<std::string> WriteCodexSkills();
void RemoveCodexSkills();
// The version in the written manifest; empty when there is none.
std::string PluginVersion();
// Rewrites an installed plugin written for another version: whether it did.
Result<bool> RefreshPlugin(const std::string& version, const ClaudeRunner& runner);
// Has Claude Code take the rewritten plugin, when it has it installed.
void UpdateClaudePlugin(const ClaudeRunner& runner);

}  // namespace kelm::orch
