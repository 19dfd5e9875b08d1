/*
 * Adds tasks to a run and works out a task's state when asked, from its worker's record and its
 * dependencies, so no state string is stored that could go stale. A dependency must exist before
 * it is named, which keeps tasks added here from forming a circle. The state and waiting queries
 * share one recursive walk that leaves the run unchanged.
 */
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

Result<> Run::AddTask(Task t) {
  if (t.name.empty()) return fail("a task needs a name");
  if (FindTask(t.name)) return fail("task " + quote(t.name) + " exists");
  std::set<std::string> seen;
  for (auto& d : t.deps) {
    if (d == t.name) return fail("task " + quote(d) + " cannot wait for itself");
    if (!FindTask(d)) return fail("no task " + quote(d) + " to wait for (create it first)");
    if (!seen.insert(d).second) return fail(quote(d) + " twice in --deps");
  }
  tasks.push_back(std::move(t));
  return {};
}

namespace {

// A hand-edited run.json can make tasks wait on each other in a circle; such a
// task keeps waiting instead of recursing for ever.
std::string stateOf(const Run& r, const Task& t, std::set<std::string>& path) {
  if (!t.worker.empty()) {
    const Worker* w = r.FindWorker(t.worker);
    if (!w || !w->done) return "running";
    // Case and outer blanks do not count: " Blocked: no key" gives "blocked", and tasks depending
    // on this one go on waiting.
    return to_lower(trim(w->summary)).starts_with("blocked") ? "blocked" : "done";
  }
  if (!path.insert(t.name).second) return "waiting";
  std::string out = "ready";
  for (auto& d : t.deps) {
    const Task* dep = r.FindTask(d);
    // "done" comes from a worker alone, so a dependency without one holds this task back even when
    // it is itself "ready".
    if (!dep || stateOf(r, *dep, path) != "done") {
      out = "waiting";
      break;
    }
  }
  path.erase(t.name);
  return out;
}

}  // namespace

std::string Run::TaskState(const Task& t) const {
  std::set<std::string> path;
  return stateOf(*this, t, path);
}

std::vector<std::string> Run::WaitingFor(const Task& t) const {
  std::vector<std::string> out;
  for (auto& d : t.deps) {
    const Task* dep = FindTask(d);
    std::set<std::string> path{t.name};
    if (!dep || stateOf(*this, *dep, path) != "done") out.push_back(d);
  }
  return out;
}

}  // namespace kelm::orch
