/*
 * Turns a session's agent graph into the small tree drawn over a terminal pane. On render the
 * decoration looks up the graph for the pane's machine and session, builds a model from it, and
 * hands that to the renderer, which flattens it into rows with a depth and lays out one element
 * per row under a clickable head. The corner lives in the settings, so it is shared by every
 * chart, while the fold lives in an entity owned by the decoration. Clicks change that state or
 * call the pane's own pick callback. The element tree is built afresh on each render.
 */
#include "desktop/app/views/agent_chart/agent_chart.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "desktop/app/shell/motion.hpp"
#include "desktop/app/shell/sidebar_marks.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/shell/words.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/model/graph_model.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith::agent_chart {

namespace {

using ui::px;
using ui::rems;
namespace st = varlith::core::state;

ui::Color paint(Hsla h) { return color_of(h); }
// Scales the alpha the colour already has instead of replacing it: alpha 0.5 with f 0.16 gives
// 0.08. The colour is taken by value, so the palette entry passed in stays as it was.
Hsla at(Hsla h, float f) {
  h.a *= f;
  return h;
}
// Both words count as busy. The head's working count and the pulse of each row's dot use this one
// test, so the two agree.
bool pulsing(std::string_view state) { return state == "working" || state == "running"; }

// Maps the stored settings enum to the chart's own enum, which the tip text is written for.
ChartCorner chart_corner(st::Corner c) {
  switch (c) {
    case st::Corner::TopRight: return ChartCorner::top_right;
    case st::Corner::TopLeft: return ChartCorner::top_left;
    case st::Corner::BottomRight: return ChartCorner::bottom_right;
    case st::Corner::BottomLeft: return ChartCorner::bottom_left;
  }
  // Reached only by a value outside the named corners; it falls back to the top right, as
  // next_corner does.
  return ChartCorner::top_right;
}
// Clockwise: top right, bottom right, bottom left, top left.
st::Corner next_corner(st::Corner c) {
  switch (c) {
    case st::Corner::TopRight: return st::Corner::BottomRight;
    case st::Corner::BottomRight: return st::Corner::BottomLeft;
    case st::Corner::BottomLeft: return st::Corner::TopLeft;
    case st::Corner::TopLeft: return st::Corner::TopRight;
  }
  return st::Corner::TopRight;
}

ChartAgent chart_agent(const GraphNode& n) {
  // The fields are filled by position, so this order has to match the order in which PaneAgent
  // takes them.
  return ChartAgent{n.id, n.kind, n.session, n.window, n.machine, n.parent, n.label, n.detail};
}

// Keeps a left press from travelling on to the elements around e, such as the terminal under the
// chart. Other buttons pass through. It takes the element by rvalue and hands it back, so callers
// must use the returned one.
ui::Element stop_press(ui::Element&& e) {
  return std::move(e).on_mouse(ui::PointerEvent::down, ui::Phase::bubble, [](const ui::MouseEvent& m, ui::EventContext& ecx) {
    if (m.button == ui::MouseButton::left) ecx.stop_propagation();
  });
}

}  // namespace

std::string chart_move_tip(ChartCorner c) {
  auto word = [](ChartCorner x) -> std::string_view {
    switch (x) {
      case ChartCorner::top_right: return "top right";
      case ChartCorner::top_left: return "top left";
      case ChartCorner::bottom_right: return "bottom right";
      case ChartCorner::bottom_left: return "bottom left";
    }
    return "";
  };
  // Clockwise: top left, top right, bottom right, bottom left.
  ChartCorner next = c == ChartCorner::top_left      ? ChartCorner::top_right
                     : c == ChartCorner::top_right   ? ChartCorner::bottom_right
                     : c == ChartCorner::bottom_right ? ChartCorner::bottom_left
                                                      : ChartCorner::top_left;
  // For top_right this reads "At the top right. Click to move it to the bottom right."
  return fmt::format("At the {}. Click to move it to the {}.", word(c), word(next));
}

std::vector<ChartRow> chart_rows(const Graph& model, std::int64_t window) {
  // The maps key on views into the strings of model, so model must stay unchanged until the walk
  // ends. The rows hold copies of the nodes and may outlive it. With a repeated id, emplace keeps
  // the first node.
  std::unordered_map<std::string_view, const GraphNode*> by_id;
  for (auto& n : model.nodes) by_id.emplace(n.id, &n);
  // Ids that sit below some other agent, by an edge or by a known parent. They can't start a tree,
  // so agents that only point at each other in a ring have no root and give no rows.
  std::unordered_set<std::string_view> placed;
  for (auto& e : model.edges) placed.insert(e.to);
  std::unordered_map<std::string_view, std::vector<std::string_view>> linked, parented;
  for (auto& e : model.edges) linked[e.from].push_back(e.to);
  for (auto& n : model.nodes)
    if (!n.parent.empty() && by_id.contains(n.parent)) {
      // A parent counts only when the model has a node for it. An agent whose parent is unknown
      // can therefore still be a root, unless an edge leads to it.
      placed.insert(n.id);
      parented[n.parent].push_back(n.id);
    }
  std::vector<ChartRow> rows;
  std::unordered_set<std::string_view> visited;
  // Agent data may loop: the visited set and the row limit end the walk.
  auto walk = [&](auto& self, std::string_view id, std::uint32_t depth) -> void {
    // Marking the id before going down is what stops a loop: with A to B to A, the second visit to
    // A returns here. An agent reached by two ways appears once, at the place reached first.
    if (!visited.insert(id).second) return;
    if (rows.size() >= kChartRows) return;
    // An edge may lead to an id that has no node. It gives no row, but its children are still
    // walked one level deeper.
    if (auto n = by_id.find(id); n != by_id.end()) rows.push_back({depth, *n->second});
    // Children by edge come before children by parent field. A child found both ways is drawn in
    // the first group and skipped in the second.
    if (auto l = linked.find(id); l != linked.end())
      for (auto child : l->second) self(self, child, depth + 1);
    if (auto p = parented.find(id); p != parented.end())
      for (auto child : p->second) self(self, child, depth + 1);
  };
  // Roots are panes of the asked window only, in the order of the model. Their descendants may be
  // of another kind, window or machine, since the walk does not filter them.
  for (auto& n : model.nodes)
    if (n.kind == "pane" && n.window == window && !placed.contains(n.id)) walk(walk, n.id, 0);
  return rows;
}

std::optional<ui::Element> render_agent_chart(const Graph& model, const ChartInput& in, ChartActions actions,
                                              ui::AppWindow& window, const Palette& p) {
  ui::App& app = window.app();
  const Settings& s = settings(app);
  std::vector<ChartRow> rows = chart_rows(model, in.window);
  // A single agent, or several that handed nothing to each other, is no tree. Three rows all at
  // depth 0 give no chart, while one coordinator with one worker does.
  if (rows.size() < 2 || std::none_of(rows.begin(), rows.end(), [](const ChartRow& r) { return r.depth > 0; }))
    return std::nullopt;

  const std::uint32_t id = in.view;
  st::Corner corner = s.agentChartCorner;
  bool top = corner == st::Corner::TopRight || corner == st::Corner::TopLeft;
  bool right = corner == st::Corner::TopRight || corner == st::Corner::BottomRight;
  // The panel has a fixed width and grows with its rows up to the height limit, then scrolls. It
  // is placed absolutely, so it takes no room from its surroundings.
  ui::Element chart = ui::div()
                          .id(fmt::format("chart-{}", id))
                          .absolute()
                          .w(px(250))
                          .max_h(px(320))
                          .flex_col()
                          .with([](ui::Style& st) {
                            st.overflow_y = ui::Overflow::scroll;
                            st.overflow_x = ui::Overflow::hidden;
                          })
                          .rounded(8)
                          .border(1, paint(p.border))
                          .bg(paint(at(p.panel, 0.96f)))
                          .text_size(px(11));
  // One vertical and one horizontal edge are set, and the other two stay free so that the panel
  // can take its own size.
  if (top) chart.top(px(8));
  else chart.bottom(px(8));
  if (right) chart.right(px(14));
  else chart.left(px(14));
  chart = stop_press(std::move(chart));

  std::size_t working = std::count_if(rows.begin(), rows.end(), [](const ChartRow& r) { return pulsing(r.node.state); });
  ui::Element head = ui::div()
                         .id(fmt::format("chart-head-{}", id))
                         .flex_row()
                         .items(ui::Align::center)
                         .gap(6)
                         .with([](ui::Style& st) {
                           st.padding.top = st.padding.bottom = rems(0.25f);
                           st.padding.left = st.padding.right = rems(0.5f);
                         })
                         .text_color(paint(p.muted_text))
                         .cursor(ui::CursorShape::hand)
                         .hover([t = paint(p.text)](ui::Style& st) { st.text.color = t; })
                         .on_click([head = actions.head](const ui::MouseEvent&, ui::EventContext& ecx) {
                           if (head) head(ecx.app);
                         });
  head.child(ui::div().w(px(10)).child(ui::text(in.folded ? "▸" : "▾")));
  // A zero basis and zero minimum width let the title shrink below its text, so it gets an
  // ellipsis and the working count keeps its room.
  head.child(ui::div().grow().shrink(1).basis(px(0)).min_w(px(0)).child(
      ui::text(fmt::format("Agents · {}", rows.size())).ellipsis()));
  if (working > 0) {
    head.child(pulse_dot(ui::div().w(px(6)).h(px(6)).grow(0).shrink(0).rounded(3), p.accent, true, app));
    head.child(ui::div().text_color(paint(p.accent)).child(ui::text(fmt::format("{} working", working))));
  }
  // Worked out at render and captured below, so a click goes to the corner the tip has just named.
  st::Corner next = next_corner(corner);
  // The button sits inside the head, which has a click of its own. Stopping the press here and the
  // click in the handler keeps a move from also folding the chart.
  head.child(stop_press(ui::div()
                            .id(fmt::format("chart-move-{}", id))
                            .with([](ui::Style& st) { st.padding.left = st.padding.right = rems(0.25f); })
                            .rounded(4)
                            .text_color(paint(p.faint_text))
                            .hover([b = paint(p.hover), t = paint(p.text)](ui::Style& st) {
                              st.background = b;
                              st.text.color = t;
                            })
                            .tooltip(tip_builder(chart_move_tip(chart_corner(corner))))
                            .on_click([next](const ui::MouseEvent&, ui::EventContext& ecx) {
                              ecx.stop_propagation();
                              update_settings(ecx.app, [next](Settings& x) { x.agentChartCorner = next; });
                            })
                            .child(ui::text("✛"))));
  chart.child(std::move(head));
  // The head is complete by now, so a folded chart still shows the number of agents and how many
  // are working.
  if (in.folded) return chart;

  const std::string& own = in.own;
  // Holds views into the nodes of rows, so rows must not change while the loop below runs.
  std::unordered_set<std::string_view> in_chart;
  for (auto& r : rows) in_chart.insert(r.node.id);
  // Every row's click handler hands the full list to the pane. They share one copy through the
  // pointer, which also keeps it alive after this function returns.
  auto agents = std::make_shared<std::vector<ChartAgent>>();
  for (auto& r : rows) agents->push_back(chart_agent(r.node));

  for (std::size_t i = 0; i < rows.size(); i++) {
    const ChartRow& r = rows[i];
    const GraphNode& n = r.node;
    // An empty own means the pane shows no known agent, and then no row is highlighted.
    bool mine = !own.empty() && n.id == own;
    bool remote = !n.machine_name.empty();
    // A worker adopted from another session of this machine: its window
    // index alone would name a window of this one.
    bool elsewhere = !remote && !n.session.empty() && n.session != model.session;
    std::string label = clean_label(n.label), machine = clean_label(n.machine_name);
    std::string name = remote ? fmt::format("{} · {}", machine, label) : label;
    ui::Element row = ui::div()
                          .id(fmt::format("chart-{}-{}", id, i))
                          .flex_row()
                          .items(ui::Align::center)
                          .gap(6)
                          .with([depth = r.depth](ui::Style& st) {
                            st.padding.top = st.padding.bottom = rems(0.125f);
                            st.padding.right = rems(0.5f);
                            // Indent grows by 12 px a level from 8 and stops at the fourth: depth
                            // 0 gives 8, depth 2 gives 32, depth 4 or more gives 56. Deep trees
                            // thus keep room for the names.
                            st.padding.left = px(float(12 * std::min<std::uint32_t>(depth, 4) + 8));
                          })
                          .cursor(ui::CursorShape::hand)
                          .hover([h = paint(p.hover)](ui::Style& st) { st.background = h; });
    if (mine) row.bg(paint(at(p.selection, 0.16f)));
    if (r.depth > 0) row.child(ui::div().text_color(paint(p.faint_text)).child(ui::text("└")));
    row.child(pulse_dot(ui::div().w(px(6)).h(px(6)).grow(0).shrink(0).rounded(3), state_color(n.state, p),
                        pulsing(n.state), app));
    if (remote) row.child(window_glyph(at(p.accent, 0.8f), 1));
    row.child(ui::div()
                  .grow()
                  .shrink(1)
                  .basis(px(0))
                  .min_w(px(0))
                  .overflow_hidden()
                  .text_color(paint(mine ? p.selection : p.text))
                  .child(ui::text(name).ellipsis()));
    if (auto* lead = n.team.lead(); lead && lead->members > 0)
      row.child(team_badge(fmt::format("chart-team-{}-{}", i, id), lead->members, true, p));
    std::string role;
    Hsla tone = p.worker;
    // The order of the cases below matters. The kind decides first, then a parent on a named
    // machine, and only then the depth. A root whose parent is on a machine but not in this chart
    // thus shows that parent's name after the arrow and is not called coordinator.
    MachinePane parent = split_machine_pane(n.parent);
    if (n.kind == "subagent") role = "subagent", tone = p.subagent;
    else if (n.kind == "teammate") role = "teammate", tone = p.teammate;
    else if (n.kind == "pane" && parent.machine)
      role = in_chart.contains(n.parent) ? std::string("worker") : fmt::format("↳ {}", clean_label(display_name_of(n.parent)));
    else if (r.depth == 0) role = "coordinator", tone = p.coordinator;
    else if (remote) role = "worker";
    else if (elsewhere) role = fmt::format("{} · window {}", clean_label(n.session), n.window.value_or(0));
    else role = fmt::format("window {}", n.window.value_or(0));
    row.child(ui::div().grow(0).shrink(0).text_color(paint(tone)).child(ui::text(role)));
    // Each later part is added only where it applies: the place for an agent that is remote or in
    // another session, then the detail on a line of its own. A missing window index is written as
    // 0.
    std::string tip = fmt::format("{} · {}", name, state_label(n.state));
    if (remote) tip += fmt::format(" · on {}, window {}", machine, n.window.value_or(0));
    else if (elsewhere) tip += fmt::format(" · in {}, window {}", clean_label(n.session), n.window.value_or(0));
    if (!n.detail.empty()) tip += "\n" + clean_label(n.detail);
    row.tooltip(tip_builder(std::move(tip)));
    row = stop_press(std::move(row));
    // The handler holds copies of the callback and the agent, since rows and the model are gone by
    // the time of the click.
    row.on_click([click = actions.row, agent = chart_agent(n), agents](const ui::MouseEvent&, ui::EventContext& ecx) {
      if (click) click(ecx.app, agent, *agents);
    });
    chart.child(std::move(row));
  }
  return chart;
}

namespace {

// Whether the window's charts show their heads only.
struct ChartFold {
  bool folded = false;
};

class ChartDecoration final : public workspace::api::PaneDecoration {
 public:
  // The fold entity is made once here and starts open. Every chart drawn by this decoration reads
  // the same one, which is why one head folds them all.
  ChartDecoration(ui::App& app, workspace::api::Services* services)
      : services_(services), fold_(app.create<ChartFold>(ChartFold{})) {}

  std::optional<ui::Element> render(workspace::api::ItemContext& cx, const workspace::api::PaneShown& pane) override {
    ui::App& app = cx.window.app();
    // The check on pane.window has to come before it is dereferenced further down. A local shell
    // gets no chart.
    if (!services_ || !settings(app).agentChart || pane.local_shell || !pane.window) return std::nullopt;
    const auto& graphs = services_->model().graphs.read(app).graphs;
    // Both the machine and the session make up the key, so sessions of the same name on two
    // machines stay apart.
    auto it = graphs.find({pane.machine, pane.session});
    if (it == graphs.end()) return std::nullopt;
    auto [own, machines] = pane.machine_agents();
    Graph model = build_graph_model(it->second, own, machines);
    // The head's callback captures the entity handle rather than this object. The notify call
    // announces the change, so that what depends on the fold can redraw.
    ChartActions actions{.head =
                             [fold = fold_](ui::App& a) {
                               fold.update(a, [](ChartFold& f, ui::Context<ChartFold>& c) {
                                 f.folded = !f.folded;
                                 c.notify();
                               });
                             },
                         .row = pane.pick};
    return render_agent_chart(
        model, {.view = pane.view, .window = *pane.window, .folded = fold_.read(app).folded, .own = pane.own},
        std::move(actions), cx.window, palette(app));
  }

 private:
  workspace::api::Services* services_;
  ui::Entity<ChartFold> fold_;
};

}  // namespace

void register_agent_chart(ui::App& app) {
  // Each call of the factory makes a decoration with its own fold, so two of them fold
  // independently.
  workspace::api::register_pane_decoration(app, [](ui::App& a, const workspace::api::ItemArgs& args) {
    return std::make_shared<ChartDecoration>(a, args.services);
  });
}

}  // namespace varlith::agent_chart
