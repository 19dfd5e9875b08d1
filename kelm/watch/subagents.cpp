// Subagents: the tool calls that announce them, their items with order and
// bounds, and their recovery from Claude Code's own files.
#include "kelm/watch/subagents.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "kelm/watch/claude_sessions.hpp"
#include "kelm/watch/pane_state.hpp"
#include "kelm/watch/saved_panes.hpp"
#include "kelm/watch/turns.hpp"
#include "kelm/watch/timings.hpp"

namespace kelm::watch {

namespace {

// Turns hook events into the list of subagents each pane shows. A tool call is kept as a spawn
// first, because its description arrives before the subagent's id is known; start() then takes the
// matching spawn and makes the item. While the subagent runs, heard() refreshes its tracker, and
// age() gives it up after too long a silence, which a later heard() can undo. When the hooks told
// too little, wanted() picks a search of the meta files and found() applies its result. The state
// lives in the paneState passed in; SubagentModel itself remembers which ids were already searched
// for.
constexpr std::size_t kItemLimit = 12;
constexpr std::size_t kSpawnLimit = 16;
// In milliseconds: a spawn noted at 4000 is dropped by the first noteSpawn at 124000 or later.
constexpr int64_t kSpawnAge = 120000;

std::string subagentText(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t fileMillis(std::filesystem::file_time_type t) {
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is compared with a hook's time.
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace

// With whole set, a file over the limit gives nothing; without it, the first limit bytes are
// returned.
std::optional<std::string> readLimited(const std::string& path, std::size_t limit, bool whole) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the check for a
  // regular file is reached.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (whole && std::size_t(st.st_size) > limit)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // The extra byte shows a file that grew past the limit after fstat: got then exceeds limit and
  // the text is refused instead of being cut.
  out.resize(limit + (whole ? 1 : 0));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  if (whole && got > limit) return std::nullopt;
  out.resize(got);
  return out;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A space is only remembered here and written before the next visible character, so leading
      // and trailing blanks vanish: "  scan  the\nrepo\t " becomes "scan the repo".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// ---- spawns and items ----

SubagentModel::SubagentModel(const Timings& timings, Turns& turns) : t_(timings), turns_(turns) {}

void SubagentModel::noteSpawn(paneState& ps, const std::string& event, const Json& data, int64_t now) {
  // The hook client collapses the description already; one written by hand
  // or by another client is brought to the same form.
  std::string desc = cutText(collapseSpace(subagentText(data, "agent_desc")), 80);
  if (desc.empty()) desc = subagentText(data, "agent_name");
  std::string typ = subagentText(data, "agent_subtype"), tool = subagentText(data, "tool_use_id"),
              ref = subagentText(data, "agent_ref");
  // Old spawns go before the limit is checked, so calls that were never answered do not keep new
  // ones out.
  std::erase_if(ps.subs.spawns, [&](const spawn& s) { return now - s.at >= kSpawnAge; });
  if (event == "PreToolUse") {
    if (ps.subs.spawns.size() < kSpawnLimit) ps.subs.spawns.push_back(spawn{tool, typ, desc, "", now});
    return;
  }
  if (event != "PostToolUse" && event != "PostToolUseFailure") return;
  // The result may arrive after the subagent has started. The item then exists already, so it
  // takes the description directly, and the spawn is removed lest a later subagent of the same
  // type take it.
  if (!ref.empty()) {
    auto item = std::find_if(ps.pub.subagents.items.begin(), ps.pub.subagents.items.end(),
                             [&](const SubagentItem& i) { return i.id == ref; });
    if (item != ps.pub.subagents.items.end()) {
      if (!desc.empty()) item->description = desc;
      if (item->type.empty()) item->type = typ;
      if (!tool.empty()) {
        auto s = std::find_if(ps.subs.spawns.begin(), ps.subs.spawns.end(), [&](const spawn& x) { return x.toolUseID == tool; });
        if (s != ps.subs.spawns.end()) ps.subs.spawns.erase(s);
      }
      return;
    }
  }
  if (tool.empty()) return;
  auto s = std::find_if(ps.subs.spawns.begin(), ps.subs.spawns.end(), [&](const spawn& x) { return x.toolUseID == tool; });
  // A spawn still waiting keeps the id for takeSpawn to match exactly; a result that names no
  // subagent drops it, as nothing will start from it.
  if (s == ps.subs.spawns.end()) return;
  if (!ref.empty())
    s->ref = ref;
  else
    ps.subs.spawns.erase(s);
}

// An exact reference wins over everything. Otherwise the oldest unreferenced spawn of the same
// type is taken, since spawns are appended in order; one without a type matches only
// "general-purpose". The spawn is erased, so one call describes one subagent.
std::string takeSpawn(paneState& ps, const std::string& id, const std::string& type) {
  auto s = std::find_if(ps.subs.spawns.begin(), ps.subs.spawns.end(), [&](const spawn& x) { return x.ref == id; });
  if (s == ps.subs.spawns.end())
    s = std::find_if(ps.subs.spawns.begin(), ps.subs.spawns.end(), [&](const spawn& x) {
      return x.ref.empty() && (x.typ == type || (x.typ.empty() && type == "general-purpose"));
    });
  if (s == ps.subs.spawns.end()) return "";
  std::string desc = s->desc;
  ps.subs.spawns.erase(s);
  return desc;
}

void SubagentModel::start(paneState& ps, const std::string& id, const std::string& type, int64_t now) {
  // A known id that starts again reuses its item and description, which keeps ids unique in the
  // list; no spawn is consumed for it.
  for (auto& it : ps.pub.subagents.items)
    if (it.id == id) {
      it.state = "running";
      it.startedAt = now;
      it.endedAt.reset();
      if (!type.empty()) it.type = type;
      return;
    }
  std::string desc = takeSpawn(ps, id, type);
  // With no spawn to describe it, an id like "bob@crew" yields "bob".
  if (desc.empty())
    if (auto at = id.find('@'); at != std::string::npos) desc = id.substr(0, at);
  ps.pub.subagents.items.push_back(SubagentItem{id, type, desc, "running", now, std::nullopt});
  pruneSubItems(ps);
}

void SubagentModel::end(paneState& ps, const std::string& id, const std::string& state, int64_t now) {
  for (auto& it : ps.pub.subagents.items)
    if (it.id == id) {
      it.state = state;
      it.endedAt = now;
      pruneSubItems(ps);
      return;
    }
}

// Drops the items that ended earliest until 12 are left, or until no ended ones remain. With 2
// running and 11 ended, min(13 - 12, 11) = 1 is removed; with 13 running, nothing is. The kept
// items stay in their stored order.
void pruneSubItems(paneState& ps) {
  auto& items = ps.pub.subagents.items;
  if (items.size() <= kItemLimit) return;
  std::vector<std::size_t> ended;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].state != "running") ended.push_back(i);
  auto endOf = [&](std::size_t i) { return items[i].endedAt.value_or(items[i].startedAt); };
  std::stable_sort(ended.begin(), ended.end(), [&](std::size_t a, std::size_t b) { return endOf(a) < endOf(b); });
  std::size_t remove = std::min(items.size() - kItemLimit, ended.size());
  std::vector<bool> gone(items.size(), false);
  for (std::size_t k = 0; k < remove; ++k) gone[ended[k]] = true;
  std::vector<SubagentItem> kept;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(items[i]));
  items = std::move(kept);
}

std::vector<SubagentItem> subItemsView(const paneState& ps) {
  auto out = ps.pub.subagents.items;
  std::sort(out.begin(), out.end(), [](const SubagentItem& a, const SubagentItem& b) {
    bool ra = a.state == "running", rb = b.state == "running";
    if (ra != rb) return ra;
    if (a.startedAt != b.startedAt) return a.startedAt < b.startedAt;
    // The id settles equal start times, so the view does not shuffle between two calls.
    return a.id < b.id;
  });
  return out;
}

// ---- subagent meta files ----

std::optional<foundSubagent> readSubagentMeta(const std::string& path) {
  auto text = readLimited(path, kMetaLimit);
  if (!text) return std::nullopt;
  auto j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  foundSubagent f;
  if (auto it = j.find("agentType"); it != j.end()) {
    // A null counts as absent, but any other type than a string rejects the whole file, not just
    // this field.
    if (!it->is_string() && !it->is_null()) return std::nullopt;
    if (it->is_string()) f.typ = cutText(it->get<std::string>(), 100);
  }
  if (auto it = j.find("description"); it != j.end()) {
    if (!it->is_string() && !it->is_null()) return std::nullopt;
    if (it->is_string()) f.desc = cutText(collapseSpace(it->get<std::string>()), 80);
  }
  std::error_code ec;
  // The file's modification time stands in for the start of the subagent.
  f.started = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return f;
}

std::optional<foundSubagent> findSubagent(const std::vector<std::string>& dirs, const std::string& session,
                                          const std::string& agent) {
  // Both ids go into the pattern unescaped, so this check has to come before it is built; "s*" or
  // "../a9" ends the search here.
  if (!validClaudeID(session) || !validClaudeID(agent)) return std::nullopt;
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    // The ids are plain words, but the folder may hold glob characters.
    std::string dir;
    for (char c : d) {
      if (c == '*' || c == '?' || c == '[' || c == '\\') dir.push_back('\\');
      dir.push_back(c);
    }
    std::string pattern = dir + "/projects/*/" + session + "/subagents/agent-" + agent + ".meta.json";
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      std::vector<std::string> paths(g.gl_pathv, g.gl_pathv + g.gl_pathc);
      ::globfree(&g);
      // Sorting by bytes makes the choice among several matches independent of the locale. The
      // first one that parses wins, and earlier folders go before later ones.
      std::sort(paths.begin(), paths.end());
      for (const auto& p : paths)
        if (auto f = readSubagentMeta(p)) return f;
    } else {
      ::globfree(&g);
    }
  }
  return std::nullopt;
}

void SubagentModel::adopt(paneState& ps, const std::string& id, const std::string& hookType,
                      const foundSubagent& found, int64_t now) {
  // The tracker starts as heard from, because a hook of this subagent caused the search; age()
  // would otherwise skip it.
  ps.subs.running[id] = RunTracker{now, false, true};
  int64_t started = fileMillis(found.started);
  // A file time of zero or less, or one in the future, is replaced by now, so an item never starts
  // after the present moment.
  if (started <= 0 || started > now) started = now;
  ps.pub.subagents.items.push_back(
      SubagentItem{id, found.typ.empty() ? hookType : found.typ, found.desc, "running", started, std::nullopt});
  pruneSubItems(ps);
  ps.pub.subagents.running = int(ps.subs.running.size());
}

// Either pointer may be null. An adoption is for an id that neither the pane nor its saved record
// knows; a description is sought for a known item that lacks one.
SubagentModel::Search SubagentModel::wanted(const paneState* ps, const savedPane* saved, const std::string& agentID,
                                    const std::string& event) {
  auto itemIn = [&](const std::vector<SubagentItem>& items) -> const SubagentItem* {
    for (const auto& i : items)
      if (i.id == agentID) return &i;
    return nullptr;
  };
  const SubagentItem* live = ps ? itemIn(ps->pub.subagents.items) : nullptr;
  const SubagentItem* kept = saved ? itemIn(saved->items) : nullptr;
  bool known = ps && (ps->subs.running.contains(agentID) || ps->subs.lost.contains(agentID) || live);
  // A stopping subagent is not adopted, as it would be entered as running.
  if (event != "SubagentStop" && !adoptTried_.contains(agentID) && !kept && !known) {
    if (adoptTried_.size() > 1023) adoptTried_.clear();
    // Marked before the search runs, so an id whose file is not there is not looked for on every
    // hook.
    adoptTried_.insert(agentID);
    return Search::adopt;
  }
  // Counts 0, 1 and 2 pass, which allows three searches per id. The lookup itself creates an entry
  // of 0, which is removed again below when no search came of it.
  if (descTried_[agentID] <= 2) {
    const SubagentItem* item = live ? live : kept;
    if (item && item->description.empty()) {
      if (descTried_.size() > 1023) descTried_.clear();
      ++descTried_[agentID];
      return Search::describe;
    }
  }
  if (auto d = descTried_.find(agentID); d != descTried_.end() && d->second == 0) descTried_.erase(d);
  return Search::none;
}

void SubagentModel::found(paneState& ps, const std::string& agentID, const std::string& hookType,
                      const foundSubagent& found, bool adopt, int64_t now) {
  auto& items = ps.pub.subagents.items;
  auto item = std::find_if(items.begin(), items.end(), [&](const SubagentItem& i) { return i.id == agentID; });
  if (adopt) {
    // The files are read without the lock, so the subagent may have started, ended or been given
    // up meanwhile; adopting it then would make a second item.
    if (!ps.subs.running.contains(agentID) && !ps.subs.lost.contains(agentID) && item == items.end())
      this->adopt(ps, agentID, hookType, found, now);
    return;
  }
  if (item != items.end() && item->description.empty()) {
    if (!found.desc.empty()) item->description = found.desc;
    if (item->type.empty()) item->type = found.typ;
  }
}

// Heard from and aged out: subagents between the watch loop's ticks.
void SubagentModel::heard(paneState& ps, const std::string& agentID, const std::string& event, int64_t now) {
  auto it = ps.subs.running.find(agentID);
  if (it == ps.subs.running.end()) {
    // An id neither running nor lost is ignored here; wanted() decides about unknown ones.
    if (!ps.subs.lost.erase(agentID)) return;
    // Given up too early: it is back.
    if (ps.pub.subagents.lost > 0) --ps.pub.subagents.lost;
    if (ps.turn.lost > 0) --ps.turn.lost;
    for (auto& item : ps.pub.subagents.items)
      if (item.id == agentID) {
        item.state = "running";
        item.endedAt.reset();
      }
    it = ps.subs.running.emplace(agentID, RunTracker{0, false, true}).first;
  }
  it->second.seen = now;
  it->second.heard = true;
  // Other events leave inTool as it was. It selects which silence limit age() applies.
  if (event == "PreToolUse" || event == "PermissionRequest") it->second.inTool = true;
  if (event == "PostToolUse" || event == "PostToolUseFailure") it->second.inTool = false;
}

bool SubagentModel::age(paneState& ps, int64_t now) {
  if (ps.subs.running.empty()) return false;
  if (ps.pub.state == "waiting") {
    // Time spent at a prompt does not count as silence: each tracker restarts its wait from the
    // last tick in this state.
    for (auto& [_, r] : ps.subs.running) r.seen = now;
    return false;
  }
  bool any = false;
  for (auto it = ps.subs.running.begin(); it != ps.subs.running.end();) {
    const auto& r = it->second;
    int64_t limit = (r.inTool ? t_.lostInTool : t_.lostIdle).count();
    // A tracker that no hook has refreshed yet is never aged out, as its silence says nothing.
    if (!r.heard || now - r.seen < limit) {
      ++it;
      continue;
    }
    // The tracker is erased last, because the id used by these steps lives in its map entry.
    end(ps, it->first, "lost", now);
    // Past 256 remembered ids, a further one is still counted as lost, but heard() cannot bring it
    // back.
    if (ps.subs.lost.size() < 256) ps.subs.lost.insert(it->first);
    ++ps.pub.subagents.lost;
    ++ps.turn.lost;
    it = ps.subs.running.erase(it);
    any = true;
  }
  if (!any) return false;
  ps.pub.subagents.running = int(ps.subs.running.size());
  // A delegated turn was waiting for its subagents, so losing the last one ends it.
  if (ps.subs.running.empty() && ps.turn.delegated) turns_.finish(ps, "done", "timeout");
  return true;
}

}  // namespace kelm::watch
