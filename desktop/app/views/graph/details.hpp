#pragma once
// The details pane of a selected card: which agent it is, where it sits in
// the orchestration tree, and the ways out of the graph (its terminal, its
// parent's, its changes).

#include <optional>
#include <string>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/graph/geometry.hpp"
#include "desktop/app/views/graph/graph_view.hpp"

namespace varlith::graph {

enum class BadgeRole { team, worker, coordinator, muted, subagent };
struct Badge {
  std::string text;
  BadgeRole role = BadgeRole::muted;
  bool operator==(const Badge&) const = default;
};

// What the pane derives from the kept graph. The parents come from other
// machines' answers, so every walk stops at a node seen before.
struct DetailsFacts {
  std::vector<const GraphNode*> trail;  // the farthest ancestor first, the parent last
  std::string parent_text;
  std::optional<ParentTarget> parent_target;
  std::optional<Badge> badge;
};
DetailsFacts details_facts(const GraphNode& node, const KeptGraph& kept, const std::string& session_label);

// The page's right-hand pane: `width` wide, full height, a line on its left.
ui::Element side_panel(std::string id, float width, const Palette& p);

// A label cell 70 px wide, the value taking the rest.
ui::Element details_row(Hsla value_colour, Hsla label_colour, std::string label, std::string value);

ui::Element render_graph_details(const GraphNode& node, const KeptGraph& kept, const std::string& session_label,
                                 const Conversation* details_view, const Palette& p, ui::WeakEntity<GraphView> view,
                                 ui::AppWindow& window);

}  // namespace varlith::graph
