// The gh operations of Actions: runs, jobs, logs, rerun and cancel.
#include <algorithm>
#include <stdexcept>

#include "kelm/base/format.hpp"
#include "kelm/actions/actions.hpp"

namespace kelm::actions {

using internal::somethingElse;

namespace {

// The caps are in bytes: 4 MiB for JSON answers and failed logs, 64 MiB for a whole job log, 64
// KiB for commands whose output is not used.
constexpr std::size_t kListCap = 4 << 20;
constexpr std::size_t kLogCap = std::size_t(64) << 20;
constexpr std::size_t kSmallCap = 65536;
constexpr auto kListLife = std::chrono::seconds(5);
constexpr std::size_t kFailedLines = 400;

const char* const kListFields =
    "databaseId,number,attempt,workflowName,displayTitle,headBranch,headSha,event,status,conclusion,createdAt,"
    "startedAt,updatedAt,url";

// Reads records out of gh's JSON; a record of the wrong shape is gh printing
// something else.
template <typename T, typename F>
CiResult<T> reading(F read) {
  // Both nlohmann's errors and WrongShape derive from std::exception, so parsing and shape checks
  // can throw freely inside read and still reach the caller as a Failure.
  try {
    return read();
  } catch (const std::exception& e) {
    return std::unexpected(somethingElse(e.what()));
  }
}

struct WrongShape : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns its argument, so the check can stand inside an expression such as object(j).find(key).
const Json& object(const Json& j) {
  if (!j.is_object()) throw WrongShape(std::string("an object was expected, not ") + j.type_name());
  return j;
}

// A missing or null key counts as an empty list, while another type throws. The result is a
// reference into j or to the static empty array, so j must outlive it.
const Json& listOf(const Json& j, const char* key) {
  static const Json none = Json::array();
  auto it = object(j).find(key);
  if (it == j.end() || it->is_null()) return none;
  if (!it->is_array()) throw WrongShape(std::string(key) + " is not a list");
  return *it;
}

}  // namespace

Failure internal::somethingElse(const std::string& reason) {
  return Failure(Error("gh printed something else: " + reason));
}

// Throws on a wrong shape, so it has to be called inside reading, as restRunsOf and CommitRuns do.
std::vector<Run> internal::restRuns(const Json& answer) {
  std::vector<Run> v;
  for (const auto& r : listOf(answer, "workflow_runs")) v.push_back(internal::runFromRest(r));
  return v;
}

CiResult<std::vector<Run>> internal::restRunsOf(std::string_view body) {
  return reading<std::vector<Run>>([&] { return restRuns(Json::parse(body)); });
}

// One shared object, which callers recognise with Failure::is instead of comparing the text.
const Error& NoLogYet() {
  static const Error e = Error::sentinel("no log yet");
  return e;
}

const Error& StillInProgress() {
  static const Error e = Error::sentinel("the run is still in progress");
  return e;
}

CiResult<Json> Actions::api(const mux::Ctx& ctx, const std::string& path, const Where& where,
                            const std::vector<std::string>& extra) {
  // The method is spelled out because gh api switches to POST as soon as -f or -F fields are
  // given, and callers pass their query that way in extra.
  std::vector<std::string> args = {"api", "--hostname", where.repo->Host, "-X", "GET", path};
  args.insert(args.end(), extra.begin(), extra.end());
  Output o = gho(ctx, kListCap, args, where);
  if (!o.ok()) return std::unexpected(*o.err);
  // A cut answer might still parse as something: it is never taken.
  if (o.out.size() >= kListCap) return std::unexpected(somethingElse("the answer passed 4 MiB"));
  return reading<Json>([&] { return Json::parse(o.out); });
}

CiResult<std::vector<Run>> Actions::Runs(const mux::Ctx& ctx, const std::string& branch, int limit,
                                         const Where& where) {
  // Zero and below mean the default: 0 becomes 30, and 500 becomes 100. This comes before the key
  // is built, so limits 0 and 30 share one cached list.
  if (limit <= 0) limit = 30;
  limit = std::min(limit, 100);
  const std::string key = where.repo->Arg() + "|" + branch + "|" + std::to_string(limit);
  {
    // The lock covers the lookup only and is released before gh runs, so a slow gh does not hold
    // up other callers. Two callers that both miss will each ask gh.
    std::lock_guard lock(mu_);
    auto it = lists_.find(key);
    if (it != lists_.end() && clock->steady() - it->second.at < kListLife) return it->second.runs;
  }
  std::vector<std::string> args = {"run", "list", "-R", where.repo->Arg(), "-L", std::to_string(limit), "--json",
                                   kListFields};
  // Without a branch the option is left out, and gh lists the runs of all branches.
  if (!branch.empty()) args.insert(args.end(), {"-b", branch});
  Output o = gho(ctx, kListCap, args, where);
  if (!o.ok()) return std::unexpected(*o.err);
  auto runs = reading<std::vector<Run>>([&] {
    Json j = Json::parse(o.out);
    // An object would also loop without an error in the for below, so the type is checked first.
    if (!j.is_array()) throw WrongShape(std::string("a list was expected, not ") + j.type_name());
    std::vector<Run> v;
    for (const auto& r : j) v.push_back(internal::runFromList(r));
    return v;
  });
  // A failure is not stored; the next call asks gh again.
  if (!runs) return runs;
  std::lock_guard lock(mu_);
  // The time is taken after gh has answered, so the five seconds count from the answer. Stale
  // entries are swept here, which keeps the map from growing with every branch ever asked for.
  auto now = clock->steady();
  std::erase_if(lists_, [&](const auto& e) { return now - e.second.at >= kListLife; });
  lists_[key] = {*runs, now};
  return runs;
}

CiResult<std::vector<Run>> Actions::CommitRuns(const mux::Ctx& ctx, const std::string& sha, const Where& where) {
  auto j = api(ctx, "repos/" + where.repo->Slug() + "/actions/runs", where,
               {"-f", "head_sha=" + sha, "-F", "per_page=50"});
  if (!j) return std::unexpected(j.error());
  return reading<std::vector<Run>>([&] { return internal::restRuns(*j); });
}

CiResult<RunDetail> Actions::Detail(const mux::Ctx& ctx, int64_t run, const Where& where) {
  auto j = api(ctx, "repos/" + where.repo->Slug() + "/actions/runs/" + std::to_string(run), where);
  if (!j) return std::unexpected(j.error());
  // The run is read before its jobs are asked for, so a bad first answer costs no second call. If
  // either part fails, the caller gets no partial detail.
  auto r = reading<Run>([&] { return internal::runFromRest(object(*j)); });
  if (!r) return std::unexpected(r.error());
  auto jobs = Jobs(ctx, run, where);
  if (!jobs) return std::unexpected(jobs.error());
  return RunDetail{*r, std::move(*jobs)};
}

CiResult<std::vector<actions::Job>> Actions::Jobs(const mux::Ctx& ctx, int64_t run, const Where& where) {
  auto j = api(ctx, "repos/" + where.repo->Slug() + "/actions/runs/" + std::to_string(run) + "/jobs", where,
               {"-F", "per_page=100"});
  if (!j) return std::unexpected(j.error());
  return reading<std::vector<actions::Job>>([&] {
    std::vector<actions::Job> v;
    for (const auto& job : listOf(*j, "jobs")) v.push_back(internal::jobFromRest(job));
    return v;
  });
}

CiResult<actions::Job> Actions::Job(const mux::Ctx& ctx, int64_t job, const Where& where) {
  auto j = api(ctx, "repos/" + where.repo->Slug() + "/actions/jobs/" + std::to_string(job), where);
  if (!j) return std::unexpected(j.error());
  return reading<actions::Job>([&] { return internal::jobFromRest(object(*j)); });
}

CiResult<std::string> Actions::JobLog(const mux::Ctx& ctx, int64_t job, const Where& where) {
  const std::string path = "repos/" + where.repo->Slug() + "/actions/jobs/" + std::to_string(job) + "/logs";
  // Tried with the flag first. Only the complaint about that very flag leads to a second call;
  // other failures go on to the checks below.
  Output o = gho(ctx, kLogCap, {"api", "--hostname", where.repo->Host, "--allow-escape-sequences", path}, where);
  // Releases of gh before the flag (Debian's among them) refuse it, and they
  // pass the log through unchanged without it.
  if (!o.ok() && o.err->exit() && o.err->exit()->Stderr.find("unknown flag: --allow-escape-sequences") != std::string::npos)
    o = gho(ctx, kLogCap, {"api", "--hostname", where.repo->Host, path}, where);
  if (o.ok()) return std::move(o.out);
  // gh tells these cases apart only in its error text. Both become the NoLogYet sentinel, so a
  // caller can wait and try again instead of showing an error.
  if (const ExitError* x = o.err->exit();
      x && (x->Stderr.find("404") != std::string::npos || x->Stderr.find("BlobNotFound") != std::string::npos))
    return std::unexpected(Failure(NoLogYet()));
  return std::unexpected(*o.err);
}

CiResult<std::pair<std::vector<LogLine>, bool>> Actions::FailedLog(const mux::Ctx& ctx, int64_t run, int64_t job,
                                                                   const Where& where) {
  std::vector<std::string> args = {"run", "view", std::to_string(run), "-R", where.repo->Arg(), "--log-failed"};
  // Job 0 stands for the failed steps of the whole run.
  if (job != 0) args.insert(args.end(), {"--job", std::to_string(job)});
  Output o = gho(ctx, kListCap, args, where);
  if (!o.ok()) {
    // Compared in lower case, so the wording may vary in capitals. The sentinel lets the service
    // answer with a state of its own.
    if (const ExitError* x = o.err->exit(); x && to_lower(x->Stderr).find("in progress") != std::string::npos)
      return std::unexpected(Failure(StillInProgress()));
    return std::unexpected(*o.err);
  }
  auto parsed = ParseLog(o.out, kFailedLines);
  // Lines can be lost in two places: ParseLog keeps the last 400, and the runner stops at 4 MiB. A
  // log of 300 very long lines that reaches the cap is therefore also marked as cut.
  parsed.second = parsed.second || o.out.size() >= kListCap;
  return parsed;
}

CiResult<> Actions::plain(const mux::Ctx& ctx, std::vector<std::string> args, const Where& where) {
  Output o = gho(ctx, kSmallCap, args, where);
  // Whatever gh answered, the next list must show the change.
  Forget();
  if (!o.ok()) return std::unexpected(*o.err);
  return {};
}

CiResult<> Actions::Rerun(const mux::Ctx& ctx, int64_t run, bool failedOnly, const Where& where) {
  std::vector<std::string> args = {"run", "rerun", std::to_string(run), "-R", where.repo->Arg()};
  if (failedOnly) args.push_back("--failed");
  return plain(ctx, std::move(args), where);
}

CiResult<> Actions::Cancel(const mux::Ctx& ctx, int64_t run, const Where& where) {
  return plain(ctx, {"run", "cancel", std::to_string(run), "-R", where.repo->Arg()}, where);
}

// Drops the lists of every repository and branch, not just the one changed. It takes mu_ itself,
// so callers must not hold it.
void Actions::Forget() {
  std::lock_guard lock(mu_);
  lists_.clear();
}

}  // namespace kelm::actions
