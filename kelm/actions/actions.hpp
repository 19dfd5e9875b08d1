#pragma once
// The CI client, one per process: it locates checkouts with git, reads
// GitHub Actions through gh, and keeps every CI cache in memory.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelm/actions/records.hpp"
#include "kelm/actions/runner.hpp"
#include "kelm/actions/where.hpp"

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

class Actions {
 public:
  using Clock = std::chrono::steady_clock;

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

  std::mutex mu_;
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
