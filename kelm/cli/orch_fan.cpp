// Fan-outs: one task to several workers, each in a worktree of its own from
// the same commit; their results side by side, and the pick that merges one
// member and clears the others away.

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "kelm/base/format.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/owns.hpp"
#include "kelm/orch/pick.hpp"
#include "kelm/orch/trees.hpp"

namespace kelm::cli {
namespace {

constexpr std::size_t kMaxFanName = 20;

// The member count, 2 to 8; none for anything else.
std::optional<int> fanCount(std::string_view v) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty() || v[0] == '+' || n < 2 || n > 8) return std::nullopt;
  return n;
}

std::string fanName(const Args& all, const std::string& task) {
  std::string name = orch::Name(flagValue(all, "--name").value_or(""));
  if (name.empty()) name = orch::Name(orch::FirstLine(task));
  if (name.empty()) name = "fan";
  if (name.size() > kMaxFanName) {
    name.resize(kMaxFanName);
    while (!name.empty() && name.back() == '-') name.pop_back();
  }
  return name;
}

Result<> closePane(const std::string& pane) {
  if (auto r = tx({"kill-pane", "-t", pane}); !r) return fail(r.error());
  return {};
}

}  // namespace

int workerFanStart(const Args& all, const std::string& pane, const state::Agent& agent, const std::string& agents,
                   bool json, const std::string& fan) {
  Fields f{{"stage", "check"}};
  auto n = fanCount(fan);
  if (!n) die(json, f, "--fan takes 2 to 8 workers");
  std::vector<std::string> kinds;
  for (std::string_view rest = agents; !rest.empty();) {
    auto comma = rest.find(',');
    std::string part(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part.empty()) continue;
    if (!knownAgent(part)) die(json, f, "--agent " + agentList() + ", or a list of them (claude,codex)");
    kinds.push_back(part);
  }
  if (kinds.empty()) die(json, f, "--agent claude, codex, or a list of them (claude,codex)");
  std::string task = readTask(all, json, f);
  std::string name = fanName(all, task);
  StartOptions base;
  base.task = task;
  if (auto v = flagValue(all, "--owns")) base.owns = orch::ParseOwns(*v);
  if (auto v = flagValue(all, "--cwd")) {
    base.cwd = *v;
    base.cwdGiven = true;
  }
  base.worktree = true;
  base.anySize = hasFlag(all, "--any-size");
  base.split = hasFlag(all, "--split");
  base.fan = name;
  auto machine = flagValue(all, "--machine");
  std::vector<std::string> ids;
  for (int i = 1; i <= *n; ++i) {
    StartOptions o = base;
    o.agent = kinds[std::size_t(i - 1) % kinds.size()];
    o.name = name + "-" + std::to_string(i);
    Fields mf{{"stage", "check"}, {"fan", name}, {"of", *n}};
    ids.push_back(machine ? workerStartRemote(pane, *machine, mf, json, o) : startWorker(pane, agent, mf, json, o));
  }
  if (!json)
    std::printf("  fan %s: %s. Compare with kelm worker fan %s, pick one with kelm worker pick <id>\n", name.c_str(),
                joined(ids, ", ").c_str(), ids.front().c_str());
  return 0;
}

int workerFanList(const Args& rest, bool json) {
  Here h = here(json);
  std::string id;
  if (!rest.empty() && !rest[0].starts_with("-")) id = resolveWorker(rest[0], json);
  std::optional<orch::Run> run;
  bool local = id.starts_with("%");
  if (local) {
    if (auto found = orch::FindWorker(id)) run = std::move(found->first);
  } else if (std::string mine = paneOpt(h.pane, "@kelm-run"); !mine.empty()) {
    if (auto r = orch::Load(mine)) run = std::move(*r);
  }
  if (!run) die(json, Json::object(), "no run here");
  std::string only;  // the one fan to show, when a member was named
  if (local) {
    const orch::Worker* w = run->FindWorker(id);
    only = w ? w->fan : "";
  }
  std::vector<std::pair<std::string, std::vector<orch::FanMember>>> fans;
  for (const auto& w : run->Workers()) {
    if (w.fan.empty() || (local && w.fan != only)) continue;
    auto it = std::find_if(fans.begin(), fans.end(), [&](const auto& p) { return p.first == w.fan; });
    if (it == fans.end()) {
      fans.emplace_back(w.fan, std::vector<orch::FanMember>{});
      it = fans.end() - 1;
    }
    it->second.push_back(orch::Member(w));
  }
  if (json) {
    Json byName = Json::object();
    for (const auto& [fan, members] : fans) {
      Json list = Json::array();
      for (const auto& m : members) list.push_back(orch::ToJSON(m));
      byName[fan] = std::move(list);
    }
    printJSON(Json{{"fans", std::move(byName)}, {"run", run->id}});
    return 0;
  }
  if (fans.empty()) {
    std::printf("  no fans\n");
    return 0;
  }
  std::string out;
  for (const auto& [fan, members] : fans) {
    out += "  " + fan + "\n";
    for (const auto& m : members) {
      std::string stat = m.Stat.empty() ? "no changes" : m.Stat;
      if (m.Dirty) stat += " (+ not committed)";
      out += "    " + padded(m.ID, 5) + " " + padded(m.Agent, 8) + " " + padded(m.Done ? "done" : "working", 7) + " " +
             stat + "\n";
      if (!m.Summary.empty()) out += "          " + m.Summary + "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int workerPick(const Args& all, const Args& rest, bool json) {
  std::string id = rest.empty() ? "" : rest[0];
  if (!id.empty() && !id.starts_with("-")) id = resolveWorker(id, json);
  if (isWorkerID(id) && !id.starts_with("%"))
    die(json, Fields{{"id", id}},
        id + " is on another machine, and so is its worktree: picking it from here is not done yet. Read its result "
             "with kelm worker read " + id);
  if (!id.starts_with("%")) die(json, Json::object(), "kelm worker pick <id> [--commit] [--keep]");
  (void)here(json);
  auto found = orch::FindWorker(id);
  if (!found) die(json, Json::object(), id + " is not a worker in any run");
  orch::Run& run = found->first;
  std::string branch = orch::WorkerTree(found->second).value_or(orch::Worktree{}).Branch;
  auto [res, err] = orch::Pick(run, id, hasFlag(all, "--commit"), hasFlag(all, "--keep"), closePane);
  if (err)
    for (const auto& tree : res.Trees)
      if (std::string reader = askerPane(tree); !reader.empty() && closePane(reader)) res.Readers.push_back(reader);
  Fields f{{"id", id}, {"result", res.Merge ? orch::ToJSON(res) : Json(nullptr)}};
  if (!err) die(json, f, err.error().message());
  const orch::MergeResult m = res.Merge.value_or(orch::MergeResult{});
  if (!m.Conflicts.empty())
    die(json, f,
        branch + " conflicts with " + m.Into + " in " + joined(m.Conflicts, ", ") +
            ": nothing was merged and nothing removed. Have it merge " + m.Into +
            " into its branch and resolve them, then pick again");
  if (json) {
    f["ok"] = true;
    printJSON(sortedKeys(f));
    return 0;
  }
  std::printf("  merged %s (%lld commits) into %s\n", branch.c_str(), static_cast<long long>(m.Commits), m.Into.c_str());
  if (!res.Closed.empty()) std::printf("  closed %s, removed their worktrees\n", joined(res.Closed, ", ").c_str());
  if (!res.Readers.empty()) std::printf("  closed %s, which were reading them\n", joined(res.Readers, ", ").c_str());
  return 0;
}

}  // namespace kelm::cli
