/*
 * Holds the tables of flags that commands accept, and checks an argument list against one of them.
 * checkFlags walks the arguments once from left to right and returns a message for the first
 * unknown flag; it stores no values. The spec tells it which flags consume the next argument, and
 * the hints replace the general message for flags that belong elsewhere. Each table is a
 * function-local static, so the returned references stay valid between calls.
 */
#include "kelm/cli/flags.hpp"

namespace kelm::cli {

// Built on first use, so the hook and status-line entries never pay for them.
const FlagSpec& globalFlags() {
  // checkFlags looks here only for the name and ignores the bool, so a global flag never consumes
  // the next argument.
  static const FlagSpec s = {{"--json", false}, {"--help", false}, {"-h", false}};
  return s;
}
const FlagSpec& workerStartFlags() {
  static const FlagSpec s = {{"--agent", true},   {"--task", true},  {"--name", true},    {"--owns", true},
                             {"--cwd", true},     {"--machine", true}, {"--fan", true},   {"--split", false},
                             {"--worktree", false}, {"--any-size", false}};
  return s;
}
const FlagSpec& taskCreateFlags() {
  static const FlagSpec s = {
      {"--task", true}, {"--deps", true}, {"--agent", true}, {"--owns", true}, {"--worktree", false}};
  return s;
}
const FlagSpec& taskStartFlags() {
  static const FlagSpec s = {{"--agent", true}, {"--split", false}, {"--cwd", true}, {"--worktree", false}};
  return s;
}
const FlagSpec& projectFlags() {
  static const FlagSpec s = {{"-o", true}, {"--with-conversations", false}, {"--map", true}, {"--force", false}};
  return s;
}
// A hint is reached only for a flag that is missing from the command's own spec, as --deps is from
// workerStartFlags.
const FlagHints& workerStartHints() {
  static const FlagHints h = {
      {"--deps",
       "dependencies are kelm task create's: kelm task create <name> --deps a,b, then kelm task start <name>"}};
  return h;
}
const FlagHints& taskStartHints() {
  static const FlagHints h = {
      {"--machine",
       "kelm task start runs its worker on this machine; tasks on another machine are not done yet. Start it there "
       "with kelm worker start --machine <machine> --task <the task's file>"},
      {"--fan",
       "kelm task start starts one worker; for several on the same task use kelm worker start --fan <n> --task <the "
       "task's file>"},
      {"--deps", "a task's dependencies are given when it is created: kelm task create <name> --deps a,b"},
      {"--owns", "a task's owned paths are given when it is created: kelm task create <name> --owns …"},
  };
  return h;
}

std::string checkFlags(const Args& args, const FlagSpec& spec, const FlagHints* hints) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("-") || a == "-") continue;
    auto eq = a.find('=');
    // Without "=" eq is npos and the whole argument is the name; "--fan=3" gives "--fan".
    std::string_view name = std::string_view(a).substr(0, eq);
    if (auto it = spec.find(name); it != spec.end()) {
      // "--fan 3" skips the 3, so a value that starts with "-" is not taken for a flag. "--fan=3"
      // already carries its value and skips nothing. A value flag at the very end just ends the
      // loop.
      if (it->second && eq == std::string::npos) ++i;
      continue;
    }
    if (globalFlags().contains(name)) continue;
    // hints may be null, and then the list of accepted flags is the answer.
    if (hints)
      if (auto h = hints->find(name); h != hints->end()) return std::string(name) + ": " + h->second;
    // std::map keeps byte order, which is the order the message lists them in.
    std::string list;
    for (const auto& [flag, _] : spec) list += (list.empty() ? "" : " ") + flag;
    return std::string(name) + " is not a flag of this command (it takes " + list + ")";
  }
  return "";
}

}  // namespace kelm::cli
