#include "desktop/app/views/graph/details.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/shell/words.hpp"
#include "desktop/app/views/graph/cards.hpp"
#include "desktop/app/views/graph/handlers.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith::graph {

namespace {

using ui::px;
using ui::rems;

std::optional<Badge> kind_badge(const GraphNode& n, std::span<const GraphEdge> edges) {
  auto any_edge = [&](auto pred) {
    for (const auto& e : edges)
      if (pred(e)) return true;
    return false;
  };
  if (n.kind == "pane") {
    if (any_edge([&](const GraphEdge& e) { return e.to == n.id && e.kind == "team"; }))
      return Badge{"TEAMMATE", BadgeRole::team};
    if (!n.parent.empty()) {
      if (auto* lead = n.team.lead()) return Badge{fmt::format("team of {}", lead->members), BadgeRole::team};
      return Badge{"WORKER", BadgeRole::worker};
    }
    if (n.role == "coordinator" || any_edge([&](const GraphEdge& e) { return e.from == n.id && e.kind == "orch"; }))
      return Badge{"COORDINATOR", BadgeRole::coordinator};
    return Badge{"AGENT", BadgeRole::muted};
  }
  if (n.kind == "subagent") return Badge{"SUBAGENT", BadgeRole::subagent};
  if (n.kind == "teammate") return Badge{"TEAMMATE", BadgeRole::team};
  return std::nullopt;
}

Hsla badge_colour(BadgeRole r, const Palette& p) {
  switch (r) {
    case BadgeRole::team: return p.teammate;
    case BadgeRole::worker: return p.worker;
    case BadgeRole::coordinator: return p.coordinator;
    case BadgeRole::subagent: return p.subagent;
    case BadgeRole::muted: break;
  }
  return p.muted_text;
}



ui::Element out_button(std::string id, std::string label, Hsla border, Hsla text, const Palette& p) {
  return ui::text(std::move(label))
      .id(std::move(id))
      .with([](ui::Style& s) { s.padding = {rems(0.25f), rems(0.75f), rems(0.25f), rems(0.75f)}; })
      .rounded(6)
      .border(1, color_of(border))
      .text_size(rems(0.75f))
      .text_color(color_of(text))
      .cursor(ui::CursorShape::hand)
      .hover([h = color_of(p.hover)](ui::Style& s) { s.background = h; });
}

}  // namespace

DetailsFacts details_facts(const GraphNode& node, const KeptGraph& kept, const std::string& session_label) {
  std::unordered_map<std::string, const GraphNode*> by_id;
  for (const auto& n : kept.nodes) by_id.emplace(n.id, &n);
  auto find = [&](const std::string& id) -> const GraphNode* {
    if (id.empty()) return nullptr;
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  };
  DetailsFacts f;
  f.badge = kind_badge(node, kept.edges);
  const GraphNode* parent = find(node.parent);
  if (parent) f.parent_text = parent->label;
  else if (split_machine_pane(node.parent).machine) f.parent_text = display_name_of(node.parent);
  if (!parent) return f;

  std::unordered_set<const GraphNode*> seen{parent};
  f.trail.push_back(parent);
  for (const GraphNode* at = find(parent->parent); at && seen.insert(at).second; at = find(at->parent))
    f.trail.push_back(at);
  std::reverse(f.trail.begin(), f.trail.end());

  const GraphNode* pane = parent;
  for (std::unordered_set<const GraphNode*> climbed{parent}; pane && pane->kind != "pane";) {
    pane = find(pane->parent);
    if (pane && !climbed.insert(pane).second) pane = nullptr;
  }
  if (pane && pane->window)
    f.parent_target = ParentTarget{pane->machine, pane->machine.empty() ? session_label : pane->session, pane->id,
                                   *pane->window};
  return f;
}

ui::Element side_panel(std::string id, float width, const Palette& p) {
  return ui::div()
      .id(std::move(id))
      .w(px(width))
      .grow(0)
      .shrink(0)
      .h(ui::pct(100))
      .with([c = color_of(p.border)](ui::Style& s) {
        s.border.left = 1;
        s.border_color = c;
      })
      .bg(color_of(p.panel))
      .flex_col();
}

ui::Element details_row(Hsla value_colour, Hsla label_colour, std::string label, std::string value) {
  return ui::div()
      .flex_row()
      .gap(8)
      .text_size(rems(0.75f))
      .child(ui::text(std::move(label)).w(px(70)).grow(0).shrink(0).text_color(color_of(label_colour)))
      .child(ui::text(std::move(value)).grow(1).shrink(1).basis(px(0)).min_w(px(0)).text_color(color_of(value_colour)));
}

ui::Element render_graph_details(const GraphNode& node, const KeptGraph& kept, const std::string& session_label,
                                 const Conversation* details_view, const Palette& p, ui::WeakEntity<GraphView> weak,
                                 ui::AppWindow& window) {
  DetailsFacts f = details_facts(node, kept, session_label);
  ui::Element content = ui::div().p(rems(1)).flex_col().gap(8);

  if (!f.trail.empty()) {
    ui::Element trail = ui::div().flex_row().flex_wrap().items(ui::Align::center).gap(4).text_size(rems(0.75f));
    for (std::size_t i = 0; i < f.trail.size(); ++i) {
      const GraphNode& a = *f.trail[i];
      const bool last = i + 1 == f.trail.size();
      ui::Element entry = ui::text(last ? "← " + a.label : a.label)
                              .id(fmt::format("graph-trail-{}", i))
                              .with([](ui::Style& s) { s.padding = {rems(0.125f), rems(0.375f), rems(0.125f), rems(0.375f)}; })
                              .rounded(4)
                              .cursor(ui::CursorShape::hand)
                              .hover([h = color_of(p.hover)](ui::Style& s) { s.background = h; })
                              .tooltip([](ui::AppWindow&) { return ui::text("Back to this agent's conversation"); })
                              .text_color(color_of(last ? p.accent : p.muted_text))
                              .on_click(on_view(weak, [id = a.id](GraphView& v, const ui::MouseEvent&, Cx& cx) {
                                select_graph_node_by_id(v, id, cx);
                              }));
      if (last) entry.border(1, color_of(p.accent));
      trail.child(std::move(entry));
      trail.child(ui::text("›").text_color(color_of(p.faint_text)));
    }
    trail.child(ui::text(node.label).no_wrap().ellipsis().min_w(px(0)).text_color(color_of(p.text)));
    content.child(std::move(trail));
  }

  ui::Element header = ui::div().flex_row().items(ui::Align::center).gap(8);
  if (f.badge) {
    Hsla c = badge_colour(f.badge->role, p);
    header.child(ui::text(f.badge->text)
                     .id("graph-details-badge")
                     .with([](ui::Style& s) { s.padding = {px(0), rems(0.375f), px(0), rems(0.375f)}; })
                     .rounded(4)
                     .border(1, color_of(c))
                     .text_size(px(10))
                     .text_color(color_of(c))
                     .grow(0)
                     .shrink(0));
  }
  header.child(ui::text(node.label)
                   .id("graph-details-label")
                   .text_size(rems(0.875f))
                   .text_color(color_of(p.text))
                   .grow(1)
                   .shrink(1)
                   .min_w(px(0))
                   .no_wrap()
                   .ellipsis());
  content.child(std::move(header));

  content.child(details_row(p.text, p.faint_text, "kind", node.kind));
  content.child(details_row(p.text, p.faint_text, "state", state_label(node.state)));
  if (!f.parent_text.empty()) content.child(details_row(p.text, p.faint_text, "in", f.parent_text));
  if (node.startedAt > 0)
    content.child(details_row(p.text, p.faint_text, "started", fmt::format("{} ago", elapsed_text(node.startedAt, wall_now_ms()))));
  if (!node.detail.empty())
    content.child(ui::text(node.detail)
                      .with([](ui::Style& s) { s.padding.top = rems(0.25f); })
                      .text_size(rems(0.75f))
                      .text_color(color_of(p.muted_text)));
  if (node.kind == "subagent" && !details_view)
    content.child(ui::text("A subagent has no terminal of its own: it runs inside its parent's. Its own conversation "
                           "shows here when the kelm on that machine reads it (`kelm upgrade` there).")
                      .id("graph-details-note")
                      .with([](ui::Style& s) { s.padding.top = rems(0.25f); })
                      .text_size(rems(0.75f))
                      .text_color(color_of(p.faint_text)));

  ui::Element buttons = ui::div().flex_row().items(ui::Align::center).gap(8);
  if (node.kind == "pane" && node.window)
    buttons.child(out_button("graph-open-own", "Open its terminal", p.border, p.text, p)
                      .on_click(on_view(weak, [label = session_label, id = node.id, w = *node.window](
                                                  GraphView& v, const ui::MouseEvent& m, Cx& cx) {
                        open_own_terminal(v, label, id, w, m.mods & ui::mod_alt, cx);
                      })));
  if (node.kind == "pane" && !node.worktree.empty() && node.machine.empty())
    buttons.child(out_button("graph-changes", node.fan.empty() ? "Changes" : fmt::format("Changes · fan {}", node.fan),
                             p.accent, p.accent, p)
                      .tooltip([](ui::AppWindow&) { return ui::text("What it changed in its worktree, to compare and merge"); })
                      .on_click(on_view(weak, [id = node.id](GraphView&, const ui::MouseEvent&, Cx& cx) {
                        cx.emit(ShowChanges{id});
                        cx.notify();
                      })));
  if (node.kind != "pane" && f.parent_target)
    buttons.child(out_button("graph-open-parent", "Open the parent's terminal", p.border, p.text, p)
                      .on_click(on_view(weak, [t = *f.parent_target](GraphView& v, const ui::MouseEvent& m, Cx& cx) {
                        open_parent_terminal(v, t, m.mods & ui::mod_alt, cx);
                      })));
  buttons.child(ui::text("Close")
                    .id("graph-details-close")
                    .with([](ui::Style& s) { s.padding = {rems(0.25f), rems(0.75f), rems(0.25f), rems(0.75f)}; })
                    .text_size(rems(0.75f))
                    .text_color(color_of(p.muted_text))
                    .cursor(ui::CursorShape::hand)
                    .hover([t = color_of(p.text)](ui::Style& s) { s.text.color = t; })
                    .on_click(on_view(weak, [](GraphView& v, const ui::MouseEvent&, Cx& cx) {
                      clear_graph_selection(v);
                      cx.notify();
                    })));
  content.child(std::move(buttons));

  ui::Element pane = side_panel("graph-details", details_view ? 560 : 300, p).child(std::move(content));
  if (details_view)
    pane.child(ui::div()
                   .grow(1)
                   .shrink(1)
                   .basis(px(0))
                   .min_h(px(0))
                   .with([c = color_of(p.border)](ui::Style& s) {
                     s.border.top = 1;
                     s.border_color = c;
                   })
                   .child(details_view->render(window)));
  return pane;
}

}  // namespace varlith::graph
