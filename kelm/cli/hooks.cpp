#include "kelm/cli/hooks.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/home/home.hpp"

namespace kelm::cli {

namespace {

using hooks::Agent;
using hooks::Env;
using hooks::Outcome;
using hooks::SetInfo;

std::string known() {
  std::vector<std::string> ids;
  for (const auto& a : hooks::Agents())
    if (a.Hookable()) ids.push_back(a.ID);
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
  return out;
}

std::string describeSet(const SetInfo& s, const std::string& id) {
  if (s.state == "installed") return fmt::format("installed {}(v{}){}", D, s.version, R);
  if (s.state == "outdated")
    return fmt::format("{}outdated{} ({}; this kelm wants v{}) — kelm hooks install updates them", Y, R,
                       s.version > 0 ? fmt::format("v{}", s.version) : std::string("an older kelm"), s.required);
  if (s.state == "partial") {
    if (s.missing.empty())
      return fmt::format("{}changed by hand{} (not as this kelm writes it) — kelm hooks install writes it again", Y, R);
    std::string m;
    for (std::size_t i = 0; i < s.missing.size(); ++i) m += (i ? ", " : "") + s.missing[i];
    return fmt::format("{}partly installed{} (no {}) — kelm hooks install", Y, R, m);
  }
  return fmt::format("{}not installed{} — kelm hooks install {}", D, R, id);
}

std::string describeAuto(const Env& e) {
  auto p = hooks::ReadPrefs(e);
  if (p.autoOn && !*p.autoOn) return "automatic updates: off — kelm hooks auto on";
  if (hooks::Consented(e))
    return "automatic updates: on — kelm updates outdated hooks when it starts, with a backup (kelm hooks auto off)";
  return "automatic updates: on once kelm's hooks are installed here";
}

void hookHealth(const Env& e, const Agent& a) {
  const std::string indent(23, ' ');
  if (a.ID == "codex") {
    auto [pr, ran] = hooks::ProbeCodex(e);
    if (ran && !pr.OK) {
      std::string sh;
      for (std::size_t i = 0; i < pr.Shell.size(); ++i) sh += (i ? " " : "") + pr.Shell[i];
      std::printf("%s", fmt::format("{}{}does not run here{}: {} {} exits {}", indent, Rd, R, sh, quote(pr.Command),
                                    pr.Exit).c_str());
      if (!pr.Saying.empty()) std::printf(" (%s)", pr.Saying.c_str());
      std::printf(" — kelm hooks install codex writes it again\n");
    }
  }
  auto j = read_json(home::Dir() + "/hook-last/" + a.ID + ".json");
  std::string outcome = j && j->is_object() ? j->value("outcome", "") : "";
  if (outcome.empty()) {
    std::printf("%s%shas not run since this kelm began keeping track%s\n", indent.c_str(), D.c_str(), R.c_str());
    return;
  }
  int64_t at = (*j).contains("at") && (*j)["at"].is_number_integer() ? (*j)["at"].get<int64_t>() : 0;
  std::string event = j->value("event", "");
  static const std::map<std::string, std::string> texts = {
      {"delivered", "kelm took it"},
      {"spooled", "kelm was not running; kept for when it is"},
      {"dropped", "kelm did not take a tool hook in time; counted in the agent's log"},
      {"outside-tmux", "outside tmux, so nothing was sent (no pane to say it happened in)"},
      {"unreadable", "its input was not something kelm reads"}};
  auto it = texts.find(outcome);
  std::string colour = outcome == "outside-tmux" || outcome == "unreadable" ? Y : D;
  std::printf("%s%slast ran %s%s: %s%s\n", indent.c_str(), colour.c_str(), ago(at).c_str(),
              event.empty() ? "" : (" (" + event + ")").c_str(), it == texts.end() ? outcome.c_str() : it->second.c_str(),
              R.c_str());
}

bool printOutcome(const std::string& label, const Outcome& o) {
  if (o.err) {
    std::printf("  %s: %s\n", label.c_str(), o.err->message().c_str());
    return false;
  }
  if (!o.res.Note.empty()) {
    std::printf("  %s: %s%s%s\n", label.c_str(), D.c_str(), o.res.Note.c_str(), R.c_str());
  } else if (o.res.Changed) {
    std::printf("  %s: updated %s\n", label.c_str(), o.res.File.c_str());
    if (!o.res.Backup.empty()) std::printf("  %s  backup %s%s\n", D.c_str(), o.res.Backup.c_str(), R.c_str());
  } else {
    std::printf("  %s: %salready as it should be%s\n", label.c_str(), D.c_str(), R.c_str());
  }
  return true;
}

int status(const Env& e) {
  for (const auto& a : hooks::Agents()) {
    bool found = a.Found(e);
    if (found && a.Hookable()) {
      SetInfo s = a.Info(e);
      std::printf("  %-20s %s\n", a.Name.c_str(), describeSet(s, a.ID).c_str());
      if (s.state != "none") hookHealth(e, a);
    } else if (found) {
      std::printf("  %-20s %sfound; kelm has no hooks for it yet (%s)%s\n", a.Name.c_str(), D.c_str(), a.Why.c_str(),
                  R.c_str());
    } else if (a.Hookable()) {
      std::printf("  %-20s %snot on this machine%s\n", a.Name.c_str(), D.c_str(), R.c_str());
    }
  }
  if (hooks::StatuslineOn(e))
    std::printf("  %-20s on %s(kelm hooks uninstall --usage)%s\n", "plan limits", D.c_str(), R.c_str());
  else
    std::printf("  %-20s %soff — kelm hooks install --usage (Claude Code; Codex needs nothing)%s\n", "plan limits",
                D.c_str(), R.c_str());
  std::printf("\n  %s%s%s\n", D.c_str(), describeAuto(e).c_str(), R.c_str());
  return 0;
}

// The agents the operands name, or none with the message printed.
std::optional<std::vector<Agent>> select(const Env& e, const std::vector<std::string>& ops) {
  std::vector<Agent> out;
  auto table = hooks::Agents();
  if (ops.empty()) {
    for (const auto& a : table)
      if (a.Hookable() && a.Found(e)) out.push_back(a);
    if (out.empty()) std::printf("  %sno agent kelm can hook was found on this machine%s\n", D.c_str(), R.c_str());
    return out;
  }
  for (const auto& op : ops) {
    std::string id = to_lower(op);
    const Agent* row = nullptr;
    for (const auto& a : table)
      if (a.ID == id) row = &a;
    if (!row) {
      std::fprintf(stderr, "  no agent called %s — %s\n", quote(op).c_str(), known().c_str());
      return std::nullopt;
    }
    if (!row->Hookable()) {
      std::fprintf(stderr, "  kelm cannot hook %s: %s\n", row->Name.c_str(), row->Why.c_str());
      return std::nullopt;
    }
    out.push_back(*row);
  }
  return out;
}

}  // namespace

std::string andList(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + " and " + names.back();
}

int hooksCommand(const Args& args) {
  Env e = hooks::DefaultEnv();
  std::string sub = args.empty() ? "" : args[0];
  bool usage = false;
  std::vector<std::string> ops;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--usage") usage = true;
    else ops.push_back(args[i]);
  }
  const std::string label = "Claude Code status line";
  bool remove = sub == "uninstall" || sub == "remove";
  if (usage) {
    if (sub == "install") {
      auto o = hooks::InstallStatusline(e);
      if (!printOutcome(label, o)) return 1;
      std::printf("\n  %sClaude's 5-hour and weekly limits reach the phones after its next message (kelm usage shows "
                  "them here). What was your status line still shows: kelm runs it. Undo with: kelm hooks uninstall "
                  "--usage%s\n",
                  D.c_str(), R.c_str());
      return 0;
    }
    if (remove) return printOutcome(label, hooks::UninstallStatusline(e)) ? 0 : 1;
    std::printf("  kelm hooks install --usage | kelm hooks uninstall --usage\n");
    return 1;
  }
  if (sub.empty() || sub == "status") return status(e);
  if (sub == "auto") {
    if (ops.empty()) {
      std::printf("  %s\n", describeAuto(e).c_str());
      return 0;
    }
    if (ops.size() != 1 || (ops[0] != "on" && ops[0] != "off")) {
      std::printf("  kelm hooks auto [on|off]\n");
      return 1;
    }
    if (auto w = hooks::SetAuto(e, ops[0] == "on"); !w) {
      std::fprintf(stderr, "  %s\n", w.error().message().c_str());
      return 1;
    }
    std::printf("  %s\n", describeAuto(e).c_str());
    return 0;
  }
  if (sub == "install" || remove) {
    auto sel = select(e, ops);
    if (!sel) return 1;
    bool ok = true;
    for (const auto& a : *sel) {
      ok = printOutcome(a.Name, sub == "install" ? a.Install(e) : a.Uninstall(e)) && ok;
      if (remove && a.ID == "claude" && hooks::StatuslineOn(e)) ok = printOutcome(label, hooks::UninstallStatusline(e)) && ok;
    }
    // A refusal stays the last word: no line says the sessions report in.
    if (sub == "install" && !sel->empty() && ok) {
      (void)hooks::RecordConsent(e);
      std::printf("\n  %sSessions started from now on report to kelm; restart running ones to pick up new hooks. "
                  "Remove with: kelm hooks uninstall%s\n",
                  D.c_str(), R.c_str());
    }
    return ok ? 0 : 1;
  }
  std::printf("  kelm hooks install | uninstall | status | auto [on|off]  [%s]   install --usage | uninstall --usage\n",
              known().c_str());
  return 1;
}

std::string hookOfferMarker() { return home::Dir() + "/hooks-offered"; }

bool offeredHooks() {
  std::error_code ec;
  return std::filesystem::exists(hookOfferMarker(), ec);
}

void markHooksOffered() {
  (void)make_dirs(home::Dir(), 0755);
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm lt {};
  localtime_r(&now, &lt);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &lt);
  std::string s = buf;
  if (s.size() > 5) s.insert(s.size() - 2, ":");
  (void)write_file_atomic(hookOfferMarker(), s + "\n", 0644);
}

bool askHooks(std::FILE* in, std::FILE* out, const std::vector<Agent>& agents) {
  std::vector<std::string> names;
  for (const auto& a : agents) names.push_back(a.Name);
  std::fprintf(out, "\n  %sFound %s on this machine.%s\n", D.c_str(), andList(names).c_str(), R.c_str());
  std::fprintf(out, "  Let it report to kelm, so the phone app can follow what it is doing —\n");
  std::fprintf(out, "  what it is working on, when it asks a question, when it is done.\n");
  std::fprintf(out, "  %sIt changes only that agent's own settings file, and %skelm hooks uninstall%s%s takes it out.%s\n",
               D.c_str(), R.c_str(), D.c_str(), D.c_str(), R.c_str());
  std::fprintf(out, "\n  %sInstall hooks?%s %s(recommended)%s %s[Y/n]%s ", B.c_str(), R.c_str(), G.c_str(), R.c_str(),
               D.c_str(), R.c_str());
  std::fflush(out);
  char buf[4096];
  bool got = std::fgets(buf, sizeof buf, in) != nullptr;
  std::fprintf(out, "\n");
  if (!got) return false;
  std::string a = to_lower(trim(buf));
  return a.empty() || a == "y" || a == "yes";
}

void offerHooks() {
  if (offeredHooks() || !isTTY(stdin) || !isTTY(stdout)) return;
  Env e = hooks::DefaultEnv();
  auto agents = hooks::Hookable(e);
  if (agents.empty()) return;
  markHooksOffered();
  if (!askHooks(stdin, stdout, agents)) {
    std::printf("  %snot now — kelm hooks install when you want them%s\n\n", D.c_str(), R.c_str());
    return;
  }
  (void)hooks::RecordConsent(e);
  bool ok = true;
  for (const auto& a : agents) {
    auto o = a.Install(e);
    ok = ok && !o.err;
    if (o.err) std::printf("  %s: %s\n", a.Name.c_str(), o.err->message().c_str());
    else if (o.res.Changed) std::printf("  %s: %sreporting to kelm%s\n", a.Name.c_str(), D.c_str(), R.c_str());
    else std::printf("  %s: %salready as it should be%s\n", a.Name.c_str(), D.c_str(), R.c_str());
  }
  if (!ok) {
    std::printf("\n");
    return;
  }
  std::printf("\n  %sSessions started from now on report in; restart running ones to pick them up.\n  Remove them any "
              "time with %skelm hooks uninstall%s%s\n\n",
              D.c_str(), R.c_str(), D.c_str(), R.c_str());
}

std::string hooksNotice(std::chrono::system_clock::time_point now, const Env& e) {
  std::string out;
  auto p = hooks::ReadPrefs(e);
  int64_t nowMs = unix_millis(now);
  if (p.lastAuto && nowMs - p.lastAuto->at < 24LL * 3600 * 1000)
    for (const auto& c : p.lastAuto->changes)
      out += fmt::format("  {}{}: agent hooks updated to v{} {}(backup {}; kelm hooks auto off to stop){}\n", D, c.name,
                         c.to, D, c.backup, R);
  for (const auto& a : hooks::Incomplete(e))
    out += fmt::format("  {}{}: agent hooks {} — run {}kelm hooks install{}\n", Y, a.Name,
                       a.Info(e).state == "outdated" ? "outdated" : "partly installed", B, R);
  return out.empty() ? out : out + "\n";
}

std::string partialHooksNotice() { return hooksNotice(std::chrono::system_clock::now(), hooks::DefaultEnv()); }

}  // namespace kelm::cli
