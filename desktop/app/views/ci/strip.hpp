#pragma once
// The CI strip under the pane area: one line with the board's toggle and,
// while the board is hidden, the workflows' latest runs in the room there
// is; while it is shown, the repository and branch and the board below.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/kit/keyed_rows.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/ci/board.hpp"
#include "desktop/app/views/ci/ci_state.hpp"
#include "desktop/core/state/settings.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::ci_board {

// The characters the hidden board's summary may take: (width − the
// sidebar's width when shown − 70) / 6.5, never below 0.
std::size_t ci_strip_budget(float width, bool sidebar_shown, float sidebar_width);

struct CiStripActions {
  std::function<void(ui::EventContext&)> toggle;
  // A click on the closed board's row.
  std::function<void(ui::EventContext&)> chip;
  // Only ever given an address ci_link_safe accepts.
  std::function<void(const std::string& url, ui::EventContext&)> open_link;
  CiBoardActions board;
};

// Where the open board's list is drawn and keeps its lines between frames.
struct BoardList {
  ui::AppWindow& window;
  KeyedRows& rows;
};

// None unless the CI board is on and the focused board is a GitHub board in
// state "ok". `width` is the window's, `sidebar_width` the sidebar's as
// shown (0 when hidden); `wall_now` whole seconds since the epoch, for ages.
std::optional<ui::Element> render_ci_strip(const CiState& s, const varlith::core::state::Settings& settings,
                                           BoardList list, float width, float sidebar_width, const Palette& p,
                                           Instant now, CiStripActions actions, std::int64_t wall_now = 0);

}  // namespace varlith::ci_board
