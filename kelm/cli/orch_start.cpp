// kelm worker start: a coordinator hands a task to a new worker agent in a
// window (or a split) of the shared session, records it in the run, types
// the task's pointer into its input box and waits for its first turn.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/cli/flags.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/orch/copies.hpp"
#include "kelm/orch/owns.hpp"
#include "kelm/orch/worktree.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;

}  // namespace

// An empty list gives an empty string, and the separator goes between parts only: a and b with ",
// " give "a, b".
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : std::string(sep)) + x;
  return s;
}

// Pads by characters, not bytes, so columns stay in line for names with accents: "é" is two bytes
// but one character, and to width 3 it gets two blanks. Longer text is not cut.
std::string padded(std::string s, std::size_t width) {
  std::size_t n = utf8_length(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// Gives a task that is never blank, or ends the program with the fields gathered so far in f. The
// text is returned untrimmed, so its size and hash match what was given.
std::string readTask(const Args& all, bool json, const Fields& f) {
  auto v = flagValue(all, "--task");
  if (!v) die(json, f, "--task <file>, or --task - to read it from stdin");
  std::string text;
  if (*v == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    auto r = read_file(*v);
    if (!r) die(json, f, "no task: " + r.error().message());
    text = std::move(*r);
  }
  if (trim(text).empty()) die(json, f, "no task: <nil>");
  return text;
}

std::string agentList() {
  std::string s;
  // Puts commas between the names and "or" before the last, as in "a, b or c", so the message
  // follows kAgents when it changes.
  for (std::size_t i = 0; i < std::size(kAgents); ++i) {
    if (i) s += i + 1 == std::size(kAgents) ? " or " : ", ";
    s += kAgents[i];
  }
  return s;
}

bool knownAgent(std::string_view agent) {
  for (auto a : kAgents)
    if (a == agent) return true;
  return false;
}

// Runs the start in a fixed order: run, task file, worktree, copy of the task, window, record,
// typing, first turn. Each step needs results of earlier ones. Failures end the program through
// die, and f, filled on the way, tells in its stage and ids how far the start came.
std::string startWorker(const std::string& pane, const state::Agent& agent, Fields& f, bool json,
                        const StartOptions& o) {
  // Comes first, so a refused start has created neither run nor file nor window.
  Depth d = tooDeep(pane, json, f);
  std::string firstLine = orch::FirstLine(o.task);
  std::string name = orch::Name(o.name);
  // The given name wins, then the task's first line, then a number: with two workers in the run
  // the fallback is worker-3.
  if (name.empty()) name = orch::Name(firstLine);
  auto run = ensureRun(pane, firstLine);
  if (!run) die(json, f, run.error().message());
  f["run"] = run->id;
  std::size_t count = run->Workers().size();
  if (name.empty()) name = "worker-" + std::to_string(count + 1);
  for (const auto& w : run->Workers())
    if (w.name == name) name += "-" + std::to_string(count + 1);
  f["name"] = name;

  auto [taskFile, wrote] = orch::WriteTask(run->id, name, o.task);
  if (!wrote) die(json, f, "write the task: " + wrote.error().message());
  f["task"] = taskFile;

  // Without --cwd the worker starts where the coordinator's pane is now.
  std::string folder = o.cwdGiven ? o.cwd : tx({"display-message", "-p", "-t", pane, "#{pane_current_path}"}).value_or("");
  std::optional<orch::Worktree> tree;
  if (o.worktree) {
    f["stage"] = "worktree";
    auto t = orch::MakeWorktreeWith(folder, run->id, name, o.anySize);
    if (!t) {
      // The counts go into the fields as well, so a caller that reads JSON can see how big the
      // folder is without parsing the message.
      if (t.error().tooBig) {
        f["files"] = t.error().tooBig->Files;
        f["bytes"] = t.error().tooBig->Bytes;
        die(json, f, t.error().text());
      }
      die(json, f, "could not make the worktree: " + t.error().text());
    }
    tree = *t;
    // From here on folder is the worktree, so the task copy, the window and the ownership root all
    // refer to it and not to the coordinator's folder.
    folder = tree->Dir.empty() ? tree->Path : tree->Dir;
    f["worktree"] = tree->Path;
    f["branch"] = tree->Branch;
    f["tree"] = tree->TreeID();
    if (tree->Snapshot > 0) f["snapshot"] = tree->Snapshot;
  }

  // The worker is pointed to the copy in its own folder when there is one; the record and the
  // events keep the original path.
  std::string workerTask = taskFile;
  if (auto content = read_file(taskFile)) {
    std::string base = taskFile.substr(taskFile.rfind('/') + 1);
    if (std::string copy = orch::ProjectCopy(folder, run->id, base, *content); !copy.empty()) {
      f["copy"] = copy;
      workerTask = copy;
    }
  }

  f["stage"] = "window";
  std::vector<std::string> args;
  // -d leaves the coordinator's window in front, and -P with -F prints the pane id and window
  // index, split by a tab, which are parsed once the window is open.
  if (o.split) args = {"split-window", "-d", "-P", "-F", "#{pane_id}\t#{window_index}", "-t", pane, "-c", folder};
  else
    args = {"new-window", "-d", "-P", "-F", "#{pane_id}\t#{window_index}", "-t", baseSession(pane) + ":", "-n", name,
            "-c", folder};
  // Set for the new pane only. Depth and chain grow by one with each worker that starts another: a
  // coordinator at depth 0 gives its worker 1. KELM_RUN also makes kelm --skill print the worker's
  // guide there.
  for (const auto& e : {"KELM_RUN=" + run->id, "KELM_PARENT_PANE=" + pane, "KELM_DEPTH=" + std::to_string(d.depth + 1),
                        "KELM_CHAIN=" + std::to_string(d.chain + 1), "KELM_TASK_FILE=" + workerTask})
    args.insert(args.end(), {"-e", e});
  // tmux hands its last argument to the default shell; exec gives the pane
  // to the agent itself, so the pane's command is the agent's name even
  // where that shell (dash) would otherwise stay as the parent.
  args.push_back("exec " + o.agent);
  // Declared before the lambdas, which hold them by reference and see the values filled in after
  // the window opens. Until then recorded is false and undone has no record to remove.
  std::string id;
  int64_t window = 0;
  bool recorded = false;
  // The agent and other commands rewrite the same record: add the worker
  // under the run's lock, to the record as it is now.
  auto addRecord = [&] {
    orch::Worker w;
    w.id = id;
    w.name = name;
    w.agent = o.agent;
    w.task = taskFile;
    w.window = window;
    w.started = orch::Now();
    w.owns = o.owns;
    if (tree) w.worktree = orch::ToJSON(*tree);
    w.fan = o.fan;
    (void)orch::Update(run->id, [&](orch::Run& r) -> Result<> {
      r.MutableWorkers().push_back(w);
      return {};
    });
    recorded = true;
  };
  // A start whose worker is gone before it took its task leaves nothing
  // that holds its name: not its record (a retry would be named name-2, and
  // merge would find the dead attempt), nor a worktree with nothing in it.
  // A worktree that holds commits stays, with the record that finds it.
  auto undone = [&]() -> std::string {
    // The branch being an ancestor of its base means nothing was committed on it. Any failure of
    // this check counts as holding commits, so in doubt the worktree is kept.
    if (tree && !tree->repo({"merge-base", "--is-ancestor", tree->Branch, tree->Base})) {
      // Merge and clean find the worktree through the record, so one is added if the start had not
      // come that far.
      if (!recorded) addRecord();
      return "; its worktree " + tree->Path + " holds commits and is kept (kelm worker merge " + tree->TreeID() +
             ", or kelm worker clean " + tree->TreeID() + " --force)";
    }
    if (recorded)
      (void)orch::Update(run->id, [&](orch::Run& r) -> Result<> {
        std::erase_if(r.MutableWorkers(), [&](const orch::Worker& w) { return w.id == id; });
        return {};
      });
    // Nothing was committed here, so the worktree is removed; if that fails, the message says
    // where it was left.
    if (tree)
      if (auto r = tree->Remove(true, false); !r) return "; its worktree " + tree->Path + " is left: " + r.error().message();
    return "";
  };
  auto opened = tx(args);
  if (!opened) die(json, f, "could not open a window for the worker: " + opened.error().message() + undone());
  std::string out(trim(*opened));
  // The output "%7", a tab and "3" gives pane %7 in window 3. Without a tab the whole text is the
  // id and the window is 0.
  auto tab = out.find('\t');
  id = out.substr(0, tab);
  window = tab == std::string::npos ? 0 : std::atoll(out.c_str() + tab + 1);
  f["id"] = id;
  f["window"] = window;

  // An agent that exits at once takes its window with it: there is no
  // window left to point at, only why it went.
  auto exited = [&](const std::string& reason) {
    die(json, f, "the worker's agent exited before taking the task (" + reason + ")" + undone());
  };
  // Setting an option also fails when the pane is gone, so that is checked first and reported as
  // an exited agent. Otherwise the window is left open and the message names the command that
  // closes it.
  auto optsFailed = [&](const Error& e) {
    if (!paneAlive(id)) exited(e.message());
    die(json, f, e.message() + " (the worker's window is open: kelm worker stop " + id + " --yes)");
  };
  if (auto s = setPaneOpts(id, {"@kelm-run", run->id, "@kelm-role", "worker", "@kelm-parent", pane, "@kelm-name", name,
                                "@kelm-task", firstLine});
      !s)
    optsFailed(s.error());
  if (!o.owns.empty()) {
    // The owned paths are kept together with the folder they belong to.
    if (auto s = setPaneOpts(id, {"@kelm-owns", joined(o.owns, ","), "@kelm-root", folder}); !s) optsFailed(s.error());
    f["owns"] = o.owns;
  }
  if (tree) {
    (void)setPaneOpts(id, {"@kelm-worktree", tree->Branch});
    if (!o.fan.empty()) (void)setPaneOpts(id, {"@kelm-fan", o.fan});
  }
  // From this point undone takes the record away again if the agent exits before it has the task.
  addRecord();

  f["stage"] = "deliver";
  // Only this pointer is typed, not the task, so a long task needs no long input. The blank before
  // the full stop keeps the stop from being read as part of the path.
  std::string pointer = "Your task is in " + workerTask +
                        " . Read it and do it. When you are done, run: kelm worker done --summary \"<what you did, and "
                        "how you checked it>\"";
  // Both waits can be set through the environment; the defaults are 90 seconds in all and one
  // second between tries.
  auto deliverFor = waitFor("KELM_ORCH_DELIVER_WAIT", 90s), retry = waitFor("KELM_ORCH_RETRY_WAIT", 1s);
  auto until = std::chrono::steady_clock::now() + deliverFor;
  std::string reason;
  bool typed = false;
  Json body{{"text", pointer}};
  while (true) {
    Json answer;
    auto r = apiDo(agent, "POST", "/api/chat/send?pane=" + query_escape(id), &body, &answer);
    // Any delivered value other than null ends the tries, even false, and is passed on in the
    // fields as it came.
    if (!r.error && r.status == 200 && answer.is_object() && answer.contains("delivered") &&
        !answer["delivered"].is_null()) {
      f["delivered"] = answer["delivered"];
      typed = true;
      break;
    }
    // Overwritten at every failed try, so the final message gives the latest cause.
    if (r.error) reason = r.error->message();
    else if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
      reason = std::to_string(r.status) + " " + answer["error"].get<std::string>();
    else reason = std::to_string(r.status);
    // tmux 3.3a answers a display-message for a pane that is gone with
    // nothing, and no error.
    if (!paneAlive(id)) exited(reason);
    // Checked after a try, so there is at least one however short the wait, and no sleep is begun
    // that would end past the limit.
    if (std::chrono::steady_clock::now() + retry > until) break;
    std::this_thread::sleep_for(retry);
  }

  // Logged before a failure ends the program, so the run's history shows the start that was not
  // typed, with its reason.
  orch::Event e;
  e.run = run->id;
  e.kind = "start";
  e.from = pane;
  e.fromName = paneName(pane);
  e.to = id;
  e.toName = name;
  e.file = taskFile;
  e.title = firstLine;
  // Size and hash are those of the task text and not of the typed pointer.
  e.bytes = int64_t(o.task.size());
  e.sha256 = sha(o.task);
  e.ok = typed;
  if (!typed) e.why = reason;
  logEvent(e);
  if (!typed)
    die(json, f,
        "the task was not typed into " + id + " in 90 s (" + reason + "): look at window " + std::to_string(window) +
            " -- a trust or login screen? Its window is left open (kelm worker stop " + id + " --yes)");

  f["stage"] = "start";
  // Typed text does not prove that the agent took it, so the start counts once the agent's state
  // shows a turn.
  auto turnFor = waitFor("KELM_ORCH_TURN_WAIT", 30s);
  auto turnUntil = std::chrono::steady_clock::now() + turnFor;
  while (true) {
    auto panes = agentPanes(agent);
    auto it = panes.find(id);
    // Waiting counts too: an agent that already asks something has begun its turn.
    if (it != panes.end() && (it->second.state == "working" || it->second.state == "waiting")) break;
    if (std::chrono::steady_clock::now() >= turnUntil)
      die(json, f,
          "the task was typed into " + id +
              " but its agent has not started a turn in 30 s (are kelm's hooks installed? kelm hooks install)");
    // Looks every half second, or sooner when the whole wait is shorter: a wait of 50 ms sleeps 50
    // ms.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(500ms, turnFor));
  }

  f["stage"] = "started";
  f["ok"] = true;
  if (json) {
    printJSON(sortedKeys(f));
  } else {
    std::string out = "  worker " + id + " (" + name + ", " + o.agent + ") started in window " +
                      std::to_string(window) + "\n  task: " + taskFile + "\n";
    if (!o.owns.empty()) out += "  may change only: " + joined(o.owns, ", ") + " (in " + folder + ")\n";
    if (tree) {
      std::string t = tree->TreeID();
      out += "  in its worktree " + tree->Path + " on " + tree->Branch + ", " + tree->BaseLine() + " (kelm worker diff " +
             t + ", kelm worker ask " + t + ", kelm worker merge " + t + ")\n";
    }
    std::fputs(out.c_str(), stdout);
  }
  return id;
}

// Checks the flags, gathers the options and hands them to one of three starts: a fan, a worker on
// another machine or one here.
int workerStart(const Args& all, bool json) {
  Fields f{{"stage", "check"}};
  Args rest;
  // Only what follows the word start is checked against this command's flags; words before it are
  // left out of the check.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == "start") {
      rest.assign(all.begin() + std::ptrdiff_t(i) + 1, all.end());
      break;
    }
  if (std::string bad = checkFlags(rest, workerStartFlags(), &workerStartHints()); !bad.empty()) die(json, f, bad);
  auto machine = flagValue(all, "--machine");
  if (machine && hasFlag(all, "--split"))
    die(json, f,
        "--split opens the worker beside this pane; with --machine it opens in a window on that machine: leave out "
        "--split");
  Here h = here(json, f);
  std::string agent = flagValue(all, "--agent").value_or("");
  // Branches off before the agent check and before readTask, so the agent is passed on as given
  // and a task on stdin is still unread.
  if (auto fan = flagValue(all, "--fan")) return workerFanStart(all, h.pane, h.agent, agent, json, *fan);
  if (!knownAgent(agent))
    die(json, f, "--agent " + agentList() + " (kelm types the task into its input box, which it reads off the screen)");
  StartOptions o;
  o.agent = agent;
  // Read after the agent is known to be valid, so a wrong --agent fails at once instead of waiting
  // for stdin to end.
  o.task = readTask(all, json, f);
  o.name = flagValue(all, "--name").value_or("");
  if (auto v = flagValue(all, "--owns")) o.owns = orch::ParseOwns(*v);
  o.split = hasFlag(all, "--split");
  o.worktree = hasFlag(all, "--worktree");
  o.anySize = hasFlag(all, "--any-size");
  if (auto v = flagValue(all, "--cwd")) {
    o.cwd = *v;
    // Kept apart from the path, so startWorker can tell a given folder from none and use the
    // pane's folder only for the latter.
    o.cwdGiven = true;
  }
  if (machine) {
    (void)workerStartRemote(h.pane, *machine, f, json, o);
    return 0;
  }
  (void)startWorker(h.pane, h.agent, f, json, o);
  return 0;
}

}  // namespace kelm::cli
