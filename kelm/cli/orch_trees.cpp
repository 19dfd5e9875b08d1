// The worktree commands: every worker checkout on this machine, what one
// changed, merging its branch into the checkout it came from, removing it,
// and a reading agent that answers questions about it in a window of its own.
// A tree id (<run>/<name>) needs neither tmux nor a running agent.

#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/trees.hpp"
#include "kelm/orch/zones.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;

// Every pane, with the tree id its reader mark holds (empty for most);
// none when tmux cannot list them.
std::optional<std::vector<std::pair<std::string, std::string>>> askMarks() {
  // One line per pane comes back as id, tab, mark. A pane that never had the option set still gets
  // a line, with nothing after the tab, so the listing also tells which panes exist.
  auto list = tx({"list-panes", "-a", "-F", "#{pane_id}\t#{@kelm-ask}"});
  if (!list) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view rest = *list; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may come without a newline; emptying rest is then what ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto tab = line.find('\t');
    // With no tab in the line, tab is npos and substr takes the whole line as the pane id; the
    // mark is then stored empty.
    std::string pane(trim(line.substr(0, tab)));
    if (pane.empty()) continue;
    out.emplace_back(pane, tab == std::string_view::npos ? "" : std::string(trim(line.substr(tab + 1))));
  }
  return out;
}

// "2026-03-04 15:06" in this machine's zone.
std::string localMinute(int64_t ms) {
  // When localIn gives no time, the C library's own local time is formatted the same way, so
  // callers get a string either way.
  if (auto t = orch::localIn(ms, ""))
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t->year, t->month, t->day, t->hour, t->minute);
  time_t secs = time_t(ms / 1000);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// A missing argument becomes the empty string, which findTree carries down to its usage message.
std::string firstArg(const Args& rest) { return rest.empty() ? "" : rest[0]; }

// Splits at newlines without a trailing empty entry: "a\nb\n" gives a and b, while "a\n\nb" keeps
// the blank line in the middle. Empty text gives no lines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// An empty list is written as JSON null, not as [], so readers of "conflicts" must accept both
// null and an array.
Json listOrNull(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

// Prints what the tree differs by from its base. Git's status and the diff come from one Changes
// call; --stat is handed to it and decides the form of the diff.
int workerDiff(const Args& all, const FoundTree& t, bool json) {
  auto ch = t.tree.Changes(hasFlag(all, "--stat"));
  if (!ch) die(json, Json::object(), ch.error().message());
  const auto& [status, diff] = *ch;
  if (json) {
    // The JSON carries status and diff as the unsplit text Changes returned; the indenting by line
    // below is for the terminal form.
    printJSON(sortedKeys(Json{{"id", t.pane},
                              {"tree", t.tree.TreeID()},
                              {"branch", t.tree.Branch},
                              {"base", t.tree.Base},
                              {"baseKind", t.tree.BaseKind()},
                              {"snapshot", t.tree.Snapshot},
                              {"baseLine", t.tree.BaseLine()},
                              {"path", t.tree.Path},
                              {"status", status},
                              {"diff", diff}}));
    return 0;
  }
  std::string out = "  " + t.tree.TreeID() + " (" + t.worker.name + ") on " + t.tree.Branch + ", " +
                    t.tree.BaseLine() + ", in " + t.tree.Path + "\n";
  if (!status.empty()) {
    out += "  not committed:\n";
    for (const auto& l : lines(status)) out += "    " + l + "\n";
  }
  if (!diff.empty()) out += diff + "\n";
  // Written by length and not through printf: a diff may hold percent signs or NUL bytes, which
  // must come out unchanged.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Merges the worker's branch in three steps: deal with uncommitted work, merge, then report. The
// order matters because a merge takes commits, so work left uncommitted in the worktree would be
// missing from it.
int workerMerge(const Args& all, const FoundTree& t, bool json) {
  Fields idOnly{{"id", t.pane}};
  auto dirty = t.tree.Dirty();
  if (!dirty) die(json, Json::object(), dirty.error().message());
  if (*dirty) {
    if (!hasFlag(all, "--commit"))
      die(json, idOnly,
          t.pane +
              " has changes not committed in its worktree: ask it to commit (kelm worker send), or add --commit to "
              "commit them as they are");
    // The message is "kelm worker <name>", followed by ": <task line>" when the pane has one, as
    // in "kelm worker fix-the-login-page: Fix the login page".
    std::string message = "kelm worker " + t.worker.name;
    // Only a pane id says which pane holds the task line; a tree id may be read outside tmux.
    if (std::string task = paneOpt(t.pane, "@kelm-task"); !task.empty()) message += ": " + task;
    if (auto c = t.tree.Commit(message); !c) die(json, idOnly, "commit: " + c.error().message());
  }
  bool squash = hasFlag(all, "--squash");
  // The outcome is read even when err holds a failure, so that the error report below can still
  // name the branch and its target.
  auto [m, err] = t.tree.Merge(squash);
  // Built before the checks, so a failure, a conflict and a success print the same keys; success
  // adds "ok".
  Fields f{{"id", t.pane},
           {"branch", t.tree.Branch},
           {"into", m.Into},
           {"merged", m.Merged},
           {"conflicts", listOrNull(m.Conflicts)}};
  if (!err) die(json, f, err.error().message());
  // Conflicts are not reported through err, so they need this check of their own; without it a
  // conflicting merge would be printed as done.
  if (!m.Conflicts.empty()) {
    std::string files = joined(m.Conflicts, ", ");
    die(json, f,
        t.tree.Branch + " conflicts with " + m.Into + " in " + files +
            ": nothing was merged. Have the worker bring its branch up to date and resolve them: kelm worker send " +
            t.pane + " \"merge " + m.Into + " into your branch, resolve " + files + ", commit\", then kelm worker merge " +
            t.pane + " again");
  }
  if (json) {
    f["ok"] = true;
    printJSON(sortedKeys(f));
  } else if (squash) {
    // A squash leaves the change staged in the target checkout, and the user still has to commit
    // it there; the plain merge below needs no further step.
    std::printf("  %s's %lld commits are staged in %s as one change: commit it\n", t.tree.Branch.c_str(),
                static_cast<long long>(m.Commits), m.Into.c_str());
  } else {
    std::printf("  merged %s (%lld commits) into %s\n", t.tree.Branch.c_str(), static_cast<long long>(m.Commits),
                m.Into.c_str());
  }
  return 0;
}

// Removes the worktree first, then clears it from the run's record, then closes its reader. When
// the removal fails, die ends the command before the other two steps, so the record still points
// at the folder and the reader stays open.
int workerClean(const Args& all, const FoundTree& t, bool json) {
  if (auto r = t.tree.Remove(hasFlag(all, "--force"), hasFlag(all, "--keep-branch")); !r)
    die(json, Fields{{"id", t.pane}},
        r.error().message() + " (changes not committed or not merged? --force removes them)");
  std::string id = t.tree.TreeID();
  // Under the run's lock, on the record as it is now: the agent and other
  // commands rewrite the same file.
  (void)orch::Update(t.run.id, [&](orch::Run& r) -> Result<> {
    // Both the pane and the tree id must match: if the worker's record names another tree by now,
    // that entry is left alone. The worker itself stays in the run; its worktree entry is what
    // goes.
    for (auto& w : r.MutableWorkers())
      if (auto wt = orch::WorkerTree(w); w.id == t.pane && wt && wt->TreeID() == id) orch::SetWorkerTree(w, std::nullopt);
    return {};
  });
  // Empty when no reader was closed. The JSON prints it as it is, the terminal form leaves its
  // line out.
  std::string closed = closeAsker(id);
  if (json) {
    printJSON(Json{{"closed", closed}, {"id", t.pane}, {"ok", true}, {"removed", t.tree.Path}, {"tree", id}});
  } else {
    std::printf("  removed %s\n", t.tree.Path.c_str());
    if (!closed.empty()) std::printf("  closed %s, which was reading it\n", closed.c_str());
  }
  return 0;
}

}  // namespace

// Turns a bare worker name into its tree id, so "ui" becomes "<run>/ui". Pane ids contain %, tree
// ids contain / and flags start with -, so those come back unchanged, as does an empty argument.
std::string treeByName(const std::string& arg) {
  if (arg.empty() || arg.starts_with("-") || arg.find_first_of("%/") != std::string::npos) return arg;
  std::string found;
  int n = 0;
  for (const auto& t : orch::Trees())
    if (t.Worker == arg) {
      found = t.ID;
      ++n;
    }
  // A name that several runs use is not resolved to one of them: the argument goes back as given
  // and the caller looks it up another way.
  return n == 1 ? found : arg;
}

// Finds the pane whose mark equals the tree id. If several match, the last listed wins, the same
// choice workerTrees makes. Empty means no match or no listing from tmux.
std::string askerPane(const std::string& tree) {
  std::string pane;
  if (auto marks = askMarks())
    for (const auto& [p, t] : *marks)
      if (t == tree) pane = p;
  return pane;
}

// Returns the pane id only if tmux did close it, so callers can report the result as a fact. No
// reader and a failed kill both give the empty string.
std::string closeAsker(const std::string& tree) {
  std::string pane = askerPane(tree);
  if (pane.empty() || !tx({"kill-pane", "-t", pane})) return "";
  return pane;
}

// Finds the run, worker and worktree behind an argument, or ends the command with a message. A
// tree id or a name unique among the trees is looked up on this machine without tmux; a pane id
// goes through the pane's run mark and that run's record.
FoundTree findTree(const Args& rest, const std::string& sub, bool json) {
  std::string arg = treeByName(firstArg(rest));
  // The worker must have a worktree, since the result is dereferenced unchecked. The pane id is
  // copied out before w is moved into the result.
  auto found = [](orch::Run run, orch::Worker w) {
    orch::Worktree t = *orch::WorkerTree(w);
    std::string pane = w.id;
    return FoundTree{std::move(run), std::move(w), std::move(t), std::move(pane)};
  };
  if (orch::ValidTreeID(arg)) {
    auto f = orch::FindTree(arg);
    if (!f) die(json, Fields{{"tree", arg}}, "no worktree " + arg + " on this machine (kelm worker trees lists them)");
    return found(std::move(f->first), std::move(f->second));
  }
  std::string id = arg;
  // A flag in first place is not a worker: "diff --stat" skips the lookup and ends at the usage
  // message below.
  if (!arg.empty() && !arg.starts_with("-")) id = resolveWorker(arg, json);
  // A worker id without a leading % belongs to another machine, where this command cannot reach
  // the folder. This check must come before the usage check, which would otherwise catch the same
  // ids with a less helpful message.
  if (isWorkerID(id) && !id.starts_with("%"))
    die(json, Fields{{"id", id}},
        id + " is on another machine, and so is its worktree: kelm worker " + sub +
            " from here is not done yet. Read its result with kelm worker read " + id);
  if (!id.starts_with("%")) die(json, Json::object(), "kelm worker " + sub + " <id|tree>");
  Here h = here(json);
  // The worker's own pane says which run it belongs to; the run of the calling pane is the
  // fallback.
  std::string runID = paneOpt(id, "@kelm-run");
  if (runID.empty()) runID = paneOpt(h.pane, "@kelm-run");
  auto run = orch::Load(runID);
  if (!run) die(json, Json::object(), "no run for " + id + ": " + run.error().message());
  const orch::Worker* w = run->FindWorker(id);
  if (!w || !orch::WorkerTree(*w)) die(json, Json::object(), id + " has no worktree (kelm worker start --worktree makes one)");
  // w points into *run, so the worker is copied before the run is moved away on the next line.
  orch::Worker copy = *w;
  return found(std::move(*run), std::move(copy));
}

// Anything but "diff" and "merge" ends in the clean, which removes things, so the caller has to
// pass one of the three known words.
int workerTree(const Args& all, const std::string& sub, const Args& rest, bool json) {
  FoundTree t = findTree(rest, sub, json);
  if (sub == "diff") return workerDiff(all, t, json);
  if (sub == "merge") return workerMerge(all, t, json);
  return workerClean(all, t, json);
}

int workerTrees(bool json) {
  auto trees = orch::Trees();
  auto marks = askMarks();
  std::map<std::string, std::string> reader;  // tree id -> the last pane listed with its mark
  std::set<std::string> panes;
  if (marks)
    for (const auto& [pane, tree] : *marks) {
      // Unmarked panes are collected too, because this set answers whether a worker's pane still
      // exists.
      panes.insert(pane);
      if (!tree.empty()) reader[tree] = pane;
    }
  for (auto& t : trees)
    if (auto it = reader.find(t.ID); it != reader.end()) t.Asker = it->second;
  if (json) {
    Json list = Json::array();
    for (const auto& t : trees) list.push_back(orch::ToJSON(t));
    printJSON(Json{{"trees", trees.empty() ? Json(nullptr) : list}});
    return 0;
  }
  if (trees.empty()) {
    std::printf("  no worktrees (kelm worker start --worktree makes one)\n");
    return 0;
  }
  std::string out;
  for (const auto& t : trees) {
    // One listing of every pane stands in for asking tmux about each.
    std::string state = t.Missing ? "its folder is gone" : t.Done ? "done" : "working";
    // A missing folder is the whole state; whether the pane is gone is added only to "done" or
    // "working".
    if (!t.Missing && !panes.contains(t.Pane)) state += ", its pane gone";
    std::string base = t.BaseKind == "snapshot" ? "snapshot " + localMinute(t.Snapshot) : "commit " + t.Base.substr(0, 8);
    out += "  " + padded(t.ID, 28) + " " + padded(t.Pane, 9) + " " + state + " (" + base + ")\n";
    // The blank column of 28 puts the path under the pane id of the line above.
    out += "  " + padded("", 28) + " " + t.Path + "\n";
    if (!t.Asker.empty()) out += "  " + padded("", 28) + " read by " + t.Asker + " (kelm worker ask " + t.ID + ")\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Posts the question to the agent's API, then polls until the stage leaves "deliver" or 95 seconds
// pass. It succeeds only at stage "asked"; an opened window alone is not enough.
int workerAsk(const Args& all, const Args& rest, bool json) {
  if (rest.empty() || rest[0].starts_with("-"))
    die(json, Json::object(), "kelm worker ask <id|tree> [\"<question>\"] [--agent claude]");
  std::string target = treeByName(rest[0]);
  if (!orch::ValidTreeID(target)) {
    target = resolveWorker(target, json);
    if (isWorkerID(target) && !target.starts_with("%"))
      die(json, Fields{{"id", target}}, target + " is on another machine, and so is its worktree: ask it there");
  }
  // The question is the run of words up to the first one starting with "--": in "ask ui what
  // changed? --agent codex" it is "what changed?". It may be empty. The flag's value is read from
  // the full argument list.
  std::vector<std::string> words;
  for (std::size_t i = 1; i < rest.size() && !rest[i].starts_with("--"); ++i) words.push_back(rest[i]);
  std::string question = joined(words, " ");
  Here h = here(json);
  Json body{{"tree", target}, {"question", question}};
  if (auto agent = flagValue(all, "--agent")) body["agent"] = *agent;
  body["session"] = baseSession(h.pane);
  Json answer = Json::object();
  auto r = apiDo(h.agent, "POST", "/api/orch/ask", &body, &answer);
  if (r.error || r.status != 200) {
    // The reason is taken in order: the transport's error, then the "error" text of the reply,
    // then a hint for a 404 that explains nothing.
    std::string why = r.error ? r.error->message() : "";
    if (why.empty() && answer.is_object() && answer.contains("error") && answer["error"].is_string())
      why = answer["error"].get<std::string>();
    if (why.empty() && r.status == 404) why = "this kelm does not ask yet: kelm upgrade";
    die(json, Fields{{"tree", target}}, "not asked (" + std::to_string(r.status) + "): " + why);
  }
  // The value() lookups below need an object, so any other kind of reply is treated as an empty
  // one.
  if (!answer.is_object()) answer = Json::object();
  std::string pane = answer.value("pane", ""), stage = answer.value("stage", ""), error;
  // A steady clock keeps the limit at 95 seconds even if the system time is changed meanwhile.
  auto until = std::chrono::steady_clock::now() + 95s;
  while (stage == "deliver" && std::chrono::steady_clock::now() < until) {
    Json p;
    // The pane id starts with %, which begins an escape in a URL, so %5 has to travel as %255. A
    // failed poll is ignored and tried again after half a second.
    if (auto g = apiDo(h.agent, "GET", "/api/orch/ask?pane=" + query_escape(pane), nullptr, &p);
        !g.error && g.status == 200 && p.is_object()) {
      stage = p.value("stage", stage);
      error = p.contains("error") && p["error"].is_string() ? p["error"].get<std::string>() : "";
      if (stage != "deliver") break;
    }
    std::this_thread::sleep_for(500ms);
  }
  // The reply dates from before the polling; the final stage and error replace its own, so the
  // JSON shows how it ended.
  answer["stage"] = stage;
  if (!error.empty()) answer["error"] = error;
  else answer.erase("error");
  int64_t window = answer.contains("window") && answer["window"].is_number_integer() ? answer["window"].get<int64_t>() : 0;
  // Prints the full answer even when the question was not typed, and tells that by exit code 1
  // instead of going through die.
  if (json) {
    printJSON(answer);
    return stage == "asked" ? 0 : 1;
  }
  // Reached both by another final stage and by the time running out in "deliver". The message
  // names the pane and window because they are already open.
  if (stage != "asked")
    die(false, Json::object(),
        "the window is open (" + pane + ", window " + std::to_string(window) + ") but the question was not typed: " +
            error);
  bool reused = answer.value("reused", false);
  std::string how = reused ? "asked in its window" : "opened " + answer.value("agent", "") + " to read it";
  std::printf("  %s: %s, %s window %lld (%s)\n  its changes: %s\n", answer.value("tree", target).c_str(), how.c_str(),
              answer.value("session", "").c_str(), static_cast<long long>(window), pane.c_str(),
              answer.value("file", "").c_str());
  return 0;
}

}  // namespace kelm::cli
