/*
 * Runs kelm's plugin subcommands and turns each outcome, including a failure to run, into a
 * PluginCheck the views can show. A status job looks kelm up when it is given no program and hands
 * the one it found back in its result, which has the form a change job needs. Both jobs end in the
 * same status query, so a change reports the state found after it.
 */
#include "desktop/core/online/skills.hpp"

#include <fmt/format.h>

#include "desktop/core/files.hpp"

namespace varlith::core {

namespace {
// A process ended by a signal has no exit code of its own, so it yields nullopt and can't pass for
// an exit of 0 or 1.
std::optional<std::int32_t> exit_code(const ExitStatus& s) {
  if (s.signaled) return std::nullopt;
  return s.code;
}
std::string_view yes(state::Presence p) { return p == state::Presence::Present ? "true" : "false"; }
}  // namespace

std::string plugin_check_text(const PluginCheck& c) {
  if (auto* u = std::get_if<PluginUnsupported>(&c)) return u->text;
  if (auto* f = std::get_if<PluginFailed>(&c)) return f->text;
  return "";
}

std::string plugin_check_debug(const PluginCheck& c) {
  std::string quoted;
  if (auto* s = std::get_if<state::PluginStatus>(&c)) {
    std::string_view claude = s->claude == state::ClaudePlugin::NotFound ? "None"
                              : s->claude == state::ClaudePlugin::Present ? "Some(true)"
                                                                           : "Some(false)";
    return fmt::format("Status(Status {{ files: {}, codex: {}, claude: {} }})", yes(s->files), yes(s->codex), claude);
  }
  // Written as a JSON string, so quotes and line breaks in the text come out escaped.
  json::write_string(quoted, plugin_check_text(c));
  return fmt::format("{}({})", std::holds_alternative<PluginUnsupported>(c) ? "Unsupported" : "Failed", quoted);
}

std::string_view skills_action_label(SkillsAction a) { return a == SkillsAction::Install ? "Install" : "Uninstall"; }
std::string_view skills_action_arg(SkillsAction a) { return a == SkillsAction::Install ? "install" : "uninstall"; }

Task<PluginCheck> kelm_plugin_status(SkillsProgram p) {
  std::vector<std::string> args;
  args.push_back("plugin");
  args.push_back("status");
  auto run = co_await run_kelm(p.program, p.path_text, std::move(args), 60);
  if (!run) co_return PluginFailed{run.error().chain()};
  auto exit = exit_code(run->status);
  auto read = state::parse_plugin_status(run->out, run->err, exit, p.program.version);
  if (auto* s = std::get_if<state::PluginStatus>(&read)) co_return *s;
  // The reader words both refusals as text; an exit of 1 with output is the
  // kelm without a plugin command.
  std::string text = std::get<std::string>(read);
  // Only standard output counts here: an exit of 1 whose output is blank stays PluginFailed, as do
  // other codes and a death by signal.
  if (exit && *exit == 1 && !trim_unicode_space(utf8_lossy(run->out)).empty()) co_return PluginUnsupported{text};
  co_return PluginFailed{text};
}

Task<SkillsStatusResult> skills_status_job(std::optional<SkillsProgram> program) {
  if (!program) {
    auto path_text = co_await login_shell_path();
    auto choice = co_await resolve_kelm(path_text);
    if (!choice) co_return SkillsStatusResult{std::nullopt, PluginFailed{"kelm was not found on this machine"}};
    // Kept in the parameter so that the result below carries the program along with its status.
    program = SkillsProgram{choice->program, path_text};
  }
  auto status = co_await kelm_plugin_status(*program);
  co_return SkillsStatusResult{program, std::move(status)};
}

Task<SkillsChangeResult> skills_change_job(SkillsAction action, SkillsProgram program) {
  std::vector<std::string> args;
  args.push_back("plugin");
  args.emplace_back(skills_action_arg(action));
  auto run = co_await run_kelm(program.program, program.path_text, std::move(args), 180);
  // Asked before the run's own result is looked at, so even a change that could not run or timed
  // out reports the present state.
  auto after = co_await kelm_plugin_status(program);
  SkillsChangeResult r{"", false, after, action};
  if (!run) {
    r.message = run.error().chain();
    co_return r;
  }
  // Holds either the parsed status or the refusal's text, the two forms plugin_change_text words
  // its message from.
  std::variant<state::PluginStatus, std::string> seen;
  if (auto* s = std::get_if<state::PluginStatus>(&after)) seen = *s;
  else seen = plugin_check_text(after);
  auto text = state::plugin_change_text(action == SkillsAction::Uninstall, run->out, run->err, exit_code(run->status), seen);
  r.message = std::move(text.text);
  r.succeeded = text.ok;
  co_return r;
}

}  // namespace varlith::core
