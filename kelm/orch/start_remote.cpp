// Starting a worker here for a coordinator on another machine: its window,
// environment and pane options, and the task typed into its agent.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <re2/re2.h>
#include <sstream>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/chat/service.hpp"
#include "kelm/orch/copies.hpp"
#include "kelm/orch/membership_internal.hpp"
#include "kelm/orch/remote_workers.hpp"
#include "kelm/orch/worktree.hpp"

namespace kelm::orch {

using namespace std::chrono_literals;

namespace {

// An empty HOME counts as unset; the password database comes next, and the root folder last.
std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Follows symlinks, so a link to a folder passes.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::unexpected<Error> badStart(std::string message) { return fail(Error(ErrorKind::BadInput, std::move(message))); }

}  // namespace

// Checks the request before touching anything, then goes on in order: task file, worktree, tmux
// window, pane options, run record, delivery thread. It returns at stage "deliver" without waiting
// for the agent to take the task; deliverTask reports that later through the shared entry.
Result<RemoteWorker> Adopter::StartRemote(const mux::Ctx& ctx, const RemoteStartRequest& req) {
  static const std::vector<std::string> agents{"claude", "codex", "opencode", "pi"};
  if (std::find(agents.begin(), agents.end(), req.Agent) == agents.end())
    return badStart("agent: claude, codex, opencode or pi");
  if (trim(req.Task).empty()) return badStart("no task");
  if (!ValidWorkerRef(req.Parent)) return badStart("parent: <machine>/%<pane>");
  if (!ValidRunID(req.Run)) return badStart("bad run id");
  // The chain counts at least as many levels as the depth. A request with depth 1 and chain 3
  // gives the worker KELM_DEPTH 2 and KELM_CHAIN 4, and the limits are tested against those raised
  // values.
  int64_t depth = std::max<int64_t>(req.Depth, 0), chain = std::max(req.Chain, req.Depth);
  if (req.Depth + 1 > kTeamLevels || chain + 1 > kChainLength)
    return badStart("too deep: within a team workers start workers at most " + std::to_string(kTeamLevels) +
                           " levels below its coordinator, and the whole chain is at most " +
                           std::to_string(kChainLength) + " long");
  std::string session = req.Session.empty() ? "kelm-remote" : req.Session;
  // No colon gets through: the name goes into the tmux target "=session:", where a colon ends the
  // session part.
  static const RE2 sessionRe("^[A-Za-z0-9_.-]{1,64}$");
  if (!RE2::FullMatch(session, sessionRe)) return badStart("bad session name");
  std::string folder = req.Cwd.empty() ? homeFolder() : req.Cwd;
  if (!isFolder(folder)) return badStart("no folder " + folder + " on this machine");

  // Held to the end, so loading the run, adding the worker and saving it are not interleaved with
  // another start. The delivery thread takes the same mutex to change its entry, so it cannot do
  // so before this call returns.
  std::lock_guard lk(mu_);
  Run run;
  if (auto loaded = Load(req.Run); loaded) {
    run = std::move(*loaded);
  } else {
    run.id = req.Run;
    run.objective = FirstLine(req.Task);
    run.coordinator = req.Parent;
    run.session = session;
    run.created = Now();
  }
  // The new worker's place in the run, used to make up or tell apart names: with two workers
  // recorded, a nameless one becomes "worker-3", and a second "fix" becomes "fix-3".
  std::size_t n = run.Workers().size() + 1;
  std::string name = Name(req.Name);
  if (name.empty()) name = Name(FirstLine(req.Task));
  if (name.empty()) name = "worker-" + std::to_string(n);
  for (auto& w : run.Workers())
    if (w.name == name) name = name + "-" + std::to_string(n);

  auto [taskFile, wrote] = WriteTask(run.id, name, req.Task);
  if (!wrote) return fail("write the task: " + wrote.error().message());

  std::optional<Worktree> tree;
  if (req.Worktree) {
    auto made = MakeWorktreeWith(folder, run.id, name, req.AnySize);
    if (!made) {
      // Size is something the caller can answer by asking again with AnySize, so it is reported as
      // bad input, unlike other failures here.
      if (made.error().tooBig) return badStart(made.error().text());
      return fail("could not make the worktree: " + made.error().text());
    }
    tree = *made;
    // From here on the window's directory, the project copy and @kelm-root all refer to the
    // worktree instead of the folder asked for.
    folder = tree->Path;
  }

  std::string readFrom = taskFile;
  if (auto content = readFile(taskFile)) {
    // With no slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name. The
    // agent is pointed at the copy when there is one, while the run record keeps taskFile.
    std::string base = taskFile.substr(taskFile.rfind('/') + 1);
    if (std::string copy = ProjectCopy(folder, run.id, base, *content); !copy.empty()) readFrom = copy;
  }

  if (!o_.Tmux) return fail("could not open a window for the worker: no tmux");
  std::vector<std::string> args;
  const char* format = "#{pane_id}\t#{window_index}";
  // The "=" asks tmux for an exact session name; without it a longer name with the same start
  // could match. The colon after it in the new-window target names the session and leaves the
  // window index to tmux.
  if (!o_.Tmux->Run(ctx, {"has-session", "-t", "=" + session}))
    args = {"new-session", "-d", "-P", "-F", format, "-s", session, "-n", name, "-c", folder};
  else args = {"new-window", "-d", "-P", "-F", format, "-t", "=" + session + ":", "-n", name, "-c", folder};
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"KELM_RUN", run.id},
           {"KELM_PARENT_PANE", req.Parent},
           {"KELM_DEPTH", std::to_string(depth + 1)},
           {"KELM_CHAIN", std::to_string(chain + 1)},
           {"KELM_TASK_FILE", readFrom}})
    args.insert(args.end(), {"-e", k + "=" + v});
  // tmux hands the command to the default shell; exec gives the pane to the
  // agent, so that its command is the agent's name even under dash.
  args.push_back("exec " + req.Agent);
  auto opened = o_.Tmux->Run(ctx, args);
  if (!opened) return fail("could not open a window for the worker: " + opened.error().message());
  std::string out(trim(*opened));
  // Output such as "%12\t3" gives pane %12 and window 3. Without a tab the whole output is the
  // pane and the window stays 0, as it does when the index is not wholly a number.
  std::size_t tab = out.find('\t');
  std::string pane = out.substr(0, tab);
  int64_t window = 0;
  if (tab != std::string::npos) {
    std::string idx = out.substr(tab + 1);
    auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), window);
    if (ec != std::errc() || p != idx.data() + idx.size()) window = 0;
  }

  std::vector<std::string> pairs{"@kelm-run",  run.id, "@kelm-role", "worker", "@kelm-parent",      req.Parent,
                                 "@kelm-name", name,   "@kelm-task", FirstLine(req.Task)};
  // Owned paths are joined by commas, so "src" and "docs" become "src,docs"; @kelm-root says which
  // folder they belong to.
  if (!req.Owns.empty()) {
    std::string owns;
    for (auto& o : req.Owns) owns += (owns.empty() ? "" : ",") + o;
    pairs.insert(pairs.end(), {"@kelm-owns", owns, "@kelm-root", folder});
  }
  if (tree) {
    pairs.insert(pairs.end(), {"@kelm-worktree", tree->Branch});
    if (!req.Fan.empty()) pairs.insert(pairs.end(), {"@kelm-fan", req.Fan});
  }
  // The agent is already running here, but the run has no record of it yet, so killing the pane
  // leaves no worker behind without its options.
  if (auto s = set(ctx, pane, pairs); !s) {
    (void)o_.Tmux->Run(ctx, {"kill-pane", "-t", pane});
    return fail(s.error().message());
  }

  Worker nw;
  nw.id = pane, nw.name = name, nw.agent = req.Agent, nw.task = taskFile, nw.window = window, nw.started = Now();
  nw.owns = req.Owns;
  if (tree) nw.worktree = ToJSON(*tree);
  nw.fan = req.Fan;
  run.MutableWorkers().push_back(std::move(nw));
  (void)run.Save();

  // Shared by the map and the thread, so the thread can still write its result if the map entry is
  // replaced or removed.
  auto entry = std::make_shared<remoteStart>(remoteStart{"deliver", ""});
  starting[pane] = entry;
  // Counted before the thread starts, so the decrement in finish cannot come first. The thread is
  // detached and uses this, so the adopter must outlive it; tasks_ is what tells how many are
  // still running.
  ++tasks_;
  std::thread([this, pane, readFrom, entry] { deliverTask(pane, readFrom, entry); }).detach();

  orch::RemoteWorker w;
  w.ID = pane, w.Name = name, w.Run = run.id, w.Parent = req.Parent, w.Agent = req.Agent, w.Window = window;
  w.Stage = "deliver", w.Task = taskFile;
  if (tree) w.Branch = tree->Branch;
  return w;
}

// Types the task line into the pane, then watches for the agent's first turn. Each return goes
// through finish, which gives back the count taken in StartRemote. The arguments are copies
// because the thread outlives that call.
void Adopter::deliverTask(std::string pane, std::string file, std::shared_ptr<remoteStart> entry) {
  auto stage = [&](const std::string& s, const std::string& err) {
    std::lock_guard lock(mu_);
    entry->stage = s;
    entry->err = err;
  };
  auto finish = [&](const std::string& s, const std::string& err) {
    std::lock_guard lock(mu_);
    entry->stage = s;
    entry->err = err;
    --tasks_;
    tasksDone_.notify_all();
  };
  // Waits, unless the adopter is going away: false then.
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The condition variable is shared with finish, so another delivery ending may wake this wait;
    // the predicate sends it back to sleep unless closing_ is set.
    return !tasksDone_.wait_for(lock, d, [&] { return closing_; });
  };
  std::string line = "Your task is in " + file +
                     " . Read it and do it. When you are done, run: kelm worker done --summary \"<what you did, and "
                     "how you checked it>\"";
  if (!o_.Deliver) return finish("failed", "the task was not typed in 90 s: this kelm cannot type into panes");
  auto start = std::chrono::steady_clock::now();
  std::string last;
  bool typed = false;
  // Tries about once a second, since an agent that has just been launched may not take input yet.
  // The latest refusal is kept for the failure message.
  while (std::chrono::steady_clock::now() - start < 90s) {
    auto answer = o_.Deliver(mux::Ctx(), pane, line);
    if (answer && answer->is_object() && answer->contains("delivered")) {
      typed = true;
      break;
    }
    last = answer ? chat::RefusalWords(200, *answer) : chat::RefusalWords(answer.error());
    // tmux answers an empty line, not an error, for a pane that is gone.
    auto seen = o_.Tmux ? o_.Tmux->Run(mux::Ctx().with_timeout(10s), {"display-message", "-p", "-t", pane, "#{pane_id}"})
                        : Result<std::string>(fail("no tmux"));
    // Comparing with the pane id catches both a failed call and the empty answer, so a dead agent
    // is reported at once and not after 90 s.
    if (!seen || trim(*seen) != pane)
      return finish("failed", "the worker's agent exited before taking the task: " + last);
    if (!pause(1s)) return finish("failed", "the task was not typed in 90 s: " + last);
  }
  if (!typed) return finish("failed", "the task was not typed in 90 s: " + last);
  // With no way to read the agent's state, a typed task is all that can be known and counts as
  // started.
  if (!o_.State) return finish("started", "");
  stage("start", "");
  auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < 30s) {
    auto [state, since] = o_.State(pane);
    // Either state shows that the agent has left its idle prompt; polling goes on every half
    // second for up to 30 s.
    if (state == "working" || state == "waiting") return finish("started", "");
    if (!pause(500ms)) break;
  }
  finish("failed",
         "the task was typed but its agent has not started a turn in 30 s (kelm hooks install on that machine?)");
}

}  // namespace kelm::orch
