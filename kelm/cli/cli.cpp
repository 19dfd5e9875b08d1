/*
 * Turns the command line into a call of one command function and returns its exit code. Run()
 * stores the version, then lets a version flag and after it a help request win over everything
 * else, and only then looks for the command word. The word is looked up in kCommands, whose Takes
 * value decides which arguments the function gets; without a word the arguments go to skillHere()
 * or start(). knownCommand() reads the same table, so a new record is enough to make a word both
 * known and runnable.
 */
#include "kelm/cli/cli.hpp"

#include <cstdio>
#include <cstdlib>

#include "kelm/cli/ci.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/doc.hpp"
#include "kelm/cli/help.hpp"
#include "kelm/cli/hooks.hpp"
#include "kelm/cli/join.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/cli/preflight.hpp"
#include "kelm/cli/project.hpp"
#include "kelm/cli/ptys.hpp"
#include "kelm/cli/require.hpp"
#include "kelm/cli/restore.hpp"
#include "kelm/cli/route.hpp"
#include "kelm/cli/sessions.hpp"
#include "kelm/cli/set.hpp"
#include "kelm/cli/share.hpp"
#include "kelm/cli/status.hpp"
#include "kelm/cli/stop.hpp"
#include "kelm/cli/tooling.hpp"
#include "kelm/cli/upkeep.hpp"
#include "kelm/account/account.hpp"
#include "kelm/tui/ui.hpp"

namespace kelm::cli {
namespace {

// Which arguments a command receives.
enum class Takes { All, After, None };

struct Command {
  std::string_view word;
  Takes takes;
  int (*run)(const Args&);  // null: the command comes with a later release
};

// Relies on the setVersion() call at the top of Run().
int versionCommand(const Args&) {
  std::printf("%s\n", version().c_str());
  return 0;
}

int helpCommand(const Args&) {
  // The help lookup answers every `help` before the dispatch gets here.
  std::fputs(topHelp().data(), stdout);
  return 0;
}

int uiCommand(const Args& args) { return tui::Run(requireAgent(), args); }

// Fits preflightCommand(), which takes no arguments, to the signature the table needs.
int preflightEntry(const Args&) { return preflightCommand(); }

// The signed-out state is cleared before signIn() runs, and not after it has succeeded.
int loginEntry(const Args& args) {
  account::ClearSignedOut();
  return signIn(args);
}

// One record per command word; the dispatch only walks this table.
constexpr Command kCommands[] = {
    {"url", Takes::None, printURL},
    {"ls", Takes::All, list},
    {"list-sessions", Takes::All, list},
    {"attach", Takes::All, attach},
    {"stop", Takes::All, stop},
    {"exit", Takes::All, stop},
    {"status", Takes::All, statusCommand},
    {"rollback", Takes::None, rollback},
    {"login", Takes::All, loginEntry},
    {"logout", Takes::None, logoutCommand},
    {"whoami", Takes::None, whoami},
    {"machines", Takes::None, listMachines},
    {"rename", Takes::All, rename},
    {"upgrade", Takes::All, upgradeCommand},
    {"update", Takes::All, upgradeCommand},
    {"service", Takes::All, serviceCommand},
    {"restart", Takes::All, restartShare},
    {"route", Takes::All, routeCommand},
    {"relay", Takes::All, relayCommand},
    {"set", Takes::All, setCommand},
    {"ptys", Takes::All, ptysCommand},
    {"version", Takes::None, versionCommand},
    {"help", Takes::All, helpCommand},
    {"ui", Takes::After, uiCommand},
    {"orch", Takes::All, orchCommand},
    {"worker", Takes::All, workerCommand},
    {"task", Takes::All, taskCommand},
    {"gate", Takes::All, gateCommand},
    {"goal", Takes::After, goalCommand},
    {"project", Takes::All, projectCommand},
    {"skills", Takes::All, skillsCommand},
    {"plugin", Takes::All, pluginCommand},
    {"doc", Takes::All, docCommand},
    {"hooks", Takes::After, hooksCommand},
    {"usage", Takes::After, usageCommand},
    {"awake", Takes::After, awakeCommand},
    {"history", Takes::All, historyCommand},
    {"ci", Takes::All, ciCommand},
    {"restore", Takes::All, restoreCommand},
    {"__relay", Takes::All, relayChild},
    {"__tailscale", Takes::All, tailscaleChild},
    {"__keepalive", Takes::All, keepaliveCommand},
    {"__preflight", Takes::None, preflightEntry},
    {"__handover", Takes::None, handover},
    {"__restart", Takes::None, restartNow},
    {"__upgrade", Takes::All, remoteUpgrade},
};

// A string_view need not end in a null byte, so its length is passed along for printf.
int notYet(std::string_view what) {
  std::fprintf(stderr, "%.*s is not available yet\n", int(what.size()), what.data());
  return 1;
}

}  // namespace

// Exact match only; the words that begin with two underscores count as known too.
bool knownCommand(std::string_view word) {
  for (const auto& c : kCommands)
    if (c.word == word) return true;
  return false;
}

int Run(const std::string& v, const Args& args) {
  setVersion(v);
  // The flag counts anywhere, even behind a command word: "kelm stop -v" prints the version and
  // stops nothing.
  for (const auto& a : args)
    if (a == "--version" || a == "-v") {
      std::printf("%s\n", version().c_str());
      return 0;
    }
  if (auto help = helpFor(args)) {
    std::fputs(help->c_str(), stdout);
    return 0;
  }
  auto wi = commandWordIndex(args);
  // --skill is looked for only when there is no command word; otherwise it is left to the command.
  if (!wi) {
    for (const auto& a : args)
      if (a == "--skill") return skillHere();
    return start(args);
  }
  const std::string& word = args[*wi];
  for (const auto& c : kCommands) {
    if (c.word != word) continue;
    if (!c.run) return notYet("kelm " + word);
    // For "kelm goal a b", After passes "a" and "b". All passes the whole line including the
    // command word and whatever stood before it, which is why ciCommand searches for "ci" itself.
    // None passes an empty list, so extra words are dropped.
    switch (c.takes) {
      case Takes::All: return c.run(args);
      case Takes::None: return c.run({});
      case Takes::After: return c.run(Args(args.begin() + std::ptrdiff_t(*wi) + 1, args.end()));
    }
  }
  // Reached when the word is not in the table: the general help goes to stdout, but the exit code
  // is 1.
  std::fputs(topHelp().data(), stdout);
  return 1;
}

}  // namespace kelm::cli
