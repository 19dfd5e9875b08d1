#pragma once
// What the CI board and the CI overview draw and decide from the agent's
// board records: the class of a run or job, the order of runs, the folded job
// rows and how many workflow rows fit, the texts of times, titles, owners and
// notes, a job's link, and how soon the board is read again.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/core/records/ci.hpp"

namespace varlith::core {

enum class CiCheckState { Running, Waiting, Passed, Failed, Skipped, Neutral };
std::string_view ci_check_state_name(CiCheckState s);
bool needs_attention(CiCheckState s);

namespace job_row {
struct Job {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> progress;
  CiCheckState state = CiCheckState::Neutral;
};
struct Folded {
  CiCheckState state = CiCheckState::Neutral;
  std::string count;
};
}  // namespace job_row
using JobRow = std::variant<job_row::Job, job_row::Folded>;

struct WorkflowRow {
  std::string title;
  std::vector<JobRow> jobs;
  std::size_t index = 0;
};

struct WorkflowRows {
  std::vector<WorkflowRow> rows;
  std::size_t hidden = 0;
};

CiCheckState ci_check_state(std::string_view status, std::string_view conclusion);
std::vector<std::size_t> ci_run_order(const ci::Board& b);
// The workflow and run a group's header shows.
std::optional<std::pair<const ci::Workflow*, const ci::Run*>> ci_group_run(const ci::Group& g);
JobRow ci_job_row(const ci::Job& j);
std::vector<JobRow> ci_job_rows(const ci::Workflow& w);
std::size_t ci_row_width(const WorkflowRow& r);
WorkflowRows ci_workflow_rows(const ci::Board& b, std::size_t budget);
// "{} #{}" of the workflow's name and the run's number, cut to its first
// `max_chars` characters.
std::string ci_run_label(std::string_view name, std::uint64_t number, std::size_t max_chars);
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);
std::string age_text(std::int64_t seconds);
std::string duration_text(std::int64_t seconds);
std::chrono::seconds ci_poll_interval(const ci::Board* b);
std::string ci_owner_names(const ci::Group& g);
std::string ci_group_title(const ci::Group& g);
std::string ci_owner_lines(const ci::Group& g);
std::string ci_group_note(std::string_view state, std::string_view provider, std::string_view detail);
bool ci_overview_has_more(const ci::Boards& b, std::string_view pane, std::string_view root);
std::optional<std::string> ci_job_link(const ci::Workflow& w, const ci::Job& j, bool include_self_hosted);
std::optional<std::size_t> ci_find_group(const std::vector<ci::Group>& groups, std::string_view pane,
                                         std::string_view root, const std::optional<std::string>& remote);

}  // namespace varlith::core
