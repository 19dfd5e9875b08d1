// kelm task: a coordinator plans its run as named tasks that wait for one
// another, hands a ready one to a worker and waits until something can move.
// A task's state is never stored: it is worked out from its worker and its
// dependencies each time the run is read. Also the target check that the
// worker commands run before they act on a pane id.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/cli/flags.hpp"
#include "kelm/cli/help.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/owns.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

Json nullOr(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

std::string taskFile(const std::string& run, const std::string& name) {
  return orch::RunDir(run) + "/tasks/" + name + ".md";
}

// The arguments after the first sub-command word.
Args after(const Args& all, std::size_t sub) { return Args(all.begin() + std::ptrdiff_t(sub) + 1, all.end()); }

struct TaskRun {
  Here here;
  orch::Run run;
};

TaskRun taskRun(bool json, const Fields& f) {
  Here h = here(json, f);
  std::string id = paneOpt(h.pane, "@kelm-run");
  if (id.empty()) die(json, f, "this pane has no run: kelm task create makes one");
  auto run = orch::Load(id);
  if (!run) die(json, f, "run " + id + ": " + run.error().message());
  return {std::move(h), std::move(*run)};
}

Json taskRow(const orch::Run& run, const orch::Task& t) {
  Json row = Json::object();
  row["deps"] = nullOr(t.deps);
  row["name"] = t.name;
  if (!t.owns.empty()) row["owns"] = t.owns;
  row["state"] = run.TaskState(t);
  if (!t.worker.empty())
    if (const orch::Worker* w = run.FindWorker(t.worker); w && !w->summary.empty()) row["summary"] = w->summary;
  if (auto wf = run.WaitingFor(t); !wf.empty()) row["waitingFor"] = wf;
  if (!t.worker.empty()) row["worker"] = t.worker;
  return row;
}

Json taskRows(const orch::Run& run) {
  Json rows = Json::array();
  for (const auto& t : run.tasks) rows.push_back(taskRow(run, t));
  return rows;
}

int taskCreate(const Args& all, std::size_t sub, bool json) {
  Fields f = Json::object();
  Args rest = after(all, sub);
  if (std::string bad = checkFlags(rest, taskCreateFlags(), nullptr); !bad.empty()) die(json, f, bad);
  if (rest.empty() || rest[0].starts_with("--")) die(json, f, "kelm task create <name> --task <file|-> [--deps a,b]");
  std::string name = orch::Name(rest[0]);
  if (name.empty()) die(json, f, "a task name is letters, digits and dashes");
  Here h = here(json, f);
  std::string text = readTask(all, json, f);
  auto run = ensureRun(h.pane, orch::FirstLine(text));
  if (!run) die(json, f, run.error().message());

  orch::Task t;
  t.name = name;
  if (auto v = flagValue(all, "--deps"))
    for (const auto& d : orch::ParseOwns(*v))
      if (std::string n = orch::Name(d); !n.empty()) t.deps.push_back(n);
  if (auto v = flagValue(all, "--agent")) {
    if (!knownAgent(*v)) die(json, f, "--agent " + agentList());
    t.agent = *v;
  }
  if (auto v = flagValue(all, "--owns")) t.owns = orch::ParseOwns(*v);
  t.worktree = hasFlag(all, "--worktree");
  t.file = taskFile(run->id, name);
  t.created = orch::Now();

  // Other commands and the agent rewrite the same record: the task goes in
  // under the run's lock, and nothing is saved when a step fails.
  std::string state;
  auto changed = orch::Update(run->id, [&](orch::Run& r) -> Result<> {
    if (auto a = r.AddTask(t); !a) return a;
    if (auto d = orch::makePrivateDir(orch::RunDir(r.id) + "/tasks"); !d) return d;
    if (auto w = write_file_atomic(t.file, text, 0600); !w) return fail("write the task: " + w.error().message());
    if (const orch::Task* added = r.FindTask(name)) state = r.TaskState(*added);
    return {};
  });
  if (!changed) die(json, f, changed.error().message());

  if (json) {
    printJSON(sortedKeys(Json{{"deps", nullOr(t.deps)}, {"ok", true}, {"run", run->id}, {"state", state}, {"task", name}}));
  } else {
    std::string line = "  task " + name + " (" + state + ")";
    if (!t.deps.empty()) line += ", after " + joined(t.deps, ", ");
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

int taskList(const Args& all, bool json) {
  TaskRun tr = taskRun(json, Json::object());
  bool ready = hasFlag(all, "--ready");
  Json rows = Json::array();
  for (auto& row : taskRows(tr.run))
    if (!ready || row["state"] == "ready") rows.push_back(row);
  if (json) {
    printJSON(sortedKeys(Json{{"run", tr.run.id}, {"tasks", rows.empty() ? Json(nullptr) : rows}}));
    return 0;
  }
  if (rows.empty()) {
    std::printf("  no tasks\n");
    return 0;
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = "  " + padded(row["name"].get<std::string>(), 20) + " " + padded(row["state"].get<std::string>(), 8);
    if (row.contains("waitingFor")) line += " after " + joined(row["waitingFor"].get<std::vector<std::string>>(), ", ");
    if (row.contains("worker")) line += " " + row["worker"].get<std::string>();
    if (row.contains("summary")) line += " " + row["summary"].get<std::string>();
    out += line + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

int taskStart(const Args& all, std::size_t sub, bool json) {
  Fields f{{"stage", "check"}};
  Args rest = after(all, sub);
  if (std::string bad = checkFlags(rest, taskStartFlags(), &taskStartHints()); !bad.empty()) die(json, f, bad);
  if (rest.empty() || rest[0].starts_with("--")) die(json, f, "kelm task start <name>");
  TaskRun tr = taskRun(json, f);
  const orch::Task* t = tr.run.FindTask(orch::Name(rest[0]));
  if (!t) die(json, f, "no task " + quote(rest[0]) + " (kelm task list)");
  f["task"] = t->name;
  std::string state = tr.run.TaskState(*t);
  if (state == "waiting") {
    auto wf = tr.run.WaitingFor(*t);
    f["waitingFor"] = wf;
    die(json, f, "task " + t->name + " waits for " + joined(wf, ", ") + ": not done yet (kelm task wait)");
  }
  if (state != "ready") die(json, f, "task " + t->name + " is " + state + " already (worker " + t->worker + ")");
  std::string agent = flagValue(all, "--agent").value_or(t->agent);
  if (!knownAgent(agent)) die(json, f, "which agent? --agent " + agentList() + " (or kelm task create --agent)");
  auto text = read_file(t->file);
  if (!text) die(json, f, "read the task: " + text.error().message());

  StartOptions o;
  o.agent = agent;
  o.task = *text;
  o.name = t->name;
  o.owns = t->owns;
  o.split = hasFlag(all, "--split");
  o.worktree = t->worktree || hasFlag(all, "--worktree");
  if (auto v = flagValue(all, "--cwd")) {
    o.cwd = *v;
    o.cwdGiven = true;
  }
  std::string name = t->name, runID = tr.run.id;
  std::string id = startWorker(tr.here.pane, tr.here.agent, f, json, o);
  // The worker is up: only the task's worker changes, in the record as it is now.
  (void)orch::Update(runID, [&](orch::Run& r) -> Result<> {
    for (auto& task : r.tasks)
      if (task.name == name) task.worker = id;
    return {};
  });
  return 0;
}

int taskWait(const Args& all, bool json) {
  TaskRun tr = taskRun(json, Json::object());
  std::chrono::nanoseconds timeout = 15min;
  if (auto v = flagValue(all, "--timeout"))
    if (auto d = parse_duration(*v)) timeout = *d;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  auto period = waitFor("KELM_ORCH_TASK_WAIT", 2s);
  orch::Run run = tr.run;
  int code = 0;
  std::string why;
  for (bool first = true;; first = false) {
    if (!first)
      if (auto r = orch::Load(run.id)) run = std::move(*r);
    AgentPanes agents = agentPanes(tr.here.agent);
    int ready = 0, done = 0, blocked = 0, running = 0;
    std::vector<std::string> asking;
    for (const auto& t : run.tasks) {
      std::string s = run.TaskState(t);
      if (s == "ready") ++ready;
      else if (s == "done") ++done;
      else if (s == "blocked") ++blocked;
      else if (s == "running") {
        ++running;
        if (auto it = agents.find(t.worker); it != agents.end() && it->second.state == "waiting")
          asking.push_back(t.worker);
      }
    }
    if (run.tasks.empty()) {
      why = "no tasks";
    } else if (ready > 0) {
      why = std::to_string(ready) + " ready";
    } else if (done == int(run.tasks.size())) {
      why = "all done";
    } else if (!asking.empty()) {
      code = 3;
      why = "a worker asks: " + joined(asking, ", ");
    } else if (running > 0) {
      if (Clock::now() < deadline) {
        std::this_thread::sleep_for(period);
        continue;
      }
      code = 2;
      why = "timed out";
    } else {
      code = 4;
      why = "nothing can move: " + std::to_string(blocked) + " blocked";
    }
    break;
  }
  if (json) {
    Json rows = taskRows(run);
    printJSON(sortedKeys(Json{{"run", run.id}, {"tasks", rows.empty() ? Json(nullptr) : rows}, {"why", why}}));
  } else {
    std::string out = "  " + why + "\n";
    for (const auto& t : run.tasks) out += "  " + padded(t.name, 20) + " " + run.TaskState(t) + "\n";
    std::fputs(out.c_str(), stdout);
  }
  std::fflush(stdout);
  return code;
}

// --- the target check --------------------------------------------------------

struct TargetPane {
  std::string ID, Run, InRun, Role, Key, Name;
};

std::vector<TargetPane> parseTargets(const std::string& listing) {
  std::vector<TargetPane> out;
  std::set<std::string> seen;
  std::size_t at = 0;
  while (at <= listing.size()) {
    std::size_t nl = listing.find('\n', at);
    std::string line = listing.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? listing.size() + 1 : nl + 1;
    std::vector<std::string> fields;
    std::size_t p = 0;
    while (true) {
      std::size_t tab = line.find('\t', p);
      fields.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
      if (tab == std::string::npos) break;
      p = tab + 1;
    }
    if (fields.size() < 6 || !fields[0].starts_with("%") || !seen.insert(fields[0]).second) continue;
    out.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
  }
  return out;
}

}  // namespace

std::string targetMessage(const std::string& problem, const std::string& now, const std::vector<std::string>& workers) {
  std::string msg = problem;
  if (!now.empty()) msg += "; that worker is " + now + " now";
  if (!workers.empty()) msg += ". Your workers: " + joined(workers, ", ");
  return msg;
}

TargetCheck checkTarget(const std::string& target) {
  const char* self = std::getenv("TMUX_PANE");
  std::string caller = self ? self : "";
  std::vector<std::string> ids = {paneOpt(caller, "@kelm-run"), paneOpt(caller, "@kelm-in-run")};
  if (ids[0].empty() && ids[1].empty())
    if (auto r = orch::RunOf(caller, paneOpt(caller, "@kelm-key"))) ids[0] = r->id;
  std::vector<std::string> mine;
  std::vector<orch::Run> runs;
  for (const auto& id : ids) {
    if (id.empty() || std::find(mine.begin(), mine.end(), id) != mine.end()) continue;
    mine.push_back(id);
    if (auto r = orch::Load(id)) runs.push_back(std::move(*r));
  }
  auto listing = tx({"list-panes", "-a", "-F",
                     "#{pane_id}\t#{@kelm-run}\t#{@kelm-in-run}\t#{@kelm-role}\t#{@kelm-key}\t#{@kelm-name}"});
  if (!listing) return {};
  std::vector<TargetPane> panes = parseTargets(*listing);
  auto ours = [&](const TargetPane& p) {
    for (const auto& id : mine)
      if (p.Run == id || p.InRun == id) return true;
    return false;
  };
  const TargetPane* listed = nullptr;
  for (const auto& p : panes)
    if (p.ID == target) listed = &p;
  if (listed && ours(*listed)) return {};
  TargetCheck c;
  if (!listed) c.problem = "there is no pane " + target;
  else if (mine.empty()) return {};
  else if (!listed->Run.empty() || !listed->InRun.empty()) c.problem = target + " is in another run now, not yours";
  else
    c.problem = target +
                " is not one of yours any more: its id now belongs to another pane (a restore or a tmux restart numbers "
                "panes again)";
  for (const auto& r : runs)
    if (const orch::Worker* w = r.FindWorker(target); w && !w->key.empty())
      for (const auto& p : panes)
        if (p.ID != target && p.Key == w->key) c.now = p.ID;
  for (const auto& p : panes)
    if (ours(p) && p.Role == "worker") c.workers.push_back(std::string(trim(p.ID + " " + p.Name)));
  std::sort(c.workers.begin(), c.workers.end());
  return c;
}

int taskCommand(const Args& all) {
  bool json = hasJSON(all);
  std::optional<std::size_t> sub;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == "task") {
      if (i + 1 < all.size()) sub = i + 1;
      break;
    }
  auto help = [](int code) {
    std::fputs(commandHelp("task").c_str(), stdout);
    return code;
  };
  if (!sub) return help(0);
  const std::string& word = all[*sub];
  if (word == "create") return taskCreate(all, *sub, json);
  if (word == "list") return taskList(all, json);
  if (word == "start") return taskStart(all, *sub, json);
  if (word == "wait") return taskWait(all, json);
  return help(1);
}

}  // namespace kelm::cli
