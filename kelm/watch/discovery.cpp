// Pane discovery: every round lists the server's panes and brings the pane
// table in line with them.
#include <re2/re2.h>

#include <charconv>
#include <map>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/watch/psmux.hpp"
#include "kelm/watch/discovery.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

const char* const kPaneFormat =
    "#{pane_id}|~|#{session_name}|~|#{session_group}|~|#{window_index}|~|#{pane_index}|~|"
    "#{pane_current_command}|~|#{window_name}|~|#{pane_tty}|~|"
    "#{@kelm-run}|^|#{@kelm-role}|^|#{@kelm-parent}|^|#{@kelm-name}|^|#{@kelm-done}|^|#{@kelm-task}|^|"
    "#{@kelm-worktree}|^|#{@kelm-fan}|^|#{@kelm-in-run}|^|#{@kelm-adopted}|^|#{@kelm-about}|^|"
    "#{@kelm-brief-state}|^|#{@kelm-brief-at}|^|#{@kelm-brief}|^|#{@kelm-summary}|~|#{pane_title}";

namespace {

// s split at sep into at most n parts, the last keeping further separators.
std::vector<std::string_view> splitN(std::string_view s, std::string_view sep, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

int number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// tmux saying that no server runs: the panes are really gone.
bool noServer(const Error& e) {
  const auto& m = e.message();
  return m.find("no server running") != std::string::npos || m.find("error connecting to") != std::string::npos;
}

}  // namespace

std::vector<paneRow> parsePanes(std::string_view out) {
  std::vector<paneRow> rows;
  std::map<std::string, std::vector<std::string>> members;
  for (auto line : lines(out)) {
    auto f = splitN(line, "|~|", 10);
    if (f.size() < 8 || !f[0].starts_with("%")) continue;
    paneRow r;
    r.id = f[0];
    r.session = f[1];
    r.group = f[2];
    r.window = number(f[3]);
    r.pane = number(f[4]);
    r.command = f[5];
    r.wname = f[6];
    if (f.size() == 8) {
      r.title = f[7];
    } else if (f.size() == 9) {
      r.tty = f[7];
      r.title = f[8];
    } else {
      r.tty = f[7];
      r.orch = f[8];
      r.title = f[9];
    }
    if (!r.group.empty()) members[r.group].push_back(r.session);
    rows.push_back(std::move(r));
  }
  auto view = [&](const paneRow& r) {
    if (r.group.empty()) return false;
    return mux::IsInternalView(r.session, r.group, members[r.group]);
  };
  std::vector<paneRow> out_rows;
  std::map<std::string, std::size_t> at;
  for (auto& r : rows) {
    auto it = at.find(r.id);
    if (it == at.end()) {
      at.emplace(r.id, out_rows.size());
      out_rows.push_back(std::move(r));
    } else if (view(out_rows[it->second]) && !view(r)) {
      out_rows[it->second] = std::move(r);
    }
  }
  return out_rows;
}

std::vector<std::string> watchTargets(std::string_view out) {
  std::vector<std::pair<std::string, std::string>> sessions;
  std::map<std::string, std::vector<std::string>> members;
  for (auto line : lines(out)) {
    auto sep = line.find("|~|");
    if (sep == std::string_view::npos || sep == 0) continue;
    std::string name(line.substr(0, sep)), group(line.substr(sep + 3));
    if (!group.empty()) members[group].push_back(name);
    sessions.emplace_back(std::move(name), std::move(group));
  }
  std::map<std::string, std::string> first;  // group (or the session alone) to its first name
  for (const auto& [name, group] : sessions) {
    if (!group.empty() && mux::IsInternalView(name, group, members[group])) continue;
    std::string key = group.empty() ? "\x01" + name : group;
    auto [it, made] = first.try_emplace(key, name);
    if (!made && name < it->second) it->second = name;
  }
  std::vector<std::string> names;
  for (auto& [_, n] : first) names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Orch> parseOrch(std::string_view field) {
  auto p = splitN(field, "|^|", 15);
  if (p.size() < 15 || p[0].empty()) return std::nullopt;
  Orch o;
  o.run = p[0];
  o.role = p[1];
  o.parent = p[2];
  o.name = p[3];
  o.done = p[4] == "1";
  o.task = p[5];
  o.worktree = p[6];
  o.fan = p[7];
  o.inRun = p[8];
  o.adopted = p[9] == "1";
  o.about = p[10];
  o.briefState = p[11];
  {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(p[12].data(), p[12].data() + p[12].size(), v);
    o.briefAt = ec == std::errc() && ptr == p[12].data() + p[12].size() ? v : 0;
  }
  std::string brief;
  for (std::size_t i = 0; i < p[13].size(); ++i) {
    if (p[13][i] == '\\' && i + 1 < p[13].size() && p[13][i + 1] == 'n') {
      brief.push_back('\n');
      ++i;
    } else {
      brief.push_back(p[13][i]);
    }
  }
  o.brief = std::move(brief);
  o.summary = p[14];
  return o;
}

std::string AgentFor(std::string_view command) {
  std::string_view c = command;
  if (c.ends_with(".exe")) c.remove_suffix(4);
  std::string n = to_lower(c);
  static const RE2 version(R"(^\d+\.\d+\.\d+)");
  if (n == "claude" || RE2::PartialMatch(n, version)) return "claude";
  if (n == "codex" || n.starts_with("codex-")) return "codex";
  if (n == "gemini") return "gemini";
  if (n == "opencode") return "opencode";
  if (n == "kimi" || n == "kimi-code") return "kimi";
  if (n == "qwen") return "qwen";
  if (n == "pi") return "pi";
  return "";
}

bool isShell(std::string_view command) {
  std::string n = to_lower(command);
  if (n.starts_with("-")) n.erase(0, 1);
  static const std::vector<std::string> shells{"zsh",   "bash",  "fish", "sh",         "dash",  "ksh",  "tcsh",
                                               "csh",   "nu",    "pwsh", "powershell", "login", "xonsh", "elvish"};
  return std::find(shells.begin(), shells.end(), n) != shells.end();
}

Discovery::Discovery(std::mutex& lock, DiscoveryPanes& panes, Parts parts, const Timings& timings, Wiring w)
    : mu_(lock), panes_(panes), p_(parts), t_(timings), w_(std::move(w)) {}

std::optional<std::vector<std::string>> Discovery::poll(const mux::Ctx& parent) {
  std::lock_guard round(roundMu_);
  mux::Ctx ctx = parent.with_timeout(t_.roundLimit);
  std::vector<paneRow> rows;
  std::optional<std::vector<std::string>> follow;
  // A report that came after this moment was made under a command this
  // listing may not show yet.
  const int64_t listedAt = panes_.ms();
  if (w_.psmux) {
    auto out = w_.tmux->Run(ctx, {"list-panes", "-a", "-F", std::string("#{server_pid}|~|") + kPaneFormat});
    if (!out) return std::nullopt;  // leave the table as it is
    auto [r, servers] = parsePsmuxPanes(*out);
    rows = std::move(r);
    std::lock_guard lk(mu_);
    psmuxServers_ = std::move(servers);
    follow = std::vector<std::string>{};
  } else {
    // With the shared listing, the sessions come from the round's own
    // listing too: every session has a pane.
    const std::string sessions = "#{session_name}|~|#{session_group}";
    auto out = w_.panes ? w_.panes(ctx, kPaneFormat, std::chrono::milliseconds(0))
                           : w_.tmux->Run(ctx, {"list-panes", "-a", "-F", kPaneFormat});
    // No server: the panes are really gone. A time-out or any other failure
    // says nothing about them: merge nothing this round.
    if (!out && !noServer(out.error())) return std::nullopt;
    if (out) rows = parsePanes(*out);
    // A session listing that fails while a server runs (a busy server runs
    // out of the round's time) leaves the followed sessions as they are: a
    // control-mode client stopped now would attach again in a moment, and
    // tmux 3.3a's server crashes when a control-mode client is still
    // identifying itself as another client comes, goes or makes a session.
    auto ss = w_.panes ? w_.panes(ctx, sessions, t_.roundLimit)
                          : w_.tmux->Run(ctx, {"list-sessions", "-F", sessions});
    if (ss) follow = watchTargets(*ss);
    else if (noServer(ss.error())) follow = std::vector<std::string>{};
  }

  roundFacts facts = start(rows);
  std::vector<std::string> toCapture;
  {
    std::lock_guard lk(mu_);
    auto& table = panes_.table();
    int64_t now = panes_.ms();
    std::set<std::string> seen;
    for (const auto& row : rows) {
      seen.insert(row.id);
      auto [it, made] = table.try_emplace(row.id);
      auto& ps = it->second;
      if (made) {
        ps.pub.id = row.id;
        ps.pub.state = "unknown";
        ps.pub.source = "screen";
        ps.pub.since = now;
      }
      bool firstListing = made || ps.pub.session.empty();
      Pane before = panes_.view(ps, now);
      bool hadPrompt = before.prompt.has_value();
      ps.pub.session = row.session;
      ps.pub.window = row.window;
      ps.pub.windowName = row.wname;
      ps.pub.pane = row.pane;
      ps.pub.command = row.command;
      ps.pub.title = row.title;
      ps.tty = row.tty;
      if (firstListing && !ps.gate) p_.gates.attach(ps);
      if (ps.reported && ps.pub.command != ps.reportCmd) {
        // A program that reports in its first moments does so before any
        // listing names it: the report was taken under the shell it was
        // started from, and the listing that first names the program is
        // not a change of command for it. Nor is it when the report was
        // taken under tmux's own name, which a pane's process carries
        // between the server's fork and the program's exec: that process
        // writes nothing, so a listing that caught it again after the
        // report changes nothing either.
        bool fromFork = ps.reportCmd == "tmux";
        bool fromShell = !ps.reportListed && (ps.reportCmd.empty() || isShell(ps.reportCmd));
        bool firstNamed = (fromFork || fromShell) && !isShell(ps.pub.command);
        if (firstNamed) {
          ps.reportCmd = ps.pub.command;
        } else {
          ps.reported = false;
          ps.pub.report.reset();
        }
      }
      if (ps.reported && ps.pub.report && listedAt > ps.pub.report->at) ps.reportListed = true;
      ps.pub.orch = facts.orch[row.id];
      ps.cmdAgent = AgentFor(row.command);
      merge(ps, row, facts, now);
      bool shell = isShell(row.command);
      if (ps.agentFromHook && shell) {
        // The agent has exited back to its shell.
        ps.agentFromHook = false;
        for (auto& [sub, _] : ps.subs.running) {
          p_.subagents.end(ps, sub, "lost", now);
          ++ps.pub.subagents.lost;
        }
        ps.subs.running.clear();
        ps.pub.subagents.running = 0;
        ps.turn.delegated = ps.turn.delegatedSent = false;
        ps.turn.lost = 0;
        ps.turn.heldDel.reset();
        p_.prompts.end(ps, "expired");
        ps.turn.start = 0;
        panes_.setState(ps, "unknown", "screen", now);
      }
      if (!ps.agentFromHook) {
        if (ps.pub.agent != ps.cmdAgent) {
          if (ps.cmdAgent.empty()) {
            p_.prompts.end(ps, "expired");
            ps.turn.start = 0;
            panes_.setState(ps, "unknown", "screen", now);
          } else if (ps.pub.state == "unknown") {
            panes_.setState(ps, "idle", "screen", now);
          }
        }
        ps.pub.agent = ps.cmdAgent;
      }
      if (shell) ps.notified = false;
      if (firstListing) p_.screens.listed(ps);
      Pane after = panes_.view(ps, now);
      if (made || after.session != before.session || after.window != before.window ||
          after.windowName != before.windowName || after.pane != before.pane || after.command != before.command ||
          after.title != before.title || after.agent != before.agent || after.state != before.state ||
          after.prompt.has_value() != hadPrompt || after.orch != before.orch)
        panes_.publish(ps);
      if (!ps.pub.agent.empty() &&
          (ps.pub.state == "working" || ps.pub.state == "waiting" || ps.pub.state == "unknown") &&
          now - ps.screen.lastCapture > 3000)
        toCapture.push_back(row.id);
    }
    for (auto it = table.begin(); it != table.end();) {
      auto& ps = it->second;
      if (seen.contains(it->first) ||
          (ps.pub.session.empty() && now - ps.pub.since < t_.hookGrace.count())) {
        ++it;
        continue;
      }
      p_.prompts.end(ps, "expired");
      ps.pub.agent.clear();
      ps.notified = false;
      ps.reported = false;
      ps.pub.report.reset();
      ps.prompt.id.clear();
      panes_.publish(ps);
      p_.sched.cancel(ps.screen.timer);
      p_.sched.cancel(ps.turn.holdTimer);
      it = table.erase(it);
    }
    end(facts);
  }
  for (const auto& id : toCapture) p_.screens.captureNow(id);
  return follow;
}

roundFacts Discovery::start(const std::vector<paneRow>& rows) {
  roundFacts f;
  std::vector<Pane> orch;
  // Asked once a run and round: a run's panes share the answer, which reads
  // the run's folders.
  std::map<std::string, bool> retired;
  auto isRetired = [&](const std::string& run) {
    auto [it, fresh] = retired.try_emplace(run, false);
    if (fresh) it->second = w_.retired(run);
    return it->second;
  };
  for (const auto& r : rows) {
    Pane p;
    p.id = r.id;
    p.orch = parseOrch(r.orch);
    // A retired run's panes keep their marks (opening its project brings it
    // back on them); until then they are no run's members in any view.
    if (p.orch && w_.retired && isRetired(p.orch->run)) p.orch.reset();
    orch.push_back(std::move(p));
  }
  markOrchTeams(orch);
  for (auto& p : orch) f.orch[p.id] = std::move(p.orch);

  std::vector<const paneRow*> readArgs, askStart;
  std::vector<std::string> dirs;
  {
    std::lock_guard lk(mu_);
    auto& table = panes_.table();
    int64_t now = panes_.ms();
    for (const auto& r : rows) {
      auto it = table.find(r.id);
      if (needArgs(it == table.end() ? nullptr : &it->second, r.command, r.tty, now)) readArgs.push_back(&r);
      if (p_.saved.waiting(r.id) && !r.tty.empty() && !isShell(r.command)) askStart.push_back(&r);
    }
    dirs = panes_.claudeDirs();
  }
  for (const auto* r : readArgs) f.args[r->id] = parseTeamArgs(w_.args(r->tty));
  for (const auto* r : askStart) f.starts[r->id] = w_.procStart(r->tty);
  std::tie(f.teams, f.teamsRead) = loadTeams(dirs);
  return f;
}

void Discovery::merge(paneState& ps, const paneRow& row, roundFacts& facts, int64_t now) {
  if (AgentFor(row.command) != "claude") {
    ps.team.args.reset();
    ps.team.argsKey.clear();
    ps.team.argsAt = 0;
  } else if (auto a = facts.args.find(row.id); a != facts.args.end()) {
    ps.team.args = a->second;
    ps.team.argsKey = row.command + "|" + row.tty;
    ps.team.argsAt = now;
  }
  if (p_.saved.waiting(row.id)) {
    auto st = facts.starts.find(row.id);
    p_.saved.listed(ps, row, st == facts.starts.end() ? std::nullopt : st->second);
  }
}

void Discovery::end(roundFacts& facts) {
  p_.saved.roundDone();
  auto& table = panes_.table();
  for (const auto& [id, _] : p_.teams.assign(table, facts.teams, facts.teamsRead))
    if (auto it = table.find(id); it != table.end()) panes_.publish(it->second);
}

std::optional<std::string> Discovery::psmuxPane(const std::string& socket, const std::string& pane) {
  if (pane.find(':') != std::string::npos) return pane;
  std::string server = psmuxServer(socket);
  if (server.empty()) return std::nullopt;
  {
    std::lock_guard lk(mu_);
    if (auto it = psmuxServers_.find(server); it != psmuxServers_.end()) return it->second + ":" + pane;
  }
  auto out = w_.tmux->Run(mux::Ctx().with_timeout(std::chrono::seconds(2)),
                             {"list-panes", "-a", "-F", "#{server_pid}|~|#{session_name}"});
  if (!out) return std::nullopt;
  std::lock_guard lk(mu_);
  std::string_view all(*out);
  while (!all.empty()) {
    auto nl = all.find('\n');
    std::string_view l = trim(all.substr(0, nl));
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    auto sep = l.find("|~|");
    if (sep == std::string_view::npos || sep == 0 || sep + 3 >= l.size()) continue;
    psmuxServers_[std::string(l.substr(0, sep))] = std::string(l.substr(sep + 3));
  }
  if (auto it = psmuxServers_.find(server); it != psmuxServers_.end()) return it->second + ":" + pane;
  return std::nullopt;
}

}  // namespace kelm::watch
