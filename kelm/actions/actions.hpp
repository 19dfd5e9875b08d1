#pragma once
// The CI client, one per process: it locates checkouts with git, reads
// GitHub Actions through gh, and keeps every CI cache in memory.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelm/actions/board.hpp"
#include "kelm/actions/records.hpp"
#include "kelm/actions/runner.hpp"
#include "kelm/actions/where.hpp"
#include "kelm/base/clock.hpp"

namespace kelm::actions {

// The HEAD commit of a checkout and whether every commit of it is on some
// remote-tracking branch.
struct Head {
  std::string Sha;
  bool Pushed = false;
};

// "no log yet": GitHub has no log for the job (yet).
const Error& NoLogYet();
// "the run is still in progress": its failed steps cannot be read yet.
const Error& StillInProgress();

// A one-shot signal: fired once, waited on by any number of callers.
class Signal {
 public:
  void fire();
  bool fired();
  // Until it fires (true), the context ends or the deadline passes (false).
  bool wait(const mux::Ctx& ctx, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

// The cache key of one board: the repository key, the checkout's root and
// branch, and its full HEAD commit (empty for an upstream).
struct boardKey {
  std::string repo, root, branch, sha;
  auto operator<=>(const boardKey&) const = default;
};
// "owner/name" on GitHub's own host, "host/owner/name" elsewhere.
std::string repoKey(const Repo& r);

// One overview read's result, as the status line and headers of gh api -i say.
struct Fetched {
  std::vector<Run> runs;
  std::string etag;
  bool notModified = false;
  bool limited = false;
  std::chrono::seconds wait{0};
  std::optional<std::chrono::system_clock::time_point> reset;
  std::optional<Failure> err;
};

struct HTTPParts {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// gh api -i output: its status line, headers and body.
HTTPParts splitHTTP(std::string_view out);
struct RateLimit {
  bool limited = false;
  std::chrono::seconds wait{0};
  std::optional<std::chrono::system_clock::time_point> reset;
};
RateLimit rateLimited(const std::map<std::string, std::string>& headers, std::string_view body);
bool isRateLimit(std::string_view text);
// The workflows of an upstream's REST list: active ones in the workflow
// folder, by file, at most 64.
std::vector<Workflow> apiWorkflows(const Json& list);
// Runs paired with their workflows, newest run first per workflow.
std::vector<BoardWorkflow> latestRuns(const std::vector<Workflow>& workflows, const std::vector<Run>& runs,
                                      const std::map<int64_t, std::vector<actions::Job>>* jobs);
// The ids of at most limit runs worth watching: those in progress, then
// those that failed, newest first.
std::vector<int64_t> watchRuns(const std::vector<Run>& runs, std::size_t limit);

namespace internal {
// "held back by a rate limit": the host is not asked until its back-off ends.
const Error& HeldBack();
// "gh printed something else: <reason>".
Failure somethingElse(const std::string& reason);
// The runs of a REST runs answer ({"workflow_runs": [...]}); throws on
// another shape.
std::vector<Run> restRuns(const Json& answer);
// The same from the answer's text, "gh printed something else" when it is not one.
CiResult<std::vector<Run>> restRunsOf(std::string_view body);
}  // namespace internal

class Actions {
 public:
  using Clock = std::chrono::steady_clock;

  Actions();
  // Stops the background reads and waits for them.
  ~Actions();
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  // The clock of every cache and back-off; tests move one by hand.
  std::shared_ptr<kelm::Clock> clock = realClock();

  std::shared_ptr<actions::Runner> Runner;  // unset: an ExecRunner with its default deadline
  std::string Gh;                      // the gh program; empty: look it up
  std::string Git;                     // the git program; empty: "git"
  // Where gh is looked for when PATH has none, in order; <home> stands for
  // the home folder. Tests point it elsewhere.
  std::vector<std::string> GhFolders = {"/opt/homebrew/bin/gh", "/usr/local/bin/gh", "/usr/bin/gh", "/snap/bin/gh",
                                        "/home/linuxbrew/.linuxbrew/bin/gh", "<home>/.local/bin/gh", "<home>/bin/gh"};

  // The gh program, empty when it is not installed; a lookup lives 300 s.
  std::string gh();

  // A held slot of the four that gh calls share; given back when it goes.
  class Slot {
   public:
    explicit Slot(Actions* a) : a_(a) {}
    Slot(Slot&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    Actions* a_;
  };
  // Waits for a slot; the context's end ("timed out") instead when it comes first.
  CiResult<Slot> limit(const mux::Ctx& ctx);
  // Runs gh with args in the checkout's root under the four-slot limit.
  Output gho(const mux::Ctx& ctx, std::size_t max, const std::vector<std::string>& args, const Where& where);
  // Whether gh is signed in for the host, and when not what gh said.
  std::pair<bool, std::string> authed(const mux::Ctx& ctx, const std::string& gh, const std::string& host);

  // The checkout the folder belongs to; never fails, every problem is a state.
  Where Locate(const mux::Ctx& ctx, const std::string& folder);
  // An explicitly named repository ("owner/name" or "host/owner/name") with
  // root as its folder; no git command runs.
  Where At(const mux::Ctx& ctx, std::string_view spec, const std::string& root);
  // The folder's HEAD commit; an empty one when it is not a checkout.
  Head head(const mux::Ctx& ctx, const std::string& folder);

  // The recent runs of a branch (any branch when empty), at most limit (30
  // for 0 or less, 100 at most); shared for 5 s.
  CiResult<std::vector<Run>> Runs(const mux::Ctx& ctx, const std::string& branch, int limit, const Where& where);
  // Up to 50 runs of one commit, in GitHub's order.
  CiResult<std::vector<Run>> CommitRuns(const mux::Ctx& ctx, const std::string& sha, const Where& where);
  CiResult<RunDetail> Detail(const mux::Ctx& ctx, int64_t run, const Where& where);
  // Up to 100 jobs of a run.
  CiResult<std::vector<actions::Job>> Jobs(const mux::Ctx& ctx, int64_t run, const Where& where);
  CiResult<actions::Job> Job(const mux::Ctx& ctx, int64_t job, const Where& where);
  // The job's whole log as gh prints it; NoLogYet while GitHub has none.
  CiResult<std::string> JobLog(const mux::Ctx& ctx, int64_t job, const Where& where);
  // Up to 400 lines of the failed steps' log of a run (of one job when job is
  // not 0), and whether lines were left out.
  CiResult<std::pair<std::vector<LogLine>, bool>> FailedLog(const mux::Ctx& ctx, int64_t run, int64_t job,
                                                            const Where& where);
  CiResult<> Rerun(const mux::Ctx& ctx, int64_t run, bool failedOnly, const Where& where);
  CiResult<> Cancel(const mux::Ctx& ctx, int64_t run, const Where& where);
  // Drops every cached run list.
  void Forget();

  // `gh api --hostname <host> -X GET <path> extra...`, decoded.
  CiResult<Json> api(const mux::Ctx& ctx, const std::string& path, const Where& where,
                     const std::vector<std::string>& extra = {});

  // The board of one checkout or upstream; on error as far as it was filled.
  std::pair<actions::Board, std::optional<Failure>> Board(const mux::Ctx& ctx, const Where& where);
  // The boards of a pane's team; never fails, problems are states and skips.
  using PaneCwdFn = std::function<std::optional<std::string>(const mux::Ctx&, const std::string& pane)>;
  actions::Boards Boards(const mux::Ctx& ctx, const std::string& pane, const std::vector<Member>& members,
                         const PaneCwdFn& paneCwd);
  // The checkout found from folder whose root is root (same file).
  std::optional<Where> AtRoot(const mux::Ctx& ctx, const std::string& folder, const std::string& root);
  // The upstream named by remote, located with its metadata; waits for a
  // read no longer than until.
  Where upWhere(const mux::Ctx& ctx, std::optional<Clock::time_point> until, const Where& where, const Remote& remote);
  // Waits until no background read runs (tests and benchmarks).
  void settle();

  // One group of the boards as the overview reads see it.
  struct OvGroup {
    boardKey key;
    std::chrono::seconds ttl{30};
    Where where;
    std::string sha;
    bool up = false;
  };
  // Starts the group's background read when one is due: the running read's
  // signal, and whether the group has a good value already.
  std::pair<std::shared_ptr<Signal>, bool> startGroup(const OvGroup& g);
  // One conditional runs request.
  Fetched fetchGroup(const mux::Ctx& ctx, const std::string& sha, const std::string& tag, const Where& where);

 private:
  actions::Runner& runner();
  Output git(const mux::Ctx& ctx, const std::string& folder, std::size_t max, std::vector<std::string> args);
  CiResult<> plain(const mux::Ctx& ctx, std::vector<std::string> args, const Where& where);

  struct Auth {
    bool yes = false;
    Clock::time_point at;
  };
  struct List {
    std::vector<Run> runs;
    Clock::time_point at;
  };

  using Time = std::chrono::system_clock::time_point;
  struct boardEntry {
    Time at{};
    std::vector<Run> runs;
    std::map<int64_t, std::vector<actions::Job>> jobs;
    std::optional<Failure> err;
    std::shared_ptr<Signal> done;
    std::vector<Workflow> workflows;
  };
  struct keptJob {
    std::vector<actions::Job> v;
    Time at{};
  };
  struct ovEntry {
    std::optional<Time> at;
    std::vector<Run> runs;
    std::string etag;
    std::optional<Failure> err;
    std::vector<Workflow> workflows;
    std::shared_ptr<Signal> reading;
  };
  struct backoff {
    Time until{};
    std::chrono::seconds step{0};
    uint64_t made = 0;  // the number of the limit that set it last
  };
  struct upMeta {
    std::optional<Time> at;
    std::string branch;
    bool archived = false;
    std::optional<Repo> repo;
    std::vector<Workflow> workflows;
    std::optional<Failure> err;
    std::shared_ptr<Signal> reading;
  };
  // Per board group of a Boards request.
  struct groupAt;

  CiResult<boardEntry> boardData(const mux::Ctx& ctx, const std::string& sha, const Where& where);
  CiResult<std::pair<std::vector<Run>, std::map<int64_t, std::vector<actions::Job>>>> fetchBoard(
      const mux::Ctx& ctx, const std::string& sha, const Where& where);
  std::optional<std::vector<actions::Job>> keptJobs(int64_t run, const Where& where);
  void keepJobs(int64_t run, const std::vector<actions::Job>& jobs, const Where& where);
  // Called with mu_ held.
  void backOff(const std::string& host, std::chrono::seconds wait, std::optional<Time> reset);
  bool heldBack(const std::string& host);  // with mu_ held
  // A read that began when limits_ was seen and ended without a limit lifts
  // the host's back-off, unless a limit met since then set it. With mu_ held.
  void lift(const std::string& host, uint64_t seen);
  std::shared_ptr<Signal> startMeta(const Where& where);
  const upMeta* keptMeta(const Repo& r);  // with mu_ held
  // The metadata; none with skipped set when the host was held back before a call.
  CiResult<upMeta> fetchMeta(const mux::Ctx& ctx, const Where& where, bool& skipped);
  void readOverview(const mux::Ctx& ctx, OvGroup g, std::string tag, std::shared_ptr<Signal> sig);
  void readMeta(const mux::Ctx& ctx, Where w, std::shared_ptr<Signal> sig);
  struct found {
    Where where;
    std::string how;
  };
  std::pair<std::vector<found>, std::string> checkouts(const mux::Ctx& ctx, const std::string& folder);
  void upstreams(const mux::Ctx& ctx, std::vector<std::unique_ptr<groupAt>>& groups,
                 std::vector<groupAt*>& toRead, Clock::time_point until);
  void fillGroup(groupAt& g);  // with mu_ held
  // Runs f as a background task that stops with this client; with mu_ held.
  void task(std::function<void(std::stop_token)> f);

  std::mutex mu_;
  std::map<boardKey, boardEntry> boards_;
  std::map<std::string, keptJob> doneJobs_;
  std::map<boardKey, ovEntry> overview_;
  std::map<std::string, backoff> limited_;
  uint64_t limits_ = 0;  // limits met so far
  std::map<std::string, upMeta> metas_;
  // The two places of the overview reads.
  std::condition_variable_any ovFreed_;
  int ovUsed_ = 0;
  // The background tasks.
  std::stop_source stop_;
  std::condition_variable_any tasksDone_;
  int tasks_ = 0;
  std::shared_ptr<actions::Runner> defaultRunner_;
  bool ghLooked_ = false;
  Clock::time_point ghAt_;
  std::string ghBin_;
  std::map<std::string, Auth> auth_;
  std::map<std::string, List> lists_;
  // The four-slot limit on gh calls.
  std::condition_variable_any slotFreed_;
  int slotsUsed_ = 0;
};

}  // namespace kelm::actions
