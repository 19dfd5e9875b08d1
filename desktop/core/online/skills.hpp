#pragma once
// kelm's orchestration skills for the coding agents, as the desktop asks
// kelm about them and has kelm install or remove them.

#include <optional>
#include <string>
#include <variant>

#include "desktop/core/kelm.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/state/helpers.hpp"

namespace varlith::core {

// The kelm to run and the login shell's PATH it was found with.
struct SkillsProgram {
  KelmProgram program;
  std::optional<std::string> path_text;
};

struct PluginUnsupported {
  std::string text;
};
struct PluginFailed {
  std::string text;
};
using PluginCheck = std::variant<state::PluginStatus, PluginUnsupported, PluginFailed>;
// The text of a check that is not a status, for the outcome's wording.
std::string plugin_check_text(const PluginCheck& c);
// "Status { files: true, codex: true, claude: None }", "Failed(\"...\")".
std::string plugin_check_debug(const PluginCheck& c);

enum class SkillsAction { Install, Uninstall };
std::string_view skills_action_label(SkillsAction a);  // "Install"
std::string_view skills_action_arg(SkillsAction a);    // "install"

struct SkillsStatusResult {
  std::optional<SkillsProgram> program;
  PluginCheck status;
};
struct SkillsChangeResult {
  std::string message;
  bool succeeded = false;
  PluginCheck status;
  SkillsAction action;
};

// `kelm plugin status` within 60 s, read by its lines.
Task<PluginCheck> kelm_plugin_status(SkillsProgram program);
// Without a program, kelm is looked up from scratch.
Task<SkillsStatusResult> skills_status_job(std::optional<SkillsProgram> program);
// `kelm plugin install|uninstall` within 180 s, then the status again.
Task<SkillsChangeResult> skills_change_job(SkillsAction action, SkillsProgram program);

}  // namespace varlith::core
