#pragma once
// The marks that tell, for one multiplexer window, where its lead agent
// stands in orchestration: whose worker it is, whether it leads a team,
// and how many workers it coordinates.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/model/agent_tree.hpp"

namespace varlith {

// The pane header passes all clear; the sidebar's rows set their own.
struct TeamRowFlags {
  bool compact = false, chip = false, short_team = false;
  // The sidebar's width: a narrow one pads the coordinator chip less.
  float sidebar_width = 440;
  // The frame's index of the workers, when the caller made one.
  const WorkerIndex* workers = nullptr;
};
// "{machine}-{session}-{window}", distinct for every machine; ends every id.
std::string team_row_key(const SavedTarget& machine, std::string_view session, std::int64_t window);
// The marks in the order they are placed; none without a lead pane.
std::vector<ui::Element> render_team_rows(const AgentTree& tree, const SavedTarget& machine, std::string_view session,
                                           std::int64_t window, TeamRowFlags flags, const Palette& p);

}  // namespace varlith
