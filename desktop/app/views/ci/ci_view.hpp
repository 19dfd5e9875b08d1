#pragma once
// The CI board of a window as a strip under its pane area: the state, the
// reads the window's tick and the clicks start, and the answers they bring
// back. The window's workspace hosts it through the workspace's API only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/keyed_rows.hpp"
#include "desktop/app/views/ci/ci_state.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/strip.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::ci_board {

namespace api = varlith::workspace::api;

struct CiBoard {
  CiState state;
  api::Services* services = nullptr;
  std::function<Instant()> now;
  std::vector<ui::Subscription> subscriptions;
};
using Cx = ui::Context<CiBoard>;

// The window's tick: the focused board's read when one is due, then the
// overview's and the chosen board's.
void tick_ci_board(CiBoard& b, Cx& cx);
void refresh_ci_board(CiBoard& b, Cx& cx);
void refresh_ci_boards(CiBoard& b, Cx& cx);

void on_ci_toggle(CiBoard& b, Cx& cx);
void on_ci_chip(CiBoard& b, Cx& cx);
void on_ci_skipped(CiBoard& b, Cx& cx);
// A checkout's header: `current` when it is the focused pane's own.
void on_ci_group_header(CiBoard& b, const CiSubject& group, bool current, bool unfolded, Cx& cx);
// A run row of the focused board's list, or (selected) of the chosen one's.
void on_ci_run_row(CiBoard& b, std::uint64_t run, bool selected, Cx& cx);
void on_ci_job_click(CiBoard& b, const ci::Job& job, const ci::Workflow& workflow, std::uint64_t run, bool selected,
                     Cx& cx);
// The log window's answer: its window in front, or the job's page on GitHub.
void apply_ci_log_window(CiBoard& b, varlith::core::Result<ci::Opened> answer, const std::string& github,
                         const SavedTarget& machine, Cx& cx);

// The strip as the workspace holds it.
class CiStrip final : public api::Strip {
 public:
  explicit CiStrip(ui::Entity<CiBoard> board) : board_(std::move(board)) {}
  std::optional<ui::Element> render(api::ItemContext& cx, float window_width, float sidebar_width) override;
  const ui::Entity<CiBoard>& board() const { return board_; }

 private:
  ui::Entity<CiBoard> board_;
  // Each step of the spinners asks the window for a frame that turns them.
  void turn_spinners(ui::AppWindow& window);
  // The next frame that turns the spinners, while a run is under way; the
  // next that builds the open board's elapsed times anew; the one that
  // takes a notice away.
  std::shared_ptr<void> spin_, clock_, notice_;
  // The open board's lines as the last frame laid them out.
  KeyedRows rows_{22};
};

// Every window gets the strip.
void register_ci_strip(ui::App& app);

}  // namespace varlith::ci_board
