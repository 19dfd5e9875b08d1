/*
 * Decides when the CI boards, the overview and the jobs of runs are due for a read, and folds the
 * answers into CiState; the requests themselves are sent by the caller. Each start function
 * returns what to ask for, or none, and sets a pending flag that holds back the next read of its
 * kind. The matching apply function clears that flag first, so it has to be called for failures
 * too, and then drops an answer whose key, pane or subject is no longer current. The focused
 * checkout and the chosen one, the subject, keep separate boards and separate stores of run jobs.
 */
#include "desktop/app/views/ci/ci_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/features.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/core/ci.hpp"

namespace varlith::ci_board {

namespace kc = varlith::core;
using namespace std::chrono_literals;

namespace {

// Ten passes of 3 s: a board that is slow to come is then read at the usual pace.
constexpr std::uint32_t kQuickBoardReads = 10;

// Whole seconds from `from` to `now`, 0 when the clock reads earlier.
std::chrono::seconds elapsed(Instant from, Instant now) {
  if (now < from) return 0s;
  // The cast truncates: 9.9 s counts as 9, so a 10 s interval is over only after ten full seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(now - from);
}

// An entry stays while the board still lists its run without jobs: once
// the board carries the jobs, or the run is gone, the fold is dropped.
void prune_runs(RunJobs& runs, const ci::Board& b) {
  std::erase_if(runs, [&](const auto& entry) {
    for (const auto& w : b.workflows)
      if (w.run && w.run->id == entry.first) return bool(w.run->jobs);
    return true;
  });
}

void store_runs(RunJobs& runs, kc::CiRunDetails details) {
  for (auto& [id, jobs] : details) runs[id] = std::move(jobs);
}

// A group marks a local checkout with an empty remote, a subject with an unset one, so the two
// cannot be compared directly.
bool same_checkout(const ci::Group& g, const CiSubject& s) {
  if (g.pane != s.pane || g.board.root != s.root) return false;
  return s.remote ? g.remote == *s.remote : g.remote.empty();
}

}  // namespace

std::vector<std::uint64_t> CiState::watched_runs() const {
  std::vector<std::uint64_t> out;
  for (auto& [id, _] : ci_run_jobs.selected) out.push_back(id);
  return out;
}

// subject_pending is left alone: a read still under way is ended by its own answer, which
// apply_ci_group_board then drops.
void clear_ci_board(CiState& s) {
  s.subject.reset();
  s.subject_board.reset();
  s.subject_read_at.reset();
  s.ci_run_jobs.selected.clear();
}

std::optional<kc::CiRequest> ci_open_request(const CiState& s, bool selected) {
  if (!selected) {
    if (s.pane.empty()) return std::nullopt;
    return kc::CiRequest{s.pane, std::nullopt, std::nullopt};
  }
  if (!s.subject) return std::nullopt;
  return kc::CiRequest{s.subject->pane, s.subject->root, s.subject->remote};
}

bool is_github_board(const ci::Board* b) { return b && b->state == "ok" && b->provider == "github"; }

// An empty list still means that a read is due, with no run's jobs to ask for; only none means no
// read.
std::optional<std::vector<std::uint64_t>> start_tick_read(CiState& s, const CiFocusKey& focus, Instant now) {
  if (s.board_pending) return std::nullopt;
  bool changed = !s.key || *s.key != focus;
  // The wait counts from the last answer. With a 10 s interval and a tick each 3 s, the ticks at
  // 3, 6 and 9 s pass and the one at 12 s reads. A changed focus or a board that is not ready yet
  // skips the wait.
  if (!changed && !s.board_again_soon && s.board_answer_at &&
      elapsed(*s.board_answer_at, now) < kc::ci_poll_interval(s.board ? &*s.board : nullptr))
    return std::nullopt;
  if (changed) {
    // These runs belong to the former focus and would otherwise be asked for with the new one. The
    // old board itself stays until the answer comes.
    s.ci_run_jobs.focused.clear();
    s.board_quick_reads = 0;
  }
  s.key = focus;
  s.target = focus.machine;
  s.board_pending = true;
  std::vector<std::uint64_t> runs;
  for (auto& [id, _] : s.ci_run_jobs.focused) runs.push_back(id);
  return runs;
}

std::optional<std::string> start_list_read(CiState& s, bool open, Instant now) {
  if (s.board_mark == 0 || s.list_pending || s.pane.empty()) return std::nullopt;
  if (!is_github_board(s.board ? &*s.board : nullptr) || !open) return std::nullopt;
  // A read for the same pane waits 30 s, while a new pane, or a clock that reads earlier than the
  // last read, goes ahead.
  if (s.list_read && s.list_read->first == s.pane && now >= s.list_read->second &&
      now - s.list_read->second < 30s)
    return std::nullopt;
  if (!s.target || !s.key) return std::nullopt;
  s.list_pending = true;
  // The time is taken at the start of the read, so a failed one waits out the 30 s as well.
  s.list_read = std::pair{s.pane, now};
  return s.pane;
}

std::optional<CiGroupRead> start_group_read(CiState& s, bool open, Instant now) {
  if (!s.subject || s.subject_pending || !open) return std::nullopt;
  // With no read time, as after clear_ci_board, the subject is read without waiting.
  if (s.subject_read_at &&
      elapsed(*s.subject_read_at, now) < kc::ci_poll_interval(s.subject_board ? &*s.subject_board : nullptr))
    return std::nullopt;
  if (!s.target || !s.key) return std::nullopt;
  CiGroupRead out{kc::CiRequest{s.subject->pane, s.subject->root, s.subject->remote}, s.watched_runs()};
  s.subject_pending = true;
  return out;
}

CiApplied apply_ci_board(CiState& s, const CiFocusKey& key, kc::Result<kc::CiTickBoard> answer, Instant now) {
  s.board_pending = false;
  s.board_answer_at = now;
  // A failed read goes on with these defaults, so it takes the same path as an answer without a
  // board.
  kc::CiTickBoard a;
  if (answer) a = std::move(*answer);
  else log(Level::Debug, kCiTarget, fmt::format("ci board: {}", answer.error().chain()));
  // This comes before the key check, so even an answer for a former focus records that the agent
  // serves CI.
  if (a.served && !github_ci_served()) set_github_ci_served();
  if (!s.key || *s.key != key) return {};
  const bool not_yet = !answer || (a.board && a.board->state == "loading");
  // Up to ten unready answers in a row ask for a quick repeat. The eleventh finds the count at 10
  // and falls back to the usual interval, and the count starts over only with a ready answer or a
  // new focus.
  s.board_again_soon = not_yet && s.board_quick_reads < kQuickBoardReads;
  if (s.board_again_soon) s.board_quick_reads++;
  else if (!not_yet) s.board_quick_reads = 0;
  std::optional<ci::Board> board;
  if (is_github_board(a.board ? &*a.board : nullptr)) board = std::move(a.board);
  // Pruning goes before storing, or it could remove the jobs that came with this very answer.
  if (board) prune_runs(s.ci_run_jobs.focused, *board);
  store_runs(s.ci_run_jobs.focused, std::move(a.runs));
  // The overview, the folds and the subject were those of the former pane, so this comparison has
  // to run before s.pane is replaced.
  if (a.pane != s.pane) {
    s.overview.reset();
    s.ci_current_folded = s.ci_left_out_open = false;
    clear_ci_board(s);
  }
  s.pane = std::move(a.pane);
  s.board_mark = a.level;
  CiApplied out{false, true};
  // A poll that brings an equal board asks for no redraw.
  if (board != s.board) {
    s.board = std::move(board);
    out.redraw = true;
  }
  return out;
}

CiApplied apply_ci_overview(CiState& s, const std::string& pane, kc::Result<ci::Boards> answer) {
  s.list_pending = false;
  if (pane != s.pane) return {};
  if (!answer) {
    log(Level::Debug, kCiTarget, fmt::format("ci overview: {}", answer.error().chain()));
  } else {
    ci::Boards b = std::move(*answer);
    if (s.board_mark < 2) std::erase_if(b.groups, [](const ci::Group& g) { return !g.upstreamOf.empty(); });
    // Logged only when a count changes, not at each poll.
    if (!s.overview || s.overview->groups.size() != b.groups.size() || s.overview->skipped.size() != b.skipped.size())
      log_info(kCiTarget, fmt::format("ci overview: {} checkouts, {} left out", b.groups.size(), b.skipped.size()));
    s.overview = std::move(b);
  }
  if (s.subject) {
    // A subject that the held overview no longer lists is dropped. After a failed read the earlier
    // overview is still the one searched.
    bool found = s.overview && std::any_of(s.overview->groups.begin(), s.overview->groups.end(),
                                           [&](const ci::Group& g) { return same_checkout(g, *s.subject); });
    if (!found) clear_ci_board(s);
  }
  return {true, false};
}

CiApplied apply_ci_group_board(CiState& s, const CiSubject& subject, kc::Result<kc::CiBoardRead> answer,
                               Instant now) {
  s.subject_pending = false;
  if (!s.subject || *s.subject != subject) return {};
  s.subject_read_at = now;
  kc::CiBoardRead read;
  if (answer) {
    read = std::move(*answer);
  } else {
    log(Level::Debug, kCiTarget, fmt::format("ci board of {}: {}", subject.root, answer.error().chain()));
    // A failure is kept as a board in the "error" state, so the subject has a board to show and to
    // take its next interval from.
    read.board = ci::Board{};
    read.board.state = "error";
    read.board.pushed = false;
  }
  prune_runs(s.ci_run_jobs.selected, read.board);
  store_runs(s.ci_run_jobs.selected, std::move(read.runs));
  s.subject_board = std::move(read.board);
  return {true, false};
}

void apply_run_jobs(CiState& s, std::uint64_t run, bool selected, kc::Result<ci::Run> answer, Instant now) {
  RunJobs& runs = s.ci_run_jobs.of(selected);
  if (!answer) {
    // Removing the entry folds the run again, and the notice tells why.
    runs.erase(run);
    s.ci_notice = CiNotice{fmt::format("The run's jobs did not come: {}", answer.error().text), now};
    return;
  }
  auto it = runs.find(run);
  // The run was folded or pruned while its jobs were being read, so a late answer must not unfold
  // it.
  if (it == runs.end()) return;
  // An answer without jobs is stored as an empty list, since an unset one would still read as
  // having no answer.
  it->second = answer->jobs.value_or(std::vector<ci::Job>{});
}

std::optional<std::string> ci_notice_text(const CiState& s, Instant now) {
  // A notice set at 0 s still shows at 11 s and is gone at 12 s.
  if (!s.ci_notice || elapsed(s.ci_notice->at, now) >= 12s) return std::nullopt;
  return s.ci_notice->text;
}

bool ci_link_safe(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  std::size_t host_end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, host_end);
  if (host.empty() || host.starts_with('@') || host.starts_with(':')) return false;
  for (std::size_t i = 0; i < url.size(); i++) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
    // the test below.
    auto b = static_cast<unsigned char>(url[i]);
    if (b <= 0x20 || b == 0x7f) return false;
    // C1 controls and the no-break space, as UTF-8.
    if (b == 0xc2 && i + 1 < url.size()) {
      auto n = static_cast<unsigned char>(url[i + 1]);
      if ((n >= 0x80 && n <= 0x9f) || n == 0xa0) return false;
    }
  }
  return true;
}

}  // namespace varlith::ci_board
