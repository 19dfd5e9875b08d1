/*
 * Judges which pseudo-terminals are abandoned and ends the processes left on them. Find works on
 * one Machine snapshot alone: it groups processes by tty, drops ttys with a seen master and keeps
 * a group when allGhost accepts it. Scan adds working folders to that list, while Clean takes its
 * own look, so names from an older list are judged anew. Clean then runs Again, SIGHUP, a wait, a
 * second Again and SIGTERM in that order, because a pid can change hands between steps. Rows carry
 * their Proc records so these later looks have something to compare with.
 */
#include "kelm/ghost/ghost.hpp"

#include <algorithm>
#include <set>

#include "kelm/base/format.hpp"

namespace kelm::ghost {

namespace {

// Ten steps of 100 ms bound one wait to about a second. Clean waits at most twice, once per signal
// round, for all chosen ttys together.
constexpr int kWaits = 10;
constexpr std::chrono::milliseconds kWaitStep{100};

// The returned words are views into s, so the caller's string must outlive them. Blank or empty
// input gives an empty vector.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    i = s.find_first_not_of(" \t\n\r\v\f", i);
    if (i == std::string_view::npos) break;
    auto e = s.find_first_of(" \t\n\r\v\f", i);
    out.push_back(s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
    if (e == std::string_view::npos) break;
    i = e;
  }
  return out;
}

std::string_view lastElement(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

int64_t millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Start times are compared at this grain: 12.1 s and 12.9 s after the epoch both give 12 and count
// as the same start.
int64_t seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whether the process is still the one recorded: a pid taken over by a new
// process has another start time.
bool sameProcess(const Proc& was, const Proc& now) {
  // Parent and tty are left out, unlike in internal::same. When the hang-up ends shell 20, its
  // child 21 gets another parent, yet it is still the process that was judged.
  return was.PID == now.PID && was.UID == now.UID && seconds(was.Started) == seconds(now.Started);
}

bool anyAlive(OS& os, const std::vector<int>& pids) {
  return std::any_of(pids.begin(), pids.end(), [&](int p) { return os.Alive(p); });
}

// Returns as soon as none is alive, at once for an empty list. It does not tell whether time ran
// out, so callers ask Alive again.
void waitGone(OS& os, const std::vector<int>& pids) {
  for (int i = 0; i < kWaits; ++i) {
    if (!anyAlive(os, pids)) return;
    os.Sleep(kWaitStep);
  }
}

}  // namespace

namespace internal {

bool interactiveShell(std::string_view commandLine) {
  auto words = fields(commandLine);
  if (words.empty()) return false;
  std::string_view first = words[0];
  // A login shell conventionally has a dash before its name, so "-zsh" is looked up as "zsh".
  if (first.starts_with('-')) first.remove_prefix(1);
  static const std::set<std::string, std::less<>> shells = {"zsh", "bash", "sh", "fish", "dash", "ksh", "tcsh", "csh"};
  if (!shells.contains(lastElement(first))) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "-c") return false;
    // Short options can be bundled, so "-lc" and "-ic" also carry a command. The double dash
    // spares long options such as "--norc", which contain a c too.
    if (w.starts_with('-') && !w.starts_with("--") && w.find('c') != std::string_view::npos) return false;
  }
  return true;
}

bool helper(std::string_view commandLine) {
  auto words = fields(commandLine);
  return !words.empty() && lastElement(words[0]).starts_with("gitstatusd");
}

// One unfit process rejects the whole tty. A helper is tolerated but does not make a ghost by
// itself, and an empty list gives false because no shell was met.
bool allGhost(const std::vector<Proc>& procs, int uid) {
  std::set<int> here;
  for (const auto& p : procs) here.insert(p.PID);
  bool shell = false;
  for (const auto& p : procs) {
    if (p.UID != uid || !p.Idle) return false;
    // A parent that is neither pid 1 nor on this tty means something elsewhere still runs the
    // shell, as when shell 10 on pts/3 has parent 5 on pts/4.
    if (p.PPID != 1 && !here.contains(p.PPID)) return false;
    bool isShell = interactiveShell(p.Args);
    if (!isShell && !helper(p.Args)) return false;
    shell = shell || isShell;
  }
  return shell;
}

// Idle and Args are not compared here; Clean runs allGhost on the fresh records for those.
bool same(const std::vector<Proc>& recorded, const std::map<int, Proc>& fresh) {
  for (const auto& p : recorded) {
    auto it = fresh.find(p.PID);
    if (it == fresh.end()) return false;
    const Proc& f = it->second;
    if (f.PPID != p.PPID || f.TTY != p.TTY || f.UID != p.UID || seconds(f.Started) != seconds(p.Started)) return false;
  }
  return true;
}

}  // namespace internal

void to_json(Json& j, const Row& r) {
  j = Json::object();
  j["tty"] = r.TTY;
  j["procs"] = r.Procs;
  j["startedAt"] = r.StartedAt;
  j["ageSec"] = r.AgeSec;
  if (!r.Cwd.empty()) j["cwd"] = r.Cwd;
  j["argv"] = r.Argv;
  j["pids"] = r.PIDs;
}

void to_json(Json& j, const List& l) {
  j = Json::object();
  j["scannedAt"] = l.ScannedAt;
  j["ttys"] = Json::array();
  for (const auto& r : l.Rows) j["ttys"].push_back(r);
  j["shells"] = l.Shells;
  j["ptys"] = l.Ptys;
  j["skipped"] = l.Skipped;
}

void to_json(Json& j, const Outcome& o) {
  j = Json::object();
  j["tty"] = o.TTY;
  j["state"] = o.State;
  if (!o.PIDs.empty()) j["pids"] = o.PIDs;
  if (!o.Left.empty()) j["left"] = o.Left;
}

void to_json(Json& j, const Result& r) {
  j = Json::object();
  j["dryRun"] = r.DryRun;
  j["ttys"] = Json::array();
  for (const auto& o : r.TTYs) j["ttys"].push_back(o);
  j["freed"] = r.Freed;
}

kelm::Result<List> Find(const Machine& m) {
  List list;
  list.ScannedAt = millis(m.At);
  std::map<int, std::vector<Proc>> byTTY;
  for (const auto& p : m.Procs)
    if (p.TTY >= 0) byTTY[p.TTY].push_back(p);
  if (!byTTY.empty() && m.Masters.empty()) return fail("no pty master could be seen; nothing is called a ghost");
  for (auto& [index, procs] : byTTY) {
    // A tty whose master was seen is in use and does not count as skipped.
    if (m.Masters.contains(index)) continue;
    if (!internal::allGhost(procs, m.UID)) {
      ++list.Skipped;
      continue;
    }
    // Oldest first makes front() the source of StartedAt, AgeSec and Argv, and gives PIDs the
    // order Scan relies on when it picks a folder.
    std::stable_sort(procs.begin(), procs.end(), [](const Proc& a, const Proc& b) { return a.Started < b.Started; });
    Row row;
    row.TTY = m.Name ? m.Name(index) : "pts/" + std::to_string(index);
    row.index = index;
    row.Procs = int64_t(procs.size());
    row.StartedAt = millis(procs.front().Started);
    row.AgeSec = std::chrono::duration_cast<std::chrono::seconds>(m.At - procs.front().Started).count();
    row.Argv = procs.front().Args;
    for (const auto& p : procs) row.PIDs.push_back(p.PID);
    row.procs = procs;
    // Helpers count too: a zsh with its gitstatusd adds 2.
    list.Shells += row.Procs;
    list.Rows.push_back(std::move(row));
  }
  std::sort(list.Rows.begin(), list.Rows.end(), [](const Row& a, const Row& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
    return a.TTY < b.TTY;
  });
  list.Ptys = int64_t(list.Rows.size());
  return list;
}

kelm::Result<List> Scan(OS& os) {
  auto m = os.Look();
  if (!m) return fail(m.error());
  auto list = Find(*m);
  if (!list || list->Rows.empty()) return list;
  std::vector<int> pids;
  for (const auto& r : list->Rows) pids.insert(pids.end(), r.PIDs.begin(), r.PIDs.end());
  if (auto cwds = os.Cwds(pids)) {
    for (auto& r : list->Rows)
      for (int pid : r.PIDs) {
        auto it = cwds->find(pid);
        // PIDs run oldest first, so the oldest process with a folder other than "/" decides. With
        // "/" for pid 10 and "/home/u/src" for pid 11 the row gets the latter; "/" stays if
        // nothing better follows.
        if (it != cwds->end() && (r.Cwd.empty() || r.Cwd == "/")) r.Cwd = it->second;
      }
  }
  return list;
}

kelm::Result<Result> Clean(OS& os, const std::vector<std::string>& ttys, bool really) {
  Result res;
  res.DryRun = !really;
  auto m = os.Look();
  if (!m) return fail(m.error());
  auto list = Find(*m);
  if (!list) return fail(list.error());

  std::set<std::string> seen;
  // These point into list->Rows, so the list must stay unchanged until the outcomes are written.
  std::vector<const Row*> chosen;
  for (const auto& name : ttys) {
    // A repeated name is taken once, otherwise its pids would be signalled twice and Freed would
    // count the tty twice.
    if (!seen.insert(name).second) continue;
    auto it = std::find_if(list->Rows.begin(), list->Rows.end(), [&](const Row& r) { return r.TTY == name; });
    if (it == list->Rows.end()) {
      res.TTYs.push_back({name, "not-a-ghost", {}, {}});
    } else if (!really) {
      res.TTYs.push_back({name, "would-clean", it->PIDs, {}});
      ++res.Freed;
    } else {
      chosen.push_back(&*it);
    }
  }
  if (!really || chosen.empty()) return res;

  // Look at every process once more right before the first signal: it must
  // still be the process judged, and still a ghost by the same test.
  std::vector<int> all;
  for (const Row* r : chosen) all.insert(all.end(), r->PIDs.begin(), r->PIDs.end());
  auto fresh = os.Again(all);
  std::vector<const Row*> go;
  for (const Row* r : chosen) {
    bool still = internal::same(r->procs, fresh);
    if (still) {
      std::vector<Proc> now;
      // at() finds each pid because same() has just matched all the recorded ones.
      for (int pid : r->PIDs) now.push_back(fresh.at(pid));
      still = internal::allGhost(now, m->UID);
    }
    if (still)
      go.push_back(r);
    else
      res.TTYs.push_back({r->TTY, "changed", r->PIDs, {}});
  }

  std::vector<int> pids;
  for (const Row* r : go) pids.insert(pids.end(), r->PIDs.begin(), r->PIDs.end());
  // A failed signal is ignored here, since the outcome is read from Alive at the end.
  for (int pid : pids) (void)os.Signal(pid, true);
  waitGone(os, pids);
  if (anyAlive(os, pids)) {
    // A pid that ended during the wait may already be someone else's:
    // only the processes that are still the ones judged get SIGTERM.
    auto now = os.Again(pids);
    std::map<int, const Proc*> judged;
    for (const Row* r : go)
      for (const auto& p : r->procs) judged[p.PID] = &p;
    for (int pid : pids) {
      auto it = now.find(pid);
      if (it != now.end() && sameProcess(*judged.at(pid), it->second) && os.Alive(pid)) (void)os.Signal(pid, false);
    }
    waitGone(os, pids);
  }
  for (const Row* r : go) {
    Outcome o{r->TTY, "cleaned", r->PIDs, {}};
    // The state follows from who is still alive, not from which signal was sent. Freed counts
    // ttys, not processes.
    for (int pid : r->PIDs)
      if (os.Alive(pid)) o.Left.push_back(pid);
    if (!o.Left.empty())
      o.State = "left";
    else
      ++res.Freed;
    res.TTYs.push_back(std::move(o));
  }
  return res;
}

}  // namespace kelm::ghost
