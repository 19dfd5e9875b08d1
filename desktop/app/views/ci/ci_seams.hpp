#pragma once
// What desk-workspace reads of the CI board and the listeners its rows call,
// for the tests that drive the strip through the whole workspace.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/views/ci/ci_view.hpp"
#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::ci_board {

using MachineJson = std::function<nlohmann::ordered_json(const core::state::SavedTarget&)>;

// The board's state: its key, pane, level, board, subject, folded runs and notice.
nlohmann::ordered_json board_json(const CiBoard& b, const MachineJson& machine_json);
// `ci_group_header`, `ci_run_row` and `ci_job_click` as the board's rows call
// them: none when the words name none of them, else the error ("" when done).
std::optional<std::string> board_call(CiBoard& b, const std::vector<std::string>& a, Cx& cx);
// The board of the window's CI strip in the `state` read, and its rows' calls.
void add_ci_seams(workspace::api::seams::Host& s);

}  // namespace varlith::ci_board
