/*
 * Turns a sidebar width into the room left for a row's label, by arithmetic that keeps no state
 * between calls. The metrics of the width feed a base room for the row's depth, from which the
 * icon, badge and gaps are then taken, again after each optional piece is given up. Nested rows'
 * tint is worked out separately, from the palette and level.
 */
#include "desktop/app/views/sidebar/sidebar_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace varlith::sidebar {

SidebarMetrics sidebar_metrics(float width) {
  SidebarMetrics m;
  m.width = width;
  bool wide = width >= 300, middle = width >= 220 && !wide;
  m.indent = wide ? 16 : middle ? 12 : 8;
  m.guide = wide ? 6 : 0;
  m.gap = wide ? 8 : 4;
  m.lead_pad = m.indent;
  m.trail_pad = wide ? 6 : 0;
  // Rounded to whole pixels: indents of 16, 12 and 8 give 9, 7 and 5.
  m.half_indent = std::round(m.indent * 9 / 16);
  m.edge = wide ? 4 : 1;
  m.badge_pad = wide ? 4 : 2;
  return m;
}

namespace {

unsigned decimal_digits(std::uint32_t n) {
  // Starts at one so that a count of 0 still takes a digit's width.
  unsigned d = 1;
  while (n >= 10) n /= 10, d++;
  return d;
}

float badge_width(const RowBadge& b, const SidebarMetrics& m, bool compact) {
  float d = 0;
  if (b.kind == 1) d = 57.268f;
  else if (b.kind == 3) d = 42.127f;
  else if (b.kind == 2) d = compact ? 24.72f : 5.768f * float(decimal_digits(b.count)) + 41.612f;
  return 2 * m.badge_pad + 2 + d;
}

float base_room(const SidebarMetrics& m, std::uint32_t depth, bool nest, const RowBadge& badge) {
  std::uint32_t levels = std::min(depth, 4u);
  // The cast comes before the subtraction, so depth 0 gives -1, clamped to 0, instead of wrapping.
  float k = float(std::min(std::max(int(depth) - 1, 0), 2) + (nest && depth < 3 ? 1 : 0));
  float b = m.width - m.guide - 2 * m.edge - m.half_indent - m.lead_pad - m.trail_pad - 5 - float(levels) * m.indent -
            k * m.guide;
  if (badge.kind == 3) {
    float x = badge.flag ? 2 * m.indent - 4 : m.indent - 2;
    // The extra shift is held to the indents left before level 4: at depth 4 it is 0.
    b -= std::max(0.0f, std::min(x, float(4 - levels) * m.indent));
    b -= 4;
  }
  return b;
}

}  // namespace

LabelRoom label_room_after_badges(float base, const RowBadge& badge, const SidebarMetrics& m, bool icon,
                                  bool compact, bool mark) {
  float sum = 10;
  int pieces = 1;
  if (icon) sum += 13, pieces++;
  if (badge.kind != 0) sum += badge_width(badge, m, compact), pieces++;
  if (mark && badge.kind == 3) sum += 29.767f, pieces++;
  return {base - 8 - sum - m.gap * float(pieces), sum};
}

LabelWidth sidebar_label_width(const SidebarMetrics& m, std::uint32_t depth, bool nest, bool icon,
                               const RowBadge& badge) {
  float base = base_room(m, depth, nest, badge);
  LabelWidth out{0, icon, false, badge.kind == 3};
  auto room = [&] { return label_room_after_badges(base, badge, m, out.icon, out.compact, out.mark).room; };
  out.width = room();
  // The order sets what goes first. At width 140, depth 1, with an icon and a count of 12, the
  // room is 9.9, then 38.3 compact, then 55.3 without the icon. It may still end below 48, even
  // negative.
  if (badge.kind == 2 && out.width < 48) out.compact = true, out.width = room();
  if (out.width < 48 && out.icon) out.icon = false, out.width = room();
  if (out.width < 48 && out.mark) out.mark = false, out.width = room();
  return out;
}

Hsla row_depth_tint(const Palette& p, std::uint32_t level) {
  // Level 0 is handled apart because the unsigned subtraction would wrap.
  float n = level == 0 ? 0 : float(std::min(level, 3u) - 1);
  Rgb3 base = q8(hsl_to_rgb(p.sidebar));
  Rgb3 tinted = p.dark ? mix(base, kWhite, 0.04f + 0.035f * n) : mix(base, kBlack, 0.03f + 0.025f * n);
  return rgb_to_hsl(q8(tinted), 1);
}

}  // namespace varlith::sidebar
