// kelm worker list (and kelm orch status): the workers below the calling
// pane as a tree, from one pane listing, one anchor listing and one look at
// the agent's panes, with the workers only run records know (lost ones, and
// those on other machines) added from the runs searched.

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/stops.hpp"
#include "kelm/orch/zones.hpp"
#include "kelm/remote/remote.hpp"

namespace kelm::cli {
namespace {

// A missing key, a null or a fraction counts as 0, so callers need no test of their own before
// using the number.
int64_t orchListWhole(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Strings come out bare and other values as JSON text, so a window held as the number 3 prints as
// 3.
std::string orchListShown(const Json& v) {
  if (v.is_null()) return "<nil>";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Keys that start with an underscore are working data: _up is what treeRows hangs the row by, and
// _inRun is read by stopRows. workerList erases both before it prints anything.
Json paneRow(const OrchPane& p, const AgentPanes& agents, int64_t now) {
  // A pane the agent does not list gets an empty AgentPane, which workerStatus turns into "exited"
  // unless the pane is marked done.
  auto it = agents.find(p.ID);
  Json row{{"id", p.ID},         {"name", p.Name},       {"window", p.Window},
           {"status", workerStatus(&p, it == agents.end() ? AgentPane{} : it->second, now)},
           {"task", p.Task},     {"summary", p.Summary}, {"parent", p.Parent},
           {"run", p.Run},       {"about", p.About},     {"adopted", p.Adopted},
           {"_up", p.Parent}};
  if (!p.InRun.empty()) row["_inRun"] = p.InRun;
  if (!p.BriefState.empty()) {
    row["briefState"] = p.BriefState;
    row["brief"] = p.Brief;
    if (p.BriefAt > 0) row["briefAt"] = p.BriefAt;
  }
  return row;
}

}  // namespace

namespace {
// Runs loaded so far in this process, by id. An empty optional records that a load failed, so the
// same id is not tried again.
std::map<std::string, std::optional<orch::Run>>& listedRuns() {
  static std::map<std::string, std::optional<orch::Run>> held;
  return held;
}
}  // namespace

// The pointer leads into the static map, whose nodes stay in place while other ids are added.
// Assigning a new Run to the same id, as workerList does under --all, changes what the pointer
// shows. Null means the run could not be loaded.
const orch::Run* listedRun(const std::string& id) {
  auto [it, fresh] = listedRuns().try_emplace(id);
  if (fresh)
    if (auto r = orch::Load(id)) it->second = std::move(*r);
  return it->second ? &*it->second : nullptr;
}

// A failed listing gives an empty map, the same result as a listing without panes.
orch::Anchors paneAnchors() {
  auto listing = tx({"list-panes", "-a", "-F", orch::anchorFormat});
  return listing ? orch::ParseAnchors(*listing) : orch::Anchors{};
}

// Returns a copy, so it does not depend on the held run. Nothing comes back both when the run
// cannot be loaded and when it has no worker for that pane.
std::optional<orch::Worker> recordOf(const std::string& run, const std::string& pane) {
  const orch::Run* r = listedRun(run);
  if (!r) return std::nullopt;
  if (const orch::Worker* w = r->FindWorker(pane)) return *w;
  return std::nullopt;
}

// A worker is lost when its record says it is local, live and not ended, its id is not listed yet
// and no pane holds its key. Each id added goes into listed, so a worker found in two runs gives
// one row.
std::vector<Json> lostRows(const std::string& runID, const orch::Anchors& anchors, std::set<std::string>& listed) {
  std::vector<Json> rows;
  const orch::Run* run = listedRun(runID);
  if (!run) return rows;
  std::map<std::string, std::string> holder;  // key -> pane
  // Where two panes carry the same key, emplace keeps the first one in the map's order.
  for (const auto& [pane, a] : anchors)
    if (!a.Key.empty()) holder.emplace(a.Key, pane);
  // An empty key matches no pane; without that test, workers recorded without a key would need a
  // rule of their own below.
  auto heldBy = [&](const std::string& key) {
    auto it = key.empty() ? holder.end() : holder.find(key);
    return it == holder.end() ? std::string() : it->second;
  };
  for (const auto& w : run->Workers()) {
    if (!w.machine.empty() || !w.live || w.ended != 0 || listed.count(w.id)) continue;
    // The key outranks the pane id: a worker recorded as %5 whose key now sits on %9 still has a
    // pane, so it is not lost.
    if (!heldBy(w.key).empty()) continue;
    // The parent is looked for in three steps: the pane holding the parent's key, then the pane
    // holding the coordinator's key, then the coordinator's recorded id, which may name no present
    // pane.
    std::string up = heldBy(w.parentKey);
    if (up.empty()) up = heldBy(run->coordinatorKey);
    if (up.empty()) up = run->coordinator;
    Json row{{"id", w.id},   {"name", w.name}, {"window", w.window},  {"status", "lost"},
             {"task", orch::FirstLine(w.task)}, {"run", runID},      {"parent", up},
             {"_up", up},    {"lost", true}};
    if (!w.conv.empty()) row["conv"] = w.conv;
    if (!w.key.empty()) row["key"] = w.key;
    listed.insert(w.id);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Orders flat rows depth first and gives each a depth from 1. With self %1, a row %2 under %1 and
// a row %3 under %2 come out at depths 1 and 2; a depthLimit of 1 keeps only %2, and 0 sets no
// limit.
std::vector<Json> treeRows(const std::vector<Json>& rows, const std::string& self, bool all, int depthLimit) {
  std::map<std::string, std::vector<std::size_t>> below;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows under one parent keep the order they had in the input, because their indexes are
    // appended as the loop meets them.
    below[str(rows[i], "_up")].push_back(i);
    ids.insert(str(rows[i], "id"));
  }
  std::vector<Json> out;
  std::set<std::string> visited;
  std::vector<bool> taken(rows.size(), false);
  // Depth first, each id once, so that parent links in a loop end.
  auto visit = [&](auto&& self_, std::size_t i, int depth) -> void {
    std::string id = str(rows[i], "id");
    if (!visited.insert(id).second) return;
    taken[i] = true;
    Json row = rows[i];
    row["depth"] = depth;
    out.push_back(std::move(row));
    // The row at the limit has already been put out; only what hangs below it is left off.
    if (depthLimit > 0 && depth >= depthLimit) return;
    if (auto it = below.find(id); it != below.end())
      for (std::size_t c : it->second) self_(self_, c, depth + 1);
  };
  // With all set there is no single starting pane, so a row is a root when its parent is not
  // itself one of the rows.
  if (all) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!ids.count(str(rows[i], "_up"))) visit(visit, i, 1);
  } else {
    if (auto it = below.find(self); it != below.end())
      for (std::size_t c : it->second) visit(visit, c, 1);
    // A worker whose parent is gone may hang below a pane that leads nowhere. It starts a tree of
    // its own at depth 1, unless the walk from self has already taken it.
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!taken[i] && rows[i].value("parentGone", false)) visit(visit, i, 1);
  }
  return out;
}

int workerList(const Args& all, bool json) {
  int depthLimit = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == "--depth") {
      // When --depth is the last word the view is empty, and the check below refuses it.
      std::string_view v = i + 1 < all.size() ? std::string_view(all[i + 1]) : std::string_view();
      int n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars stops at the first character that is no digit, so p must reach the end: "2x" is
      // refused, "0" and "-1" fail n < 1, and a number too large for int sets ec.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1)
        die(json, Json::object(), "--depth takes a number from 1");
      depthLimit = n;
    }
  bool everything = hasFlag(all, "--all");
  Here h = here(json);

  // The pane's own option comes first; only when it is empty is the run looked up by the pane and
  // its key.
  std::string current = paneOpt(h.pane, "@kelm-run");
  if (current.empty())
    if (auto r = orch::RunOf(h.pane, paneOpt(h.pane, "@kelm-key"))) current = r->id;

  AgentPanes agents = agentPanes(h.agent);
  std::vector<OrchPane> panes = orchPanes();
  std::map<std::string, const OrchPane*> byID;
  std::map<std::string, std::string> parentOf;
  for (const auto& p : panes) {
    byID.emplace(p.ID, &p);
    // Only workers enter this map, so the climb below stops at a pane that is not a worker.
    if (p.Role == "worker") parentOf.emplace(p.ID, p.Parent);
  }
  std::set<std::string> runSet;
  if (!current.empty()) runSet.insert(current);

  int64_t now = orch::Now();
  std::vector<Json> rows;
  for (const auto& p : panes) {
    if (p.Role != "worker") continue;
    bool under = false;
    std::string up = p.Parent;
    // Climbs from parent to parent until it meets the calling pane. The bound of 16 looks ends the
    // climb even if parent links form a loop.
    for (int hop = 0; hop < 16 && !up.empty(); ++hop) {
      if (up == h.pane) {
        under = true;
        break;
      }
      auto it = parentOf.find(up);
      up = it == parentOf.end() ? "" : it->second;
    }
    if (!everything) {
      if (!under) continue;
      // These are the runs searched later for lost and remote workers. Under --all the set is not
      // used, since the runs are then taken from orch::Runs.
      runSet.insert(p.Run);
      if (!p.InRun.empty()) runSet.insert(p.InRun);
    }
    Json row = paneRow(p, agents, now);
    int64_t members = 0;
    for (const auto& q : panes)
      if (q.Parent == p.ID && q.ID != p.ID) ++members;
    if (members > 0) row["team"] = Json{{"members", members}, {"run", p.Run}};

    // For a parent on another machine, that machine is asked. Without an answer the row stays
    // unmarked, so a machine that cannot be reached does not make the parent look gone.
    if (remote::SplitID(p.Parent)) {
      ParentNow pn = parentHere(p.Parent, p.Run);
      if (pn.answered && pn.gone) {
        row["parentGone"] = true;
        if (!pn.coordinator.empty()) row["parentNow"] = pn.coordinator;
      }
    } else {
      // A pane with the right id is not enough, it must also belong to a fitting run. For a worker
      // with Run A and InRun B, a parent pane in run B or A is present, while one only in run C
      // counts as gone.
      std::string ownRun = p.InRun.empty() ? p.Run : p.InRun;
      auto it = p.Parent.empty() ? byID.end() : byID.find(p.Parent);
      bool present = it != byID.end() &&
                     (it->second->Run == ownRun || it->second->InRun == ownRun || it->second->Run == p.Run);
      if (!present) row["parentGone"] = true;
    }
    if (str(row, "status") == "exited") {
      row["noAgent"] = true;
      if (auto rec = recordOf(p.Run, p.ID); rec && !rec->conv.empty()) row["conv"] = rec->conv;
    }
    rows.push_back(std::move(row));
  }

  std::vector<std::string> searched;
  if (everything)
    for (auto& r : orch::Runs()) {
      // The id is copied before the run is moved into the cache, where listedRun then finds it
      // without another load.
      searched.push_back(r.id);
      listedRuns()[r.id] = std::move(r);
    }
  else
    for (const auto& r : runSet)
      if (!r.empty()) searched.push_back(r);

  // Pane rows are entered first, then lost rows, then remote ones. The order decides which source
  // wins when an id turns up twice.
  std::set<std::string> listed;
  for (const auto& r : rows) listed.insert(str(r, "id"));
  orch::Anchors anchors = paneAnchors();
  for (const auto& run : searched)
    for (auto& row : lostRows(run, anchors, listed)) rows.push_back(std::move(row));
  for (const auto& run : searched)
    for (auto& row : remoteRows(run, anchors))
      if (listed.insert(str(row, "id")).second) rows.push_back(std::move(row));
  // Runs while the rows still hold _inRun, and before treeRows copies them, so the stop reasons
  // reach the tree.
  stopRows(rows);

  std::vector<Json> tree = treeRows(rows, h.pane, everything, depthLimit);
  std::map<std::string, int> shownBelow;
  // Counted before _up is erased. The text output uses it to name a team's size only when none of
  // its members is shown, for example because --depth cut them off.
  for (const auto& r : tree) ++shownBelow[str(r, "_up")];
  for (auto& r : tree) {
    r.erase("_up");
    r.erase("_inRun");
  }

  if (json) {
    Json out{{"run", current}};
    if (!current.empty())
      if (const orch::Run* r = listedRun(current)) out["objective"] = r->objective;
    if (tree.empty()) {
      // An empty result is null in the JSON, not an empty array.
      out["workers"] = nullptr;
    } else {
      Json list = Json::array();
      for (const auto& r : tree) list.push_back(sortedKeys(r, true));
      out["workers"] = list;
    }
    printJSON(sortedKeys(out));
    return 0;
  }
  if (tree.empty()) {
    std::printf("  no workers\n");
    return 0;
  }
  // The id column is at least 6 wide and grows by two places a level: the id %12 at depth 3 needs
  // 3 + 4 = 7.
  std::size_t width = 6;
  for (const auto& r : tree)
    width = std::max(width, utf8_length(str(r, "id")) + 2 * std::size_t(orchListWhole(r, "depth") - 1));
  std::string out;
  for (const auto& r : tree) {
    std::string id = str(r, "id"), machine = str(r, "machine"), status = str(r, "status"), note;
    if (!machine.empty()) note += " on " + machineLabel(machine);
    if (auto t = r.find("team"); t != r.end() && t->is_object() && !shownBelow.count(id)) {
      std::string n = orchListShown(t->value("members", Json(0)));
      note += machine.empty() ? " (team " + n + ")" : " (team " + n + " on " + machineLabel(machine) + ")";
    }
    if (r.value("parentGone", false)) {
      note += "  (parent gone";
      if (std::string now2 = str(r, "parentNow"); !now2.empty()) note += "; its coordinator is " + now2 + " now";
      note += ")";
    }
    std::string conv = str(r, "conv");
    if (status == "lost") {
      note += "  (its pane is gone: no pane has its key; kelm worker adopt it again where it runs";
      if (!conv.empty()) note += ", its conversation " + conv;
      note += ")";
    } else if (r.value("noAgent", false)) {
      note += "  (no agent runs in its pane";
      if (!conv.empty()) note += "; its conversation " + conv;
      note += ")";
    }
    // Only the printed column is refined by the stop reason; the JSON keeps the status "idle" with
    // stopReason beside it.
    std::string column = status;
    if (status == "idle") {
      std::string reason = str(r, "stopReason");
      if (reason == "error") column = "error";
      else if (reason == "cancelled") column = "cancelled";
      else if (reason == "_limit") {
        column = "limit";
        if (std::string when = orch::ResetsLine(orchListWhole(r, "resetsAt"), orch::zonedNow()); !when.empty())
          note += "  (resets " + when + ")";
      }
    }
    // treeRows sets a depth of at least 1 on each row, so the subtraction cannot go below zero
    // before the cast to an unsigned size.
    std::string indent(2 * std::size_t(orchListWhole(r, "depth") - 1), ' ');
    out += "  " + padded(indent + id, width) + " " + padded(str(r, "name"), 16) + " window " +
           padded(orchListShown(r.value("window", Json(0))), 3) + " " + padded(column, 9) + " " + str(r, "task") + note + "\n";
    for (const auto& line : briefLines(r)) out += "  " + std::string(width, ' ') + " " + line + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace kelm::cli
