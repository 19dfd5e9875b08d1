#pragma once
// The records in which CI hands runs, jobs and steps to its callers, and
// their reading from what gh prints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::actions {

struct Run {
  int64_t ID = 0;
  int64_t Number = 0;
  int64_t Attempt = 0;
  std::string Workflow, Title, Branch, Sha, Event, Status, Conclusion;
  std::string CreatedAt, StartedAt, UpdatedAt, URL;  // RFC 3339, as GitHub gives them
  std::string file;  // the workflow's file name; known only from the REST API
};

struct Step {
  int64_t Number = 0;
  std::string Name, Status, Conclusion, StartedAt, CompletedAt;
};

struct RunnerInfo {
  std::string Kind;  // "hosted", "self-hosted", or empty while no runner is known
  std::string Name, Group;
  std::vector<std::string> Labels;
};

// The step a running job is at.
struct StepNow {
  int64_t Number = 0;  // its position among the job's steps, from 1
  std::string Name;
  int64_t Of = 0;
};

struct Job {
  int64_t ID = 0;
  std::string Name, Status, Conclusion, StartedAt, CompletedAt, URL;
  std::vector<Step> Steps;
  RunnerInfo Runner;
  std::optional<StepNow> Now;  // JSON "step"
  int64_t runID = 0;
};

struct RunDetail {
  Run run;
  std::vector<Job> Jobs;
};

// One line of a failed step's log.
struct LogLine {
  std::string Job, Step, Text;
};

Json to_json(const Run& r);
Json to_json(const Step& s);
Json to_json(const RunnerInfo& r);
Json to_json(const Job& j);
Json to_json(const RunDetail& d);
Json to_json(const LogLine& l);

// Whether a conclusion counts as a failure: failure, timed_out, startup_failure.
bool Failed(std::string_view conclusion);

// The readers of gh's JSON; they throw nlohmann's errors on a record of the
// wrong shape, which the callers turn into "gh printed something else".
namespace internal {
Run runFromList(const Json& j);  // an object of `gh run list --json`
Run runFromRest(const Json& j);  // the REST API's run
Job jobFromRest(const Json& j);  // the REST API's job
}  // namespace internal

// The workflow's file name from its path: what follows the last "/", with
// anything from the first "@" cut.
std::string workflowFile(std::string_view path);

// The lines of `gh run view --log-failed` output, at most max of them (the
// last ones); cut tells that lines were dropped.
std::pair<std::vector<LogLine>, bool> ParseLog(std::string_view text, std::size_t max);

}  // namespace kelm::actions
