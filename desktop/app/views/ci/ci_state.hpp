#pragma once
// The CI board's state of one window and what each answer does to it: the
// focused pane's board as the tick reads it, the overview of the checkouts
// around it, the board of the checkout chosen there, the runs unfolded into
// their jobs, and the short notice. Which read is due is decided here too,
// so the rules run without a window or an agent.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/core/ci_jobs.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/records/ci.hpp"
#include "desktop/core/state/tabs.hpp"

namespace varlith::ci_board {

namespace ci = varlith::core::ci;
using Instant = std::chrono::steady_clock::time_point;
using varlith::core::state::SavedTarget;

inline constexpr std::string_view kCiTarget = "varlith_terminal::workspace::ci_board";
inline constexpr std::string_view kLogWindowFailed = "The log window did not open, so the job opened on GitHub.";

// What the focused board was read for: the machine, the session and client
// of the focused view, and the session's active window.
struct CiFocusKey {
  SavedTarget machine;
  std::string session, client, window;
  bool operator==(const CiFocusKey&) const = default;
};

// A checkout chosen in the overview.
struct CiSubject {
  std::string pane, root;
  std::optional<std::string> remote;
  bool operator==(const CiSubject&) const = default;
};

struct CiNotice {
  std::string text;
  Instant at;
};

// Run id to its jobs; an entry without jobs is a run whose jobs are being read.
using RunJobs = std::map<std::uint64_t, std::optional<std::vector<ci::Job>>>;
struct CiRunJobs {
  RunJobs focused, selected;
  RunJobs& of(bool sel) { return sel ? selected : focused; }
  const RunJobs& of(bool sel) const { return sel ? selected : focused; }
};

struct CiState {
  std::optional<SavedTarget> target;
  std::string pane;             // the pane the focused board is about
  std::uint32_t board_mark = 0; // the machine's `actionsBoards` level; 0 reads no overview
  std::optional<ci::Board> board;  // only a GitHub board in state "ok"
  std::optional<std::pair<std::string, Instant>> list_read;
  bool list_pending = false;
  std::optional<CiSubject> subject;
  std::optional<ci::Board> subject_board;
  std::optional<Instant> subject_read_at;
  bool subject_pending = false;

  std::optional<CiFocusKey> key;
  bool board_pending = false;
  std::optional<Instant> board_answer_at;
  // A read that failed or found the board still loading is made again on
  // the next pass instead of a minute later, a few times for each key.
  bool board_again_soon = false;
  std::uint32_t board_quick_reads = 0;
  std::optional<ci::Boards> overview;
  bool ci_current_folded = false, ci_left_out_open = false;
  CiRunJobs ci_run_jobs;
  std::optional<CiNotice> ci_notice;

  // The runs whose details the chosen board's read asks for.
  std::vector<std::uint64_t> watched_runs() const;
};

// What an answer asks of the caller.
struct CiApplied {
  bool redraw = false;
  bool refresh = false;  // the overview read may be due now
};

// The chosen checkout forgotten with its board, its last answer and its
// unfolded runs.
void clear_ci_board(CiState& s);
// For a run or log request: the focused pane alone, or (selected) the
// chosen checkout; none without one.
std::optional<varlith::core::CiRequest> ci_open_request(const CiState& s, bool selected);

// Only a GitHub board in state "ok" is one the board shows.
bool is_github_board(const ci::Board* b);

// The focused board's read as the tick starts it: the followed runs when a
// read is due (the key and the under-way mark are set, the fold map emptied
// when the key changed), none otherwise.
std::optional<std::vector<std::uint64_t>> start_tick_read(CiState& s, const CiFocusKey& focus, Instant now);
// The overview read, when due: the pane to read it for.
std::optional<std::string> start_list_read(CiState& s, bool open, Instant now);
// The chosen board's read, when due.
struct CiGroupRead {
  varlith::core::CiRequest request;
  std::vector<std::uint64_t> runs;
};
std::optional<CiGroupRead> start_group_read(CiState& s, bool open, Instant now);

CiApplied apply_ci_board(CiState& s, const CiFocusKey& key, varlith::core::Result<varlith::core::CiTickBoard> answer,
                         Instant now);
CiApplied apply_ci_overview(CiState& s, const std::string& pane, varlith::core::Result<ci::Boards> answer);
CiApplied apply_ci_group_board(CiState& s, const CiSubject& subject,
                               varlith::core::Result<varlith::core::CiBoardRead> answer, Instant now);
// The answer of an unfolded run's read: its jobs, or the run folded again
// with a notice. Always redraws.
void apply_run_jobs(CiState& s, std::uint64_t run, bool selected, varlith::core::Result<ci::Run> answer, Instant now);

// The notice while it is younger than 12 whole seconds.
std::optional<std::string> ci_notice_text(const CiState& s, Instant now);
// An address from GitHub's data that may be handed to the opener: https,
// with a host, without controls or white space.
bool ci_link_safe(std::string_view url);

}  // namespace varlith::ci_board
