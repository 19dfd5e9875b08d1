#pragma once
// The width budget every sidebar row shares: the figures of the current
// sidebar width, the room a label keeps after indents, icon and trailing
// badges (optional pieces dropped while it would be under 48 px), and the
// tint of nested rows.

#include <cstdint>

#include "desktop/app/shell/palette.hpp"

namespace varlith::sidebar {

struct SidebarMetrics {
  float width = 0, indent = 0, guide = 0, gap = 0, lead_pad = 0, trail_pad = 0, half_indent = 0, edge = 0,
        badge_pad = 0;
};
SidebarMetrics sidebar_metrics(float width);

// What trails a row's label: nothing (0), the worker mark (1), the workers
// count (2, with `count`) or a subagent's badge (3, `flag` its done flag).
struct RowBadge {
  std::uint8_t kind = 0;
  std::uint32_t count = 0;
  bool flag = false;
};

struct LabelWidth {
  float width = 0;
  bool icon = false;     // the icon is drawn
  bool compact = false;  // the workers count in its short form
  bool mark = false;     // the subagent's mark is drawn
};
LabelWidth sidebar_label_width(const SidebarMetrics& m, std::uint32_t depth, bool nest, bool icon,
                               const RowBadge& badge);

struct LabelRoom {
  float room = 0;
  float trailing = 0;  // the summed width of the trailing pieces
};
LabelRoom label_room_after_badges(float base, const RowBadge& badge, const SidebarMetrics& m, bool icon,
                                  bool compact, bool mark);

// The base surface a little lighter (darker in light appearance) per
// nesting level; levels 0 and 1 alike, 3 and deeper the strongest.
Hsla row_depth_tint(const Palette& p, std::uint32_t level);

}  // namespace varlith::sidebar
