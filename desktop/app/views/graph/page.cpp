// The graph page: the header with the scope pills, counts, legend and
// Reset layout; the flash and error lines; and the canvas with its dot
// grid, edges, cards and zoom box.
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/shell/quiet_button.hpp"
#include "desktop/app/shell/words.hpp"
#include "desktop/app/views/graph/cards.hpp"
#include "desktop/app/views/graph/details.hpp"
#include "desktop/app/views/graph/handlers.hpp"
#include "desktop/app/views/graph/history_panel.hpp"
#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/render/path.hpp"

namespace varlith::graph {

namespace {

using ui::px;
using ui::rems;

// Scales the colour's own alpha rather than replacing it: a colour at 0.8 drawn with f = 0.5 ends
// at 0.4.
ui::Color at_alpha(Hsla c, float f) {
  c.a *= f;
  return color_of(c);
}


// The name comes from the first node in that window whose name is not blank, so one unnamed node
// does not hide it. With none the label is the bare number, as in "Window 3".
std::string window_pill_label(const Graph& model, std::int64_t w) {
  for (const auto& n : model.nodes)
    if (n.window && *n.window == w && n.windowName.find_first_not_of(" \t\r\n") != std::string::npos)
      return fmt::format("Window {} · {}", w, n.windowName);
  return fmt::format("Window {}", w);
}


ui::Element scope_pill(const Palette& p, std::string id, std::string label, bool selected) {
  ui::Element e = ui::div()
                      .id(std::move(id))
                      .with([](ui::Style& s) { s.padding = {rems(0.125f), rems(0.5f), rems(0.125f), rems(0.5f)}; })
                      .rounded(4)
                      .text_size(rems(0.75f))
                      .cursor(ui::CursorShape::hand);
  if (selected) e.bg(color_of(p.selection)).text_color(color_of(p.text));
  else
    e.text_color(color_of(p.muted_text)).hover([h = color_of(p.hover), t = color_of(p.text)](ui::Style& s) {
      s.background = h;
      s.text.color = t;
    });
  return std::move(e).child(ui::text(std::move(label)));
}

ui::Element icon_button(const Palette& p, std::string id, std::string glyph, std::string tip) {
  return ui::div()
      .id(std::move(id))
      .size(px(26), px(24))
      .flex_row()
      .items(ui::Align::center)
      .justify(ui::Justify::center)
      .text_size(rems(0.875f))
      .text_color(color_of(p.muted_text))
      .cursor(ui::CursorShape::hand)
      .hover([h = color_of(p.hover), t = color_of(p.text)](ui::Style& s) {
        s.background = h;
        s.text.color = t;
      })
      .tooltip([tip](ui::AppWindow&) { return ui::text(tip); })
      .child(ui::text(std::move(glyph)));
}

ui::Element legend_item(Hsla c, float f, std::string label) {
  return ui::div().flex_row().items(ui::Align::center).gap(4).child(ui::div().size(px(14), px(2)).bg(at_alpha(c, f))).child(
      ui::text(std::move(label)));
}

// One edge ready to paint. Its points are already zoomed and panned but still relative to the
// canvas's top left corner, which is added only at painting.
struct DrawnEdge {
  ui::Color color;
  ui::Point start, end;
  float width = 1;
};

// Paints the dot grid first and the edges over it. `pan` and `zoom` must be the ones the edges
// were computed with, or the grid slides against the cards.
void paint_graph_canvas(const ui::Rect& b, const std::vector<DrawnEdge>& edges, float zoom, ui::Point pan,
                        ui::Color grid, ui::PaintContext& cx) {
  // The spacing doubles until the dots are at least 14 px apart, which bounds how many are drawn
  // when zoomed out: zoom 0.5 gives 10, then 20; zoom 1 keeps 20. The zoom must be above zero, as
  // doubling zero never gets there.
  float g = 20 * zoom;
  while (g < 14) g *= 2;
  // Dots shrink more slowly than the cards: at zoom 0.25 the root gives 0.6, and the floor lifts
  // it to 0.8.
  float s = std::max(1.2f * std::sqrt(zoom), 0.8f);
  // Only the remainder of the pan matters for a repeating grid. fmod keeps the sign of the pan, so
  // -5 with a spacing of 20 gives -5, which the next lines shift to 15; otherwise the first column
  // would start outside the canvas.
  float ox = std::fmod(pan.x, g), oy = std::fmod(pan.y, g);
  if (ox < 0) ox += g;
  if (oy < 0) oy += g;
  for (float y = oy; y <= b.h; y += g)
    for (float x = ox; x <= b.w; x += g) cx.scene.add(ui::Quad{{b.x + x - s / 2, b.y + y - s / 2, s, s}, grid});
  for (const auto& e : edges) {
    ui::Point a{b.x + e.start.x, b.y + e.start.y}, z{b.x + e.end.x, b.y + e.end.y};
    // How far the control points hang below the start and above the end: half the vertical
    // distance, but at least 30 px times the zoom, so level cards still get a curve.
    // render_graph_page uses the same formula to decide what is in view; change both together.
    float bend = std::max(30 * zoom, std::abs(z.y - a.y) / 2);
    ui::Path path;
    path.move_to(a);
    path.cubic_to({a.x, a.y + bend}, {z.x, z.y - bend}, z);
    ui::stroke_path(cx.scene, path, {e.width, {}}, e.color);
    float half = std::max(6 * zoom, 3.0f);
    ui::Path head;
    head.move_to(z);
    head.line_to({z.x - half, z.y - half * 1.4f});
    head.line_to({z.x + half, z.y - half * 1.4f});
    head.close();
    ui::fill_path(cx.scene, head, e.color);
  }
}

// The model's first node of the id, through the layout's index of it.
const GraphNode* model_node(const GraphView& v, const PageLayout& laid, const std::string& id) {
  auto at = laid.places->model_first().find(id);
  // None without a model or when the id is not in it.
  return v.model && at ? &v.model->nodes[*at] : nullptr;
}

// Whether the card offers Release: a worker of this machine, or one of
// another machine whose coordinator is here.
// `i` is the card's kept node.
bool can_release(const GraphView& v, const PageLayout& laid, const GraphNode& n, std::size_t i) {
  // An unknown agent version counts like one without adopt: no card offers Release.
  if (!v.agent_version || v.agent_version->adopt == 0) return false;
  const PagePlaces& places = *laid.places;
  // Looked up through the first node of the same id, because place_cards stores a coordinator once
  // per id, not per listing.
  const auto& c = places.coordinator_edge[places.kept_index.first_of[i]];
  // On this machine a coordinator edge is enough, and so is a parent that names a pane of another
  // machine, for which no edge need exist.
  if (n.machine.empty()) return c || split_machine_pane(n.parent).machine.has_value();
  if (!c) return false;
  // The coordinator is local when its own machine is empty. One that the model does not list is
  // taken to be here.
  if (const GraphNode* m = model_node(v, laid, laid.kept.edges[*c].from)) return m->machine.empty();
  return true;
}

// The session a card opens in, as node_session_label says, without
// walking the model for every card.
std::string session_label_of(const GraphView& v, const PageLayout& laid, const std::string& id) {
  // The view's own record for the card wins over the session the model gives, and the page's
  // session is the last resort.
  if (auto it = v.node_sessions.find(id); it != v.node_sessions.end()) return it->second;
  if (const GraphNode* n = model_node(v, laid, id); n && !n->session.empty()) return n->session;
  return v.session_name;
}

// Equal sizes plus every entry of `a` found in `b` make the two equal, so `b` is not walked too.
// Coordinates are compared exactly; the slightest move counts.
bool same_places(const Positions& a, const Positions& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [id, at] : a) {
    auto o = b.find(id);
    if (o == b.end() || o->second.x != at.x || o->second.y != at.y) return false;
  }
  return true;
}

// Says whether a stored layout can be shown as it stands. Whatever the cards' lines and places
// depend on has to be in the key, or a change would leave stale cards on the page.
bool same_key(const PageLayout::Key& a, const PageLayout::Key& b) {
  return a.model_revision == b.model_revision && a.window_scope == b.window_scope && a.roles == b.roles &&
         same_places(a.card_positions, b.card_positions);
}

// Works in passes, each needing those before it: index the nodes, find each one's coordinator,
// word the cards, give each a slot, measure the rows, then fix the places. A repeated id shares
// the entry of its first node for the coordinator and the lines, but each listing has its own
// place and height.
PagePlaces place_cards(const GraphView& v, const KeptGraph& kept, const PageLayout::Key& key) {
  PagePlaces out;
  const std::span<const GraphNode> nodes = kept.nodes;
  const std::size_t count = nodes.size();
  out.kept_index = index_nodes(nodes);
  const auto& first_of = out.kept_index.first_of;
  // The kept nodes are the model's own only when both start and length agree. Then one index
  // serves for both; a window's copies need a second one over the model.
  if (nodes.data() != v.model->nodes.data() || count != v.model->nodes.size())
    out.model_index = index_nodes(v.model->nodes);
  EdgeEnds ends = edge_ends(out.kept_index, kept.edges);
  // The last "orch" edge into a node is its coordinator's, which need not
  // be a kept node.
  out.coordinator_edge.resize(count);
  // Later edges overwrite earlier ones, which is how the last one wins. An edge to a node that is
  // not kept is passed over.
  for (std::size_t k = 0; k < kept.edges.size(); k++) {
    if (kept.edges[k].kind != "orch") continue;
    if (auto to = out.kept_index.find(kept.edges[k].to)) out.coordinator_edge[*to] = k;
  }
  const NodeIndex& model_first = out.model_first();
  // Searches the whole model, not just the kept nodes, so a coordinator that the window's scope
  // leaves out can still be found.
  const std::function<const GraphNode*(const std::string&)> model_node = [&](const std::string& id) {
    auto at = model_first.find(id);
    return at ? &v.model->nodes[*at] : nullptr;
  };
  // A pane listed twice has the lines of its last listing.
  out.cards.resize(count);
  for (std::size_t i = 0; i < count; i++) {
    if (nodes[i].kind != "pane") continue;
    const auto& c = out.coordinator_edge[first_of[i]];
    out.cards[first_of[i]] = pane_card_lines(nodes[i], c ? &kept.edges[*c].from : nullptr, model_node, key.roles);
  }
  const std::vector<Slot> slots = layout_slots(nodes, out.kept_index, ends);
  // Every card of a row as tall as the row's tallest.
  std::vector<float> rows;
  float tallest = kMinCardHeight;
  for (std::size_t i = 0; i < count; i++) {
    const float own = own_height(out.cards[first_of[i]]);
    tallest = std::max(tallest, own);
    if (slots[i].depth >= rows.size()) rows.resize(slots[i].depth + 1, kMinCardHeight);
    rows[slots[i].depth] = std::max(rows[slots[i].depth], own);
  }
  out.at.resize(count);
  out.height.resize(count);
  // Rows are spaced by the page's tallest card, not their own. With own heights of 80 and 120 in
  // two rows, both above the minimum, the cards are 80 and 120 tall and the second row starts 120
  // plus the gap below the first.
  const float row_pitch = tallest + kRowGap;
  for (std::size_t i = 0; i < count; i++) {
    const GraphNode& n = nodes[i];
    const float h = rows[slots[i].depth];
    out.height[i] = h;
    ui::Point at{kMargin + kSlotPitch * slots[i].slot, kMargin + row_pitch * float(slots[i].depth)};
    // A card with a stored place goes there instead of to its slot, while its height is still its
    // row's.
    if (!key.card_positions.empty())
      if (auto m = key.card_positions.find(n.id); m != key.card_positions.end()) at = m->second;
    out.at[i] = at;
    out.boxes.push_back({at, h});
  }
  out.ends = std::move(ends);
  return out;
}

// The cards laid out for the model as it is now: what they say, their
// rows, places and heights, kept from `before` when every model since the
// one it was placed for moved none of them. The kept graph is the model's
// own in a session's scope; a window's scope keeps copies of its nodes.
std::shared_ptr<const PageLayout> lay_out_page(const GraphView& v, PageLayout::Key key, const PageLayout* before,
                                               bool& placed) {
  // Gives a new layout object even when the places are reused, so one that a frame already holds
  // is not changed under it. `placed` tells the caller whether place_cards had to run.
  auto out = std::make_shared<PageLayout>();
  if (v.window_scope) {
    // The copies are stored in the layout itself because the kept graph is built over them and has
    // to find them for as long as the layout lives.
    out->scoped = window_scope_of(v.model->nodes, v.model->edges, *v.window_scope);
    out->kept = KeptGraph(*out->scoped);
  } else {
    out->kept = KeptGraph(v.model->nodes, v.model->edges);
  }
  // Reuse needs the old layout's revision to lie within the stretch of models that moved nothing,
  // and that stretch to end at the present one. With `same_places` from 5 to 8 and the key at 8, a
  // layout of revision 6 is reused and one of revision 4 is placed anew. Scope, roles and moved
  // cards must match as well.
  placed = !(before && v.same_places && before->key.model_revision >= v.same_places->from &&
             key.model_revision == v.same_places->to && before->key.window_scope == key.window_scope &&
             before->key.roles == key.roles && same_places(before->key.card_positions, key.card_positions));
  out->places = placed ? std::make_shared<const PagePlaces>(place_cards(v, out->kept, key)) : before->places;
  // The stored count covers the whole model, so it serves only without a window scope and only for
  // this very revision; otherwise the kept nodes are counted.
  if (!v.window_scope && v.model_working && v.model_working->revision == key.model_revision)
    out->working = v.model_working->count;
  else
    for (const auto& n : out->kept.nodes) out->working += is_working(n);
  out->key = std::move(key);
  return out;
}

// Past the viewport's edges by this much a card or an edge is still built:
// a card's drop hint stands above it, a stroke and its head outside the
// points it joins.
constexpr float kCullMargin = 64;

}  // namespace

// Places are in canvas units, before zoom and pan. For an id listed twice the last listing's place
// stays in the map.
Positions drawn_positions(const GraphView& v) {
  Positions out;
  if (!v.page_layout) return out;
  const PageLayout& laid = *v.page_layout;
  for (std::size_t i = 0; i < laid.kept.nodes.size(); i++)
    if (const auto& at = laid.places->at[i]) out[laid.kept.nodes[i].id] = *at;
  return out;
}

// Goes straight through the index, without building the map that drawn_positions makes. None
// before the first layout or for an id that is not kept.
std::optional<ui::Point> drawn_position(const GraphView& v, const std::string& id) {
  if (!v.page_layout) return std::nullopt;
  const PagePlaces& places = *v.page_layout->places;
  auto i = places.kept_index.find(id);
  return i ? places.at[*i] : std::nullopt;
}

// Builds the whole page from the view's state. The order matters: the layout is brought up to date
// first, the header and messages use it, a pending fit may then change zoom and pan, and only
// after that are edges and cards placed. Handlers hold the view weakly, so the page does not keep
// it alive.
ui::Element render_graph_page(const GraphViewEntity& entity, ui::AppWindow& window) {
  ui::App& app = window.app();
  auto weak = entity.downgrade();
  const Palette p = palette(app);
  const kit::Theme& theme = kit::theme(app);
  // The cards' layout of the model as it is; none without a model.
  std::shared_ptr<const PageLayout> laid;
  // A layout is made only when its key changed, so a pan or zoom reuses the stored one. `laid`
  // shares ownership, which keeps the layout alive for this frame even if the view takes up
  // another.
  entity.update(app, [&](GraphView& g, Cx&) {
    if (!g.model) return;
    // Role lines need an agent that supports both adopt and adoptBrief. The flag is part of the
    // key because it goes into the wording of the cards, from which their heights are measured.
    PageLayout::Key key{g.model_revision, g.window_scope, g.card_positions,
                        g.agent_version && g.agent_version->adopt != 0 && g.agent_version->adoptBrief != 0};
    if (!g.page_layout || !same_key(g.page_layout->key, key)) {
      bool placed = true;
      g.page_layout = lay_out_page(g, std::move(key), g.page_layout.get(), placed);
      // The first count rises with each new layout, the second only when places were worked out
      // again rather than taken over.
      g.page_counts.layouts++;
      if (placed) g.page_counts.placements++;
    }
    laid = g.page_layout;
  });
  // Static, so the reference below is valid on a page without a model too; such a page counts 0
  // agents and 0 handoffs.
  static const KeptGraph no_graph;
  const KeptGraph& kept = laid ? laid->kept : no_graph;
  const std::size_t working = laid ? laid->working : 0;

  ui::Element page = ui::div()
                         .id("graph-page")
                         .key_context("Graph")
                         .size(ui::pct(100), ui::pct(100))
                         .flex_col()
                         .bg(color_of(p.background))
                         .on_action<::graph::ZoomIn>([weak](const ::graph::ZoomIn&, ui::EventContext& ecx) {
                           // 1.25 and 0.8 are inverses, so zooming in and then out gives the old
                           // zoom back unless zoom_graph limits a step.
                           weak.update(ecx.app, [](GraphView& v, Cx& cx) { zoom_graph(v, 1.25f, cx); });
                         })
                         .on_action<::graph::ZoomOut>([weak](const ::graph::ZoomOut&, ui::EventContext& ecx) {
                           weak.update(ecx.app, [](GraphView& v, Cx& cx) { zoom_graph(v, 0.8f, cx); });
                         })
                         .on_action<::graph::FitView>([weak](const ::graph::FitView&, ui::EventContext& ecx) {
                           weak.update(ecx.app, [](GraphView& v, Cx& cx) { request_graph_fit(v, cx); });
                         })
                         .on_mouse(ui::PointerEvent::move, ui::Phase::bubble,
                                   on_view(weak, [](GraphView& v, const ui::MouseEvent& m, Cx& cx) {
                                     // Listened to on the whole page rather than on a card, so a
                                     // drag or pan goes on when the pointer leaves the card or the
                                     // canvas.
                                     graph_drag_move(v, m.position, cx);
                                   }))
                         .on_mouse(ui::PointerEvent::up, ui::Phase::bubble,
                                   on_view(weak, [](GraphView& v, const ui::MouseEvent& m, Cx& cx) {
                                     if (m.button == ui::MouseButton::left) graph_drag_end(v, cx);
                                   }))
                         .on_mouse_up_out(on_view(weak, [](GraphView& v, const ui::MouseEvent& m, Cx& cx) {
                           // A button let go outside the page must end the drag too, or the card
                           // would go on following the pointer when it returns.
                           if (m.button == ui::MouseButton::left) graph_drag_end(v, cx);
                         }));
  const GraphView& v = entity.read(app);
  page.track_focus(v.focus_handle);

  // Header.
  // Beside an open sidebar the page may have 200 px: what does not fit
  // goes to the next line rather than past the window's edge.
  ui::Element header = ui::div()
                           .id("graph-header")
                           .flex_row()
                           .flex_wrap()
                           .items(ui::Align::center)
                           .gap(12)
                           .with([](ui::Style& s) {
                             s.padding = {rems(0.75f), rems(1.25f), rems(0.75f), rems(1.25f)};
                             s.border.bottom = 1;
                           })
                           .border(0, color_of(p.border))
                           .with([c = color_of(p.border)](ui::Style& s) {
                             s.border.bottom = 1;
                             s.border_color = c;
                           });
  header.child(ui::text(graph_title(v)).id("graph-title").text_size(rems(1)).text_color(color_of(p.text)));
  if (!v.session_name.empty()) {
    ui::Element pills = ui::div().flex_row().items(ui::Align::center).gap(2).p(rems(0.125f)).rounded(6).border(
        1, color_of(p.border));
    // The window pill is there only while a window narrows the page, is drawn as selected and
    // takes no click. "This session" is selected when no window is set; "All sessions" is never
    // drawn selected, as a page with these pills belongs to one session.
    if (v.window_scope && v.model)
      pills.child(scope_pill(p, "graph-scope-window", window_pill_label(*v.model, *v.window_scope), true));
    pills.child(scope_pill(p, "graph-scope-session", "This session", !v.window_scope)
                    .on_click(on_view(weak, [](GraphView& g, const ui::MouseEvent&, Cx& cx) { show_this_session(g, cx); })));
    pills.child(scope_pill(p, "graph-scope-all", "All sessions", false)
                    .on_click(on_view(weak, [](GraphView& g, const ui::MouseEvent&, Cx& cx) { show_all_sessions(g, cx); })));
    header.child(std::move(pills));
  }
  header.child(ui::text(fmt::format("{} agents, {} handoffs", kept.nodes.size(), kept.edges.size()))
                   .id("graph-summary")
                   .text_size(rems(0.75f))
                   .text_color(color_of(p.faint_text)));
  if (working > 0)
    header.child(ui::div()
                     .flex_row()
                     .items(ui::Align::center)
                     .gap(6)
                     .text_size(rems(0.75f))
                     .text_color(theme.primary)
                     .child(ui::div().size(px(7), px(7)).rounded(4).bg(theme.primary))
                     .child(ui::text(fmt::format("{} working", working))));
  // An empty stretch that takes the free width and pushes what follows to the right end of its
  // line.
  header.child(ui::div().grow(1).shrink(1).basis(px(0)));
  if (!v.card_positions.empty())
    header.child(quiet_button("graph-reset", "Reset layout", p, 0.375f)
                     .on_click(on_view(weak, [](GraphView& g, const ui::MouseEvent&, Cx& cx) { reset_graph_layout(g, cx); })));
  header.child(ui::div()
                   .id("graph-legend")
                   .flex_row()
                   .flex_wrap()
                   .gap(12)
                   .text_size(rems(0.75f))
                   .text_color(color_of(p.faint_text))
                   .child(legend_item(p.worker, 0.8f, "kelm worker"))
                   .child(legend_item(p.teammate, 0.7f, "team"))
                   .child(legend_item(p.subagent, 0.6f, "subagent")));
  ui::Element toggle = ui::text("History")
                           .id("graph-history-toggle")
                           .with([](ui::Style& s) { s.padding = {rems(0.125f), rems(0.5f), rems(0.125f), rems(0.5f)}; })
                           .rounded(4)
                           .border(1, color_of(p.border))
                           .text_size(rems(0.75f))
                           .cursor(ui::CursorShape::hand)
                           .tooltip(history_tooltip)
                           .on_click(on_view(weak, [](GraphView& g, const ui::MouseEvent&, Cx& cx) {
                             toggle_graph_history(g, cx);
                           }));
  if (v.history_open) toggle.bg(color_of(p.selection)).text_color(color_of(p.text));
  else
    toggle.text_color(color_of(p.muted_text)).hover([h = color_of(p.hover), t = color_of(p.text)](ui::Style& s) {
      s.background = h;
      s.text.color = t;
    });
  header.child(std::move(toggle));
  page.child(std::move(header));

  if (v.flash)
    page.child(ui::div()
                   .id("graph-flash")
                   .flex_row()
                   .items(ui::Align::center)
                   .gap(8)
                   .with([](ui::Style& s) { s.padding = {rems(0.5f), rems(1.25f), rems(0.5f), rems(1.25f)}; })
                   .text_size(rems(0.75f))
                   .text_color(color_of(v.flash->ok ? p.muted_text : p.error_text))
                   .child(ui::text(v.flash->text).id("graph-flash-text").grow(1).shrink(1).basis(px(0)).min_w(px(0)))
                   .child(ui::text("✕")
                              .id("graph-flash-close")
                              .text_color(color_of(p.faint_text))
                              .cursor(ui::CursorShape::hand)
                              .hover([t = color_of(p.text)](ui::Style& s) { s.text.color = t; })
                              .on_click(on_view(weak, [](GraphView& g, const ui::MouseEvent&, Cx& cx) {
                                close_graph_flash(g, cx);
                              }))));
  // Escape is caught on the box around the input and ends the editing with no text, which
  // finish_role_editor gets as none rather than as an empty string.
  if (v.role_editor)
    page.child(ui::div()
                   .with([](ui::Style& s) { s.padding = {rems(0.375f), rems(1.25f), rems(0.375f), rems(1.25f)}; })
                   .child(ui::div()
                              .id("graph-role-field")
                              .w(ui::pct(100))
                              .flex_col()
                              .on_action<input::Escape>([weak](const input::Escape&, ui::EventContext& ecx) {
                                weak.update(ecx.app, [](GraphView& g, Cx& cx) { finish_role_editor(g, std::nullopt, cx); });
                              })
                              // The input is the field's one box, in the accent's border.
                              .child(kit::TextInput::render(v.role_editor->input, window, "graph-role-input")
                                         .border(1, color_of(p.accent))
                                         .bg(color_of(p.background)))));
  if (v.graph_error)
    page.child(ui::text(*v.graph_error)
                   .id("graph-error")
                   .with([](ui::Style& s) { s.padding = {rems(0.5f), rems(1.25f), rems(0.5f), rems(1.25f)}; })
                   .text_size(rems(0.75f))
                   .text_color(color_of(p.attention)));
  // Without a model `laid` is null, so the page ends here. Everything below may use it unchecked.
  if (!v.model) {
    page.child(ui::text("Reading the graph…")
                   .id("graph-status")
                   .p(rems(1.5f))
                   .text_size(rems(0.875f))
                   .text_color(color_of(p.muted_text)));
    return page;
  }
  // The empty page's line names the narrowest scope in force: the window, then the session, then
  // the machine. With cards but no edges the line is shown above the canvas and the cards are
  // still drawn.
  std::optional<std::string> status;
  if (kept.nodes.empty())
    status = v.window_scope            ? "No agent runs in this window right now."
             : !v.session_name.empty() ? "No agent runs in this session right now."
                                       : "No agent runs on this machine right now.";
  else if (kept.edges.empty())
    status =
        "Nothing is delegated here right now. Workers started with kelm worker, Claude agent teams (in tmux mode) and "
        "the subagents an agent starts show up joined to their agent as they run.";
  if (status)
    page.child(ui::text(*status)
                   .id("graph-status")
                   .with([](ui::Style& s) { s.padding = {rems(0.5f), rems(1.25f), rems(0.5f), rems(1.25f)}; })
                   .text_size(rems(0.75f))
                   .text_color(color_of(p.muted_text)));

  // The canvas: the fit over every card, then the edges and cards in view.
  const PagePlaces& places = *laid->places;
  // The fit uses the canvas size stored when it was last laid out. While fit gives no result the
  // request stays pending, and the refresh on a changed canvas size brings the next try.
  entity.update(app, [&](GraphView& g, Cx&) {
    if (g.fit_pending)
      if (auto f = fit(places.boxes, {g.viewport_bounds->w, g.viewport_bounds->h})) {
        g.zoom = f->zoom, g.pan = f->pan;
        g.fit_pending = false;
      }
  });
  // Read after the fit, so zoom and pan below are the fitted ones; the edges, the cards and the
  // grid all have to use this one pair.
  const GraphView& w = entity.read(app);
  const float z = w.zoom;
  const ui::Point pan = w.pan;
  // Until the canvas has been laid out once its size is unknown, and
  // everything is built.
  const ui::Rect shown = *w.viewport_bounds;
  const bool culls = shown.w > 0 && shown.h > 0;
  // Takes a box in pixels from the canvas's top left corner and keeps it if it touches the canvas
  // widened by the margin. With the margin of 64 a box ending at x = -60 can be built, one ending
  // at -70 is not.
  auto in_view = [&](float x0, float y0, float x1, float y1) {
    return !culls || (x1 >= -kCullMargin && y1 >= -kCullMargin && x0 <= shown.w + kCullMargin &&
                      y0 <= shown.h + kCullMargin);
  };
  std::vector<DrawnEdge> edges;
  for (std::size_t k = 0; k < kept.edges.size(); k++) {
    const auto& e = kept.edges[k];
    // An edge without two resolved ends cannot be drawn, though the header still counts it.
    if (!places.ends[k]) continue;
    const auto [from_i, to_i] = *places.ends[k];
    const ui::Point from_at = *places.at[from_i], to_at = *places.at[to_i];
    // From the middle of the sender's bottom border to the middle of the receiver's top border;
    // 110 is half a card's width of 220. A sender at (40, 40) and 80 tall, at zoom 0.5 and pan
    // (10, 0), starts at (85, 60).
    const ui::Point start{(from_at.x + 110) * z + pan.x, (from_at.y + places.height[from_i]) * z + pan.y},
        end{(to_at.x + 110) * z + pan.x, to_at.y * z + pan.y};
    // The curve stays inside its end and control points, as painted. Only
    // an edge in view is given its colour.
    float bend = std::max(30 * z, std::abs(end.y - start.y) / 2);
    // The control points can lie outside both ends, so they widen the box. At zoom 1 an edge going
    // up from y = 100 to y = 20 has a bend of 40 and is checked from -20 to 140.
    if (!in_view(std::min(start.x, end.x), std::min(start.y, end.y - bend), std::max(start.x, end.x),
                 std::max(start.y + bend, end.y)))
      continue;
    const GraphNode& to = kept.nodes[to_i];
    // Starts as a subagent's edge; the other two kinds override it. An "orch" edge into a node
    // that leads a team takes the team's colour but keeps the heavier line.
    Hsla c = p.subagent;
    float base = 1.5f;
    if (e.kind == "orch") c = to.team.lead() ? p.teammate : p.worker, base = 2.5f;
    else if (e.kind == "team") c = p.teammate, base = 2.0f;
    // Edges to an agent that is not at work fade to 0.55 of their alpha, which lets the active
    // handoffs stand out.
    if (to.state != "working" && to.state != "running") c.a *= 0.55f;
    // Width follows the root of the zoom and never goes under 1 px: at zoom 0.25 a base of 2.5
    // gives 1.25, and 1.5 gives 0.75, raised to 1.
    edges.push_back(DrawnEdge{color_of(c), start, end, std::max(base * std::sqrt(z), 1.0f)});
  }
  const std::size_t built_edges = edges.size();
  std::size_t built_cards = 0;
  ui::Element viewport =
      ui::div()
          .id("graph-viewport")
          .grow(1)
          .shrink(1)
          .basis(px(0))
          .min_w(px(0))
          .h(ui::pct(100))
          .overflow_hidden()
          .cursor(w.pan_grab ? ui::CursorShape::closed_hand : ui::CursorShape::arrow)
          .on_wheel([weak](const ui::ScrollEvent& e, ui::EventContext& ecx) {
            Wheel wh;
            // Precise devices report pixels; others report lines, counted as 20 px each, so three
            // lines make 60.
            wh.delta = e.precise ? e.pixels : ui::Point{e.lines.x * 20, e.lines.y * 20};
            wh.pointer = e.position;
            wh.zoom_key = e.mods & (ui::mod_control | ui::mod_super);
            weak.update(ecx.app, [&](GraphView& g, Cx& cx) { on_graph_wheel(g, wh, cx); });
          })
          .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                    on_view(weak, [](GraphView& g, const ui::MouseEvent& m, Cx&) {
                      // A press on a card gets here too, since the card's own handler does not
                      // stop it. Presses on Release, Changes and a clickable role line are stopped
                      // before either.
                      if (m.button == ui::MouseButton::left) begin_graph_pan(g, m.position);
                    }));
  viewport.child(ui::canvas(
                     // What is built depends on the viewport's size: a new one builds again.
                     [bounds = w.viewport_bounds](const ui::Rect& b, ui::AppWindow& win) {
                       // Compared before the new bounds are stored. The bounds are shared with the
                       // view, so the next build reads this size for the fit and for culling;
                       // asking for that build only on a change keeps the page from redrawing
                       // without end.
                       bool changed = b.w != bounds->w || b.h != bounds->h;
                       *bounds = b;
                       if (changed) win.refresh();
                     },
                     [edges, z, pan, grid = at_alpha(p.faint_text, 0.35f)](const ui::Rect& b, ui::PaintContext& cx) {
                       // The painter has its own copies of the edges, zoom and pan, because it
                       // runs after this function has returned.
                       paint_graph_canvas(b, edges, z, pan, grid, cx);
                     })
                     .absolute()
                     .top(px(0))
                     .left(px(0))
                     .size(ui::pct(100), ui::pct(100)));

  // Cards, the dragged one last.
  std::vector<std::size_t> order;
  // Indices are ordered rather than nodes, so element ids made from `i` stay with their card while
  // it is dragged.
  for (std::size_t i = 0; i < kept.nodes.size(); ++i) order.push_back(i);
  // Later children are drawn over earlier ones, so the dragged card goes to the end; the stable
  // partition leaves the others in their order.
  if (w.card_moved && w.card_drag)
    std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return kept.nodes[i].id != w.card_drag->id; });
  const GraphNode* dragged_pane = nullptr;
  if (w.card_moved && w.card_drag && w.model)
    for (const auto& n : w.model->nodes)
      if (n.id == w.card_drag->id) {
        dragged_pane = n.kind == "pane" ? &n : nullptr;
        break;
      }
  // While a pane is dragged and the agent knows adopt, no card shows Release. A dragged node of
  // another kind does not hide it.
  const bool release_flag = !(dragged_pane && w.agent_version && w.agent_version->adopt != 0);
  const bool dark = p.dark;
  const ui::Color base_bg = color_of(composite(dark ? Hsla{0, 0, 1, 0.04f} : Hsla{0, 0, 0, 0.03f}, p.background));
  const std::int64_t now = wall_now_ms();
  for (std::size_t i : order) {
    const GraphNode& n = kept.nodes[i];
    if (!places.at[i]) continue;
    const ui::Point at = *places.at[i];
    float h = places.height[i];
    const float left = at.x * z + pan.x, top = at.y * z + pan.y;
    const bool dragged = w.card_drag && w.card_drag->id == n.id;
    // The dragged card is built even outside the view, so that it does not vanish from the page in
    // mid-drag.
    if (!dragged && !in_view(left, top, left + 220 * z, top + h * z)) continue;
    built_cards++;
    Hsla state_c = state_color(n.state, p);
    bool ring = n.state == "waiting" || n.state == "working" || n.state == "running";
    const bool is_target = w.drop_target == n.id && w.drop_hint;
    const bool adoptable = is_target && w.drop_hint->adoptable;
    // The drop target's colour replaces the state's for the rest of this card: the border, the dot
    // and the state word all turn to the accent or the error colour.
    if (is_target) ring = true, state_c = adoptable ? p.accent : p.error;
    ui::Element card = ui::div()
                           .id(ui::element_id("graph-node", i))
                           .absolute()
                           .left(px(left))
                           .top(px(top))
                           .size(px(220 * z), px(h * z))
                           .p(px(8 * z))
                           .rounded(8 * z)
                           .border(ring ? 2 : 1, ring ? color_of(state_c) : color_of(dark ? Hsla{0, 0, 1, 0.18f} : Hsla{0, 0, 0, 0.16f}))
                           .bg(base_bg)
                           .cursor(ui::CursorShape::hand)
                           .flex_col()
                           .justify(ui::Justify::center)
                           .gap(2 * z);
    card.group(fmt::format("graph-card-{}", i));
    std::vector<ui::Element> overlays;  // over the card's lines, so they take the pointer
    // The hint stands above the card, 24 px at zoom 1 and never less than 14.4, because its text
    // keeps a fixed 11 px at every zoom.
    if (is_target) {
      overlays.push_back(ui::div()
                     .absolute()
                     .left(px(0))
                     .right(px(0))
                     .top(px(-24 * std::max(z, 0.6f)))
                     .flex_row()
                     .justify(ui::Justify::center)
                     .child(ui::text(w.drop_hint->text)
                                .id("graph-drop-hint")
                                .with([](ui::Style& s) { s.padding = {rems(0.125f), rems(0.5f), rems(0.125f), rems(0.5f)}; })
                                .rounded(4)
                                .no_wrap()
                                .text_size(px(11))
                                .bg(color_of(adoptable ? p.accent : p.error))
                                .text_color(adoptable ? color_of(p.background) : ui::Color{1, 1, 1, 1})));
    }
    // Hidden by opacity until the card is hovered. It stops its own press, which would otherwise
    // start dragging the card.
    if (release_flag && can_release(w, *laid, n, i))
      overlays.push_back(ui::text("Release")
                     .id(ui::element_id("graph-release", i))
                     .absolute()
                     .top(px(4 * z))
                     .right(px(4 * z))
                     .with([z](ui::Style& s) { s.padding = {px(0), px(5 * z), px(0), px(5 * z)}; })
                     .rounded(4)
                     .border(1, color_of(p.border))
                     .bg(color_of(p.panel))
                     .text_size(px(std::max(10 * z, 6.0f)))
                     .text_color(color_of(p.muted_text))
                     .cursor(ui::CursorShape::hand)
                     .hover([t = color_of(p.text)](ui::Style& s) { s.text.color = t; })
                     .opacity(0)
                     .group_hover(fmt::format("graph-card-{}", i), [](ui::Style& s) { s.opacity = 1; })
                     .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                               [](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); })
                     .on_click([weak, id = n.id](const ui::MouseEvent& m, ui::EventContext& ecx) {
                       if (m.button != ui::MouseButton::left) return;
                       // Stopped here, or the card's own click would follow and open its terminal.
                       ecx.stop_propagation();
                       weak.update(ecx.app, [&](GraphView& g, Cx& cx) { release_graph_worker(g, id, cx); });
                     }));
    // Context cards keep their stronger fade while dragged; the drag's own fade applies to the
    // others.
    if (kept.is_context(n.id)) card.opacity(0.55f);
    else if (w.card_moved && w.card_drag && w.card_drag->id == n.id) card.opacity(0.7f);
    card.on_mouse(ui::PointerEvent::down, ui::Phase::bubble, [weak, id = n.id](const ui::MouseEvent& m, ui::EventContext& ecx) {
      if (m.button != ui::MouseButton::left) return;
      weak.update(ecx.app, [&](GraphView& g, Cx&) { begin_card_drag(g, id, m.position); });
    });
    // The node and its session label are copied into the handler, so a click acts on what this
    // frame showed even if the model is replaced before it.
    card.on_click([weak, node = n, label = session_label_of(w, *laid, n.id)](const ui::MouseEvent& m, ui::EventContext& ecx) {
      if (m.button != ui::MouseButton::left) return;
      weak.update(ecx.app, [&](GraphView& g, Cx& cx) { on_card_click(g, node, label, m.mods & ui::mod_alt, cx); });
    });
    float p_dot = std::max(8 * z, 4.0f);
    // Every line keeps its one line's height, so the card's rows never
    // squeeze one another: they fit the card's height at every zoom that
    // draws them.
    const float title_size = std::max(z * (z < 0.55f ? 18 : 13), 6.0f);
    ui::Element head = ui::div().flex_row().items(ui::Align::center).gap(6 * z).shrink(0);
    head.child(ui::div().size(px(p_dot), px(p_dot)).shrink(0).rounded(p_dot).bg(color_of(state_c)));
    if (!n.machine_name.empty()) head.child(window_glyph(Hsla{p.accent.h, p.accent.s, p.accent.l, p.accent.a * 0.8f}, std::max(1.1f * z, 0.6f)));
    std::string title = n.machine_name.empty() ? role_prefix(n) + n.label
                                               : fmt::format("{} · {}{}", n.machine_name, role_prefix(n), n.label);
    head.child(ui::text(title)
                   .id(ui::element_id("graph-title", i))
                   .grow(1)
                   .shrink(1)
                   .basis(px(0))
                   .min_w(px(0))
                   .no_wrap()
                   .ellipsis()
                   .text_size(px(title_size))
                   .with([z, title_size](ui::Style& s) {
                     // The line height is fixed only when other lines share the card. At zoom 0.55
                     // the title is 7.15 px, for which 1.25 times rounds to 9 and beats 8.8.
                     if (z >= 0.55f) s.text.line_height = px(std::max(16 * z, std::round(title_size * 1.25f)));
                   })
                   .text_color(color_of(p.text)));
    if (auto* lead = n.team.lead())
      head.child(ui::text(fmt::format("team of {}", lead->members))
                     .no_wrap()
                     .shrink(0)
                     .text_size(px(std::max(10 * z, 6.0f)))
                     .text_color(color_of(p.teammate)));
    card.child(std::move(head));
    // The same limit as for the title's size and line height above; the three have to change
    // together.
    if (z >= 0.55f) {
      const float small = std::max(11 * z, 6.0f), small_line = std::max(13 * z, 7.0f);
      auto one_line = [small_line](ui::Style& s) { s.text.line_height = px(small_line); };
      auto line = [&](std::string text, std::string id, Hsla c) {
        return ui::text(std::move(text))
            .id(std::move(id))
            .no_wrap()
            .ellipsis()
            .shrink(0)
            .text_size(px(small))
            .with(one_line)
            .text_color(color_of(c));
      };
      // Lines are stored under the first node of the id, so a pane listed twice reads the same on
      // both cards; other kinds have none.
      if (const auto& c = places.cards[places.kept_index.first_of[i]]) {
        if (c->role_line) {
          ui::Element role = line(*c->role_line, ui::element_id("graph-role", i), p.muted_text);
          if (c->role_clickable)
            role.cursor(ui::CursorShape::hand)
                .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                          [](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); })
                .on_click([weak, id = n.id, label = n.label](const ui::MouseEvent& m, ui::EventContext& ecx) {
                  if (m.button != ui::MouseButton::left) return;
                  ecx.stop_propagation();
                  weak.update(ecx.app, [&](GraphView& g, Cx& cx) { open_role_editor(g, id, label, "", cx); });
                });
          card.child(std::move(role));
        }
        if (c->brief_line) card.child(line(*c->brief_line, ui::element_id("graph-brief", i), p.muted_text));
      }
      // A finished agent's summary takes the place of its detail; with no text from either, the
      // line shows the kind.
      std::string detail = n.done && !n.summary.empty() ? n.summary : n.detail;
      card.child(line(detail.empty() ? kind_line(n, w) : detail, ui::element_id("graph-detail", i), p.muted_text));
      ui::Element bottom = ui::div().flex_row().items(ui::Align::center).gap(8 * z).shrink(0).text_size(px(small)).with(one_line);
      bottom.child(ui::text(state_label(n.state)).no_wrap().shrink(0).text_color(color_of(state_c)));
      bottom.child(ui::text(elapsed_text(n.kind == "subagent" ? n.startedAt : n.since, now))
                       .no_wrap()
                       .shrink(0)
                       .text_color(color_of(p.faint_text)));
      // The kind goes in the bottom row only beside a detail. With neither detail nor summary it
      // is already in the line above and would be said twice.
      if (!n.detail.empty())
        bottom.child(ui::text(kind_line(n, w))
                         .no_wrap()
                         .ellipsis()
                         .grow(1)
                         .shrink(1)
                         .basis(px(0))
                         .min_w(px(0))
                         .text_color(color_of(p.faint_text)));
      // A worker's own changes, one click from its card: the card's own
      // click opens its terminal.
      if (n.kind == "pane" && !n.worktree.empty() && n.machine.empty()) {
        // The kind line is what grows in this row; without it an empty stretch does, so Changes
        // sits at the right end either way.
        if (n.detail.empty()) bottom.child(ui::div().grow(1));
        bottom.child(ui::text("Changes")
                         .id(ui::element_id("graph-card-changes", i))
                         .no_wrap()
                         .shrink(0)
                         .text_color(color_of(p.accent))
                         .cursor(ui::CursorShape::hand)
                         .hover([t = color_of(p.text)](ui::Style& s) { s.text.color = t; })
                         .tooltip([](ui::AppWindow&) { return ui::text("What it changed in its worktree, to compare and merge"); })
                         .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                                   [](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); })
                         .on_click([weak, id = n.id](const ui::MouseEvent& m, ui::EventContext& ecx) {
                           if (m.button != ui::MouseButton::left) return;
                           ecx.stop_propagation();
                           weak.update(ecx.app, [&](GraphView&, Cx& cx) {
                             // Only asks: the item that owns the view answers this event by
                             // opening the "diff" kind for the pane.
                             cx.emit(ShowChanges{id});
                             cx.notify();
                           });
                         }));
      }
      card.child(std::move(bottom));
    }
    for (auto& o : overlays) card.child(std::move(o));
    viewport.child(std::move(card));
  }

  // The zoom box.
  ui::Element zoom_box = ui::div()
                             .absolute()
                             .left(px(12))
                             .bottom(px(12))
                             .flex_row()
                             .items(ui::Align::center)
                             .rounded(6)
                             .border(1, color_of(p.border))
                             .bg(color_of(p.panel));
  zoom_box.child(icon_button(p, "graph-zoom-out", "−", "Zoom out (Ctrl+-, or Ctrl and scroll)")
                     .on_click(on_view(weak, [](GraphView& g, const ui::MouseEvent&, Cx& cx) { zoom_graph(g, 0.8f, cx); })));
  // Rounded to the nearest whole: a zoom of 1.5625, two steps in from 1, is shown as 156%. The
  // fixed width keeps the buttons still as the digits change.
  zoom_box.child(ui::text(fmt::format("{}%", int(std::lround(z * 100))))
                     .id("graph-zoom")
                     .w(px(44))
                     .flex_row()
                     .justify(ui::Justify::center)
                     .text_size(rems(0.75f))
                     .text_color(color_of(p.faint_text)));
  zoom_box.child(icon_button(p, "graph-zoom-in", "+", "Zoom in (Ctrl+=, or Ctrl and scroll)")
                     .on_click(on_view(weak, [](GraphView& g, const ui::MouseEvent&, Cx& cx) { zoom_graph(g, 1.25f, cx); })));
  zoom_box.child(ui::div().size(px(1), px(16)).bg(color_of(p.border)));
  zoom_box.child(icon_button(p, "graph-fit", "⤢", "Everything in view (Ctrl+0)")
                     .on_click(on_view(weak, [](GraphView& g, const ui::MouseEvent&, Cx& cx) { request_graph_fit(g, cx); })));
  // Added after the cards, so it stays on top of any that lie in its corner.
  viewport.child(std::move(zoom_box));

  // Records how much was built, which after culling can be less than the kept graph holds.
  entity.update(app, [&](GraphView& g, Cx&) {
    g.page_counts.cards = built_cards;
    g.page_counts.edges = built_edges;
  });

  ui::Element body = ui::div().flex_row().grow(1).shrink(1).basis(px(0)).min_h(px(0)).child(std::move(viewport));
  // The history takes the side pane before the details do, so a selected card shows its details
  // only while the history is closed. A selected node that is no longer kept shows none.
  if (w.history_open) body.child(render_graph_history(entity, kept, p, window));
  else if (w.selected_node)
    if (auto sel = places.kept_index.find(*w.selected_node)) {
      // The conversation is passed only if it was made for the selected node, so an earlier
      // selection's conversation is not shown under the new card.
      const Conversation* conv = w.details_view && w.details_view->id == *w.selected_node ? &w.details_view->view : nullptr;
      body.child(render_graph_details(kept.nodes[*sel], kept, session_label_of(w, *laid, *w.selected_node), conv, p,
                                      weak, window));
    }
  page.child(std::move(body));
  return page;
}

}  // namespace varlith::graph
