/*
 * Turns the moves and drops of a dragged agent row into the drag state in Menus, and draws the
 * overlay and the tip that show it. The listeners put on a row feed adopt_drag_moved while the
 * pointer travels and take_adopt_drop at the release, and the host then gets the pane taken.
 * Hovered row, target and tip are one state shared by the rows: entering a row rewrites all three,
 * and leaving it or dropping clears all three.
 */
#include "desktop/app/views/sidebar/adopt_drag.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/sidebar/host.hpp"

namespace varlith::sidebar {

namespace {
// All four edges count, so neighbours share a border: with rows at y 0 to 20 and 20 to 40, a
// pointer at y = 20 is inside both, and the row that handles the move last becomes the target.
bool inside(ui::Rect b, ui::Point p) { return b.x <= p.x && p.x <= b.x + b.w && b.y <= p.y && p.y <= b.y + b.h; }
}  // namespace

bool adopt_drag_moved(Menus& m, const AgentTree& tree, const WindowRowRef& row, ui::Rect bounds, ui::Rect sidebar,
                      ui::Point at, const DraggedAgentRow& dragged, MenusCx& cx) {
  if (!inside(bounds, at)) {
    // Rows may hear one move in any order. If the row entered has already made itself the target,
    // the row left finds another row here and must not wipe it.
    if (m.drop_hover != row) return false;
    m.drop_hover.reset();
    m.drop_target.reset();
    m.drop_tip.reset();
    cx.notify();
    return true;
  }
  // Moves arrive at input rate: within the row nothing is recomputed.
  if (m.drop_hover == row) return false;
  m.drop_hover = row;
  auto lead = window_lead_pane(tree, row.machine, row.session, row.index);
  // A window without a lead still becomes the target, with an empty pane. Its hover is recorded
  // too, so further moves within it stop at the early return.
  m.drop_target = DropTarget{row, lead ? std::optional(lead->id) : std::nullopt};
  if (!lead) {
    m.drop_tip.reset();
  } else {
    PaneRef target{row.machine, lead->id};
    std::string name = clean_label(pane_display_name(tree, target));
    // The verdict is reached on entry and stays as it is until the pointer leaves the row.
    AdoptTip tip = adopt_tip(adopt_verdict(tree, dragged.machine, dragged.pane, target), clean_label(dragged.label), name);
    // Across from the sidebar, down from the row: a sidebar at x 0, 300 wide, and a row at y 40,
    // 24 high, give {0, 40, 300, 24}, so the tip starts past the sidebar however far the row is
    // indented.
    m.drop_tip = DropTip{std::make_shared<const std::string>(std::move(tip.text)), tip.allowed,
                         ui::Rect{sidebar.x, bounds.y, sidebar.w, bounds.h}};
  }
  cx.notify();
  return true;
}

std::optional<std::string> take_adopt_drop(Menus& m, const WindowRowRef& row, MenusCx& cx) {
  // The exchange empties the target as it reads it, so a second call finds none. The state is
  // cleared even when the target belongs to another row.
  std::optional<DropTarget> target = std::exchange(m.drop_target, std::nullopt);
  m.drop_hover.reset();
  m.drop_tip.reset();
  cx.notify();
  if (!target || target->row != row) return std::nullopt;
  return target->pane;
}

void listen_adopt_drags(ui::Element& row, ui::WeakEntity<Menus> weak, HostRunner run, WindowRowRef ref) {
  row.on_drag_move<DraggedAgentRow>([weak, run, ref](const ui::DragMove<DraggedAgentRow>& mv, ui::EventContext& ecx) {
    if (!run) return;
    // Without bounds for the sidebar, the tip is placed by the row's own.
    ui::Rect sidebar = ecx.window.bounds_of("sidebar").value_or(mv.bounds);
    run(ecx.app, [&](Host& h) {
      AgentTree tree = h.agent_tree();
      weak.update(h.app(), [&](Menus& m, MenusCx& cx) {
        adopt_drag_moved(m, tree, ref, mv.bounds, sidebar, mv.position, mv.value, cx);
      });
    });
  });
  row.on_drop<DraggedAgentRow>([weak, run, ref](const DraggedAgentRow& dragged, ui::EventContext& ecx) {
    // The state goes first, so one drop sends at most one adoption.
    std::optional<std::string> pane;
    if (!weak.update(ecx.app, [&](Menus& m, MenusCx& cx) { pane = take_adopt_drop(m, ref, cx); })) return;
    // The runner is tested only now, so the drag state is cleared even without one. An empty pane
    // is handed on as well.
    if (run) run(ecx.app, [&](Host& h) { h.adopt_dropped(ref.machine, ref.session, ref.index, dragged, pane); });
  });
}

ui::Element drop_target_overlay(bool allowed, const Palette& p) {
  Hsla tone = allowed ? p.accent : p.error;
  Hsla fill = tone;
  // Only the copy is thinned: an opaque tone gives a fill of alpha 0.16, while border and pill
  // keep the full tone.
  fill.a *= 0.16f;
  return ui::div()
      .id("side-drop-overlay")
      .absolute()
      .top(ui::px(0))
      .right(ui::px(0))
      .bottom(ui::px(0))
      .left(ui::px(0))
      .rounded(4)
      .border(1, color_of(tone))
      .bg(color_of(fill))
      .flex_row()
      .items(ui::Align::center)
      .justify(ui::Justify::end)
      .with([](ui::Style& s) { s.padding.right = ui::px(6); })
      // On a pill of its own, as the graph's drop badge: over the row's
      // icon and index it hides them instead of mixing with their strokes.
      .child(ui::div()
                 .with([](ui::Style& s) { s.padding.left = s.padding.right = ui::px(4); })
                 .rounded(4)
                 .bg(color_of(tone))
                 .text_size(ui::px(10))
                 .text_color(allowed ? color_of(p.background) : ui::Color{1, 1, 1, 1})
                 .child(ui::text(allowed ? "Drop here" : "Can't drop")));
}

ui::Element drop_tip_beside(const DropTip& tip, const Palette& p) {
  Hsla tone = tip.allowed ? p.accent : p.error;
  // The row's height, the box centred in it; on the sidebar's other side
  // where the window ends past it.
  return ui::anchored(ui::Anchor{tip.beside, ui::Corner::top_right, ui::Corner::top_left, {6, 0}},
                      ui::div()
                          .h(ui::px(tip.beside.h))
                          .flex_row()
                          .items(ui::Align::center)
                          .child(ui::div()
                                     .id("side-drop-tip")
                                     .with([](ui::Style& s) {
                                       s.padding = {ui::rems(0.25f), ui::rems(0.5f), ui::rems(0.25f), ui::rems(0.5f)};
                                     })
                                     .rounded(6)
                                     .border(1, color_of(tone))
                                     .bg(color_of(p.panel))
                                     .text_size(ui::rems(0.75f))
                                     .text_color(color_of(tone))
                                     .no_wrap()
                                     .child(ui::text(*tip.text))));
}

}  // namespace varlith::sidebar
