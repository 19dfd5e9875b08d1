/*
 * Turns the place of a window's lead pane in the agent tree into a short row of interface
 * elements. The lead is looked up first; its coordinator, its team size and its workers then
 * decide which elements are added, from the coordinator's side to the workers' side. A team badge
 * stands in for the coordinator's label and the worker count, so these never appear beside it.
 * Nothing is kept between calls: the result depends on the tree, the flags and the palette passed
 * in.
 */
#include "desktop/app/shell/team_marks.hpp"

#include <fmt/format.h>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/sidebar_marks.hpp"
#include "desktop/app/shell/tips.hpp"

namespace varlith {

namespace {

using ui::px;
ui::Color tm_color(Hsla h) { return color_of(h); }

// Names a worker's machine only when it differs from the lead's, as in "Coordinates 2 workers:
// helper, far one (Studio)". The caller has already returned when there are no workers, so a count
// of 0 does not occur.
std::string workers_tip(const AgentTree& tree, const SavedTarget& lead_machine,
                        const std::vector<internal::RowAt>& workers) {
  std::string names;
  for (auto& w : workers) {
    if (!names.empty()) names += ", ";
    names += pane_display_name(tree, PaneRef{*w.machine, w.row->id});
    if (!(*w.machine == lead_machine)) names += " (" + machine_display_name(tree, *w.machine) + ")";
  }
  std::string count = workers.size() == 1 ? std::string("1 worker") : fmt::format("{} workers", workers.size());
  return fmt::format("Coordinates {}: {}", count, names);
}

}  // namespace

// A remote machine gives both its slug and its name, as in "studio:Studio-s-1"; this machine gives
// "Local-desk-1".
std::string team_row_key(const SavedTarget& machine, std::string_view session, std::int64_t window) {
  std::string m = std::holds_alternative<LocalTarget>(machine) ? std::string("Local")
                                    : fmt::format("{}:{}", std::get<RemoteTarget>(machine).slug,
                                                  std::get<RemoteTarget>(machine).name);
  return fmt::format("{}-{}-{}", m, session, window);
}

std::vector<ui::Element> render_team_rows(const AgentTree& tree, const SavedTarget& machine, std::string_view session,
                                          std::int64_t window, TeamRowFlags flags, const Palette& p) {
  std::vector<ui::Element> out;
  const AgentPane* lead = internal::lead_row(tree, machine, session, window);
  if (!lead) return out;
  std::string key = team_row_key(machine, session, window);
  auto team = team_size_of(tree, machine, *lead, flags.workers);
  // Set when the badge has been placed right after the cross-machine pill, so that it is not added
  // a second time, with the same id, further down.
  bool badged = false;

  if (auto coordinator = coordinator_label(tree, machine, *lead)) {
    // Names come from windows and panes and may hold control characters; "lead\x1b[31m" is shown
    // as "lead[31m".
    std::string name = clean_label(coordinator->name);
    bool elsewhere = coordinator->machine.has_value();
    std::string where = elsewhere ? clean_label(*coordinator->machine) : std::string();
    std::string tip = elsewhere ? fmt::format("Worker of {} on {}. Right-click to release it.", name, where)
                                : fmt::format("Worker of {}. Right-click to release it.", name);
    // A coordinator on another machine is always named, even in a compact row. One on the same
    // machine is named only when there is room; otherwise the label stays empty and a dot may take
    // its place.
    std::optional<std::string> label;
    if (elsewhere) label = fmt::format("↳ {} · {}", name, where);
    else if (!flags.compact) label = fmt::format("↳ {}", name);
    if (elsewhere) {
      out.push_back(role_pill("orch-cross-" + key, "Its coordinator is on another machine", p));
      if (team) {
        out.push_back(team_badge("orch-team-" + key, *team, flags.short_team, p));
        badged = true;
      }
    }
    if (label && !team)
      out.push_back(ui::text(*label)
                        .id("orch-parent-" + key)
                        .shrink(0)
                        .grow(0)
                        .max_w(px(110))
                        .overflow_hidden()
                        .ellipsis()
                        .text_size(px(10))
                        .text_color(tm_color(p.worker))
                        .tooltip(tip_builder(tip)));
    else if (!label && !team && !flags.chip)
      out.push_back(ui::div()
                        .id("orch-parent-" + key)
                        .shrink(0)
                        .grow(0)
                        .w(px(5))
                        .h(px(5))
                        .rounded(2.5f)
                        .bg(tm_color(p.worker))
                        .tooltip(tip_builder(tip)));
  }

  if (team && !badged) out.push_back(team_badge("orch-team-" + key, *team, flags.short_team, p));

  std::vector<internal::RowAt> workers;
  // The caller's index spares a search of the whole tree for each row; without one, the tree is
  // searched here.
  if (flags.workers) {
    for (auto [m, row] : flags.workers->rows_at(PaneRef{machine, lead->id})) workers.push_back({m, row});
  } else {
    workers = internal::workers_at(tree, PaneRef{machine, lead->id});
  }
  if (workers.empty()) return out;
  // The count gives way to the chip only when the row has the chip flag and is not compact. A
  // compact row with the flag keeps the count, since the chip below needs the wider row.
  if ((flags.compact || !flags.chip) && !team)
    out.push_back(ui::text(fmt::format("{}↓", workers.size()))
                      .id("orch-workers-" + key)
                      .shrink(0)
                      .grow(0)
                      .no_wrap()
                      .text_size(px(10))
                      .text_color(tm_color(p.worker))
                      .tooltip(tip_builder(workers_tip(tree, machine, workers))));
  if (!flags.compact && flags.chip) {
    // A sidebar of 299 gets a padding of 2, one of 300 already gets 4.
    float pad = flags.sidebar_width < 300 ? 2 : 4;
    out.push_back(outline_chip("orch-coordinator-" + key, "coordinator", p.coordinator, pad));
  }
  return out;
}

}  // namespace varlith
