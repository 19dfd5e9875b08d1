// Agent teams: which panes belong to which Claude Code team, and which is
// the lead, from the teams' configuration files and the teammates' command
// lines; a team gone for two rounds is ended.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "kelm/watch/teams.hpp"

#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

namespace {

// Works out each round which team a pane belongs to. parseTeamArgs reads a teammate's command
// line, with needArgs saying when that is worth doing, and loadTeams reads the configuration files
// under each folder. assign then combines both with the panes' sessions and the teams they had
// before, and reports the panes whose team changed. The count of rounds a team's files were
// missing is carried from one call of assign to the next.
std::string unquote(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

std::string teamText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool sameTeam(const std::optional<Team>& a, const std::optional<Team>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->name == b->name && a->role == b->role && a->member == b->member && a->leadPane == b->leadPane &&
         a->ended == b->ended;
}

}  // namespace

std::optional<teamArgs> parseTeamArgs(const std::vector<std::string>& words) {
  teamArgs t;
  bool agent = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    for (const char* opt : {"--agent-id", "--team-name", "--agent-name", "--parent-session-id"}) {
      std::string o = opt, value;
      if (w == o) {
        // The value word is consumed here, so it is not itself tried as an option. An option at
        // the very end gets an empty value.
        if (i + 1 < words.size()) value = words[++i];
      } else if (w.starts_with(o + "=")) {
        value = w.substr(o.size() + 1);
      } else {
        continue;
      }
      value = unquote(value);
      if (o == "--agent-id") agent = true;
      if (o == "--team-name") t.team = value;
      if (o == "--agent-name") t.member = value;
      if (o == "--parent-session-id") t.parent = value;
      break;
    }
  }
  // A team name alone does not make a teammate; --agent-id must be there too.
  if (!agent || t.team.empty()) return std::nullopt;
  return t;
}

bool needArgs(const paneState* ps, const std::string& command, const std::string& tty, int64_t now) {
  if (AgentFor(command) != "claude" || tty.empty()) return false;
  if (!ps) return true;
  // Another program or terminal makes the stored arguments stale, whether or not any were found.
  if (ps->team.argsKey != command + "|" + tty) return true;
  if (ps->team.args) return false;
  // A command line without team arguments is read again after 30 seconds: one read at 1000 is due
  // at 40000 but not at 20000.
  return now - ps->team.argsAt > 30000;
}

std::string defaultClaudeDir() {
  if (const char* c = std::getenv("CLAUDE_CONFIG_DIR"); c && *c) return c;
  const char* h = std::getenv("HOME");
  // Without a home folder the result is empty, and loadTeams and findSubagent skip empty folders.
  return h && *h ? std::string(h) + "/.claude" : "";
}

std::pair<std::map<std::string, TeamConfig>, bool> loadTeams(const std::vector<std::string>& dirs) {
  namespace fs = std::filesystem;
  std::map<std::string, TeamConfig> out;
  bool read = false;
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    std::error_code ec;
    fs::directory_iterator it(fs::path(d) / "teams", ec);
    if (ec) continue;
    // Set even for an empty folder, so assign can tell a team that is gone from folders that could
    // not be read.
    read = true;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    // Cut after sorting, so the same 64 entries are kept each round whatever order the disk lists
    // them in.
    if (entries.size() > 64) entries.resize(64);
    for (const auto& e : entries) {
      if (!e.is_directory(ec)) continue;
      // A file over 1 MiB is skipped as a whole, since half of it would not parse.
      auto text = readLimited((e.path() / "config.json").string(), 1 << 20, true);
      if (!text) continue;
      auto j = Json::parse(*text, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      TeamConfig c;
      c.name = teamText(j, "name");
      if (c.name.empty()) c.name = e.path().filename().string();
      c.leadSessionId = teamText(j, "leadSessionId");
      if (auto m = j.find("members"); m != j.end() && m->is_array())
        for (const auto& x : *m) {
          if (!x.is_object()) continue;
          c.members.push_back(TeamMember{teamText(x, "agentId"), teamText(x, "name"), teamText(x, "agentType"),
                                         teamText(x, "tmuxPaneId"), teamText(x, "backendType")});
        }
      // Teams are keyed by name, so a later file with the same name replaces the earlier one.
      out[c.name] = std::move(c);
    }
  }
  return {std::move(out), read};
}

std::map<std::string, bool> TeamModel::assign(std::map<std::string, paneState>& panes,
                                             const std::map<std::string, TeamConfig>& teams, bool read) {
  auto claude = [](const paneState& ps) { return ps.pub.agent == "claude" || ps.cmdAgent == "claude"; };
  std::map<std::string, std::string> bySession;
  for (const auto& [id, ps] : panes)
    if (ps.pub.agent == "claude" && !ps.resumeID.empty()) bySession[ps.resumeID] = id;
  auto paneOf = [&](const std::string& sid) {
    auto it = bySession.find(sid);
    return it == bySession.end() ? std::string() : it->second;
  };
  std::map<std::string, int> missing;
  auto countMissing = [&](const std::string& name) {
    // Counts a team once per round however many panes ask: the first call adds one to last round's
    // number, the others read it back.
    auto [it, made] = missing.try_emplace(name, 0);
    if (made) {
      auto last = missing_.find(name);
      it->second = (last == missing_.end() ? 0 : last->second) + 1;
    }
    return it->second;
  };
  std::map<std::string, bool> changed;
  for (auto& [id, ps] : panes) {
    std::optional<Team> t;
    if (claude(ps)) {
      // Sources are tried in order of weight: a member entry with this pane's id, the command
      // line, the lead's session, and last the team the pane had before.
      for (const auto& [_, c] : teams) {
        for (const auto& m : c.members)
          if (m.tmuxPaneId == id) {
            t = Team{c.name, "teammate", m.name, paneOf(c.leadSessionId), false};
            break;
          }
        if (t) break;
      }
      if (!t && ps.team.args) {
        t = Team{ps.team.args->team, "teammate", ps.team.args->member, paneOf(ps.team.args->parent), false};
        if (read && !teams.contains(ps.team.args->team)) t->ended = countMissing(ps.team.args->team) >= 2;
      }
      if (!t && !ps.resumeID.empty())
        for (const auto& [_, c] : teams)
          if (c.members.size() > 1 && c.leadSessionId == ps.resumeID) {
            t = Team{c.name, "lead", "team-lead", id, false};
            break;
          }
      if (!t && ps.pub.team && ps.pub.team->role == "teammate" && !teams.contains(ps.pub.team->name)) {
        t = ps.pub.team;
        // If no folder could be read, the team is not counted as missing; it is kept as it was.
        int n = missing.contains(t->name) || read ? countMissing(t->name) : 0;
        t->ended = t->ended || n >= 2;
      }
      if (t && t->role == "teammate") {
        // The lead's pane is remembered from the round before when its session no longer leads to
        // a pane.
        if (t->leadPane.empty() && ps.pub.team && ps.pub.team->name == t->name) t->leadPane = ps.pub.team->leadPane;
        if (!t->leadPane.empty()) {
          auto lead = panes.find(t->leadPane);
          // A vanished lead, or a lead pane that no longer runs Claude, ends the team at once,
          // without waiting for two rounds.
          if (lead == panes.end() || !claude(lead->second)) t->ended = true;
        }
      }
    }
    // A pane that no longer runs Claude arrives here with no team, so its old one is cleared.
    if (!sameTeam(t, ps.pub.team)) {
      ps.pub.team = t;
      changed[id] = true;
    }
  }
  // Only teams missing this round are carried over, so one that shows up again starts from zero.
  missing_ = std::move(missing);
  return changed;
}

}  // namespace kelm::watch
