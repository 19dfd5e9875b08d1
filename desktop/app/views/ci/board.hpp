#pragma once
// The open CI board's rows: each workflow's latest run with its jobs, and,
// when the focused pane works in an orchestration tree, the overview of the
// checkouts its agents work in, one of which can be unfolded. Rebuilt from
// the state at every draw; the clicks go back through the actions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/ci/ci_state.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::ci_board {

struct CiBoardActions {
  // A run's header: opens or closes it; `selected` for the chosen checkout's board.
  std::function<void(std::uint64_t run, bool selected, ui::EventContext&)> run_row;
  std::function<void(const ci::Job&, const ci::Workflow&, std::uint64_t run, bool selected, ui::EventContext&)>
      job_click;
  // A checkout's row: `current` when it is the focused pane's own, `unfolded` when it shows its runs.
  std::function<void(const CiSubject&, bool current, bool unfolded, ui::EventContext&)> group_header;
  std::function<void(ui::EventContext&)> skipped;
};

// One line of the open board (a run's header, a job, a checkout, a note),
// built only when the list shows it. Its builder reads the state, board,
// palette and actions it was made from: they outlive the frame's build.
inline constexpr std::size_t kNoWorkflow = std::size_t(-1);
struct BoardRow {
  std::string key;  // the line's own, for the list to keep its height
  std::size_t workflow = kNoWorkflow;  // of one board's rows, whose workflow it shows
  std::function<ui::Element()> build;
};
using BoardRows = std::vector<BoardRow>;

// The lines of one board's runs, `indent` further in; as render_ci_list.
BoardRows ci_list_rows(const CiState& s, const ci::Board& board, bool selected, std::int64_t wall_now,
                       const Palette& p, Instant now, const CiBoardActions& actions, float indent);
// The lines of the board with the overview's below it; the focused board's
// alone without an overview.
BoardRows ci_board_rows(const CiState& s, const ci::Board& focused, std::int64_t wall_now, const Palette& p,
                        Instant now, const CiBoardActions& actions);

// The rows of one board's runs, every one built, a workflow's in a column
// of its own; `selected` lists the chosen checkout's board
// (its ids carry an "o"). `wall_now` is whole seconds since the epoch.
std::vector<ui::Element> render_ci_list(const CiState& s, const ci::Board& board, bool selected,
                                        std::int64_t wall_now, const Palette& p, Instant now,
                                        const CiBoardActions& actions);
// The overview's rows appended to the list, every one built; the list
// unchanged without an overview.
ui::Element render_ci_board(ui::Element list, const CiState& s, const ci::Board& focused, std::int64_t wall_now,
                            const Palette& p, Instant now, const CiBoardActions& actions);
// The tooltip a job's row carries.
std::string ci_job_tooltip(const CiState& s, const ci::Workflow& w, const ci::Job& j, bool selected);

}  // namespace varlith::ci_board
