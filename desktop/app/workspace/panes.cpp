// The pane area of the active terminal tab: panes, dividers, overlays, the
// sub-view bar and the chat slot.
#include <fmt/format.h>

#include <algorithm>

#include "desktop/app/on_terminal/surface.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/model/machine_agents.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/pane_header.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/kit/theme.hpp"

namespace varlith::workspace {

namespace {

using ui::px;
using ui::rems;

ui::Color pane_colour(Hsla h) { return color_of(h); }
ui::Color at(Hsla h, float share) { return color_of({h.h, h.s, h.l, h.a * share}); }

const TabView* view_in(const TermContent& t, std::uint32_t id) {
  for (auto& v : t.views)
    if (v.id == id) return &v;
  return nullptr;
}

// Overlays go on top of the pane, above its children.
ui::Element overlay() { return ui::div().absolute().top(px(0)).right(px(0)).bottom(px(0)).left(px(0)); }

}  // namespace

namespace {

// An item's page as its own fault boundary, kept while the item lives: a
// page that throws while it draws, or whose handlers or layout fail, shows
// why in its own place, and the window and the other tabs go on.
template <class F>
ui::Element page_or_error(const void* item, F&& draw) {
  // Short enough to be held inside the string: every pane's page draws
  // one in each frame.
  std::string key = fmt::format("i{:x}", reinterpret_cast<std::uintptr_t>(item));
  try {
    return draw().contain_faults(std::move(key));
  } catch (const std::exception& e) {
    return ui::text(fmt::format("this page could not be drawn: {}", e.what()))
        .id("tab-view-error")
        .contain_faults(std::move(key));
  }
}

// The slot of an item over a pane, named by its kind and the pane: it
// hides the terminal beneath under the window's background.
ui::Element pane_item_slot(const PaneItem& c, api::ItemContext& icx) {
  ui::Element slot = ui::div()
                         .id(ui::element_id(c.kind, c.view))
                         .track_focus(c.focus)
                         .flex_col()
                         .grow()
                         .basis(px(0))
                         .min_h(px(0))
                         .bg(kit::theme(icx.window.app()).background);
  if (c.item) slot.child(page_or_error(c.item.get(), [&] { return c.item->render(icx); }));
  return slot;
}

ui::Element pane_content(const TabView& v, ui::AppWindow& window, api::Services* services) {
  api::ItemContext icx{window, services};
  // What the leaf shows over the terminal is drawn on the terminal's surface.
  if (v.sub)
    return on_terminal::terminal_surface(
        [&] {
          if (!v.sub->item) return ui::div().flex_col().grow().basis(px(0)).min_h(px(0));
          return page_or_error(v.sub->item.get(), [&] { return v.sub->item->render(icx); });
        },
        window.app());
  if (v.chat_slot) return on_terminal::terminal_surface([&] { return pane_item_slot(*v.chat_slot, icx); }, window.app());
  if (v.view) return page_or_error(v.view.get(), [&] { return v.view->render(icx); });
  return ui::div().grow();
}

// The agent the pane itself shows.
std::string own_agent(const TabView& v) {
  if (auto* sub = v.sub_view()) return sub->key;
  if (auto* c = v.chat()) return c->key;
  return v.active_pane.value_or("");
}

// What the window's pane decorations draw over the pane.
void decorate(ui::Element& body, Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v, ui::AppWindow& window) {
  if (ws.group.decorations.empty()) return;
  ui::App& app = window.app();
  api::PaneShown shown{.view = v.id, .machine = v.machine, .session = v.session, .local_shell = v.local_shell};
  for (auto& w : v.windows)
    if (w.active) {
      shown.window = w.index;
      break;
    }
  shown.own = own_agent(v);
  shown.machine_agents = [&ws, &app, machine = v.machine] {
    return all_machine_agents(agent_tree_of(ws, app), std::holds_alternative<LocalReady>(ws.machine.local_agent), machine);
  };
  shown.pick = [weak, id = v.id](ui::App& a, const api::PaneAgent& agent, const std::vector<api::PaneAgent>& all) {
    weak.update(a, [&](Workspace& w, Cx& cx) { chart_row_clicked(w, id, agent, all, cx); });
  };
  api::ItemContext icx{window, ws.services.get()};
  for (auto& d : ws.group.decorations)
    if (auto e = d->render(icx, shown)) body.child(std::move(*e));
}

template <class Row>
void listen_row_drops(ui::Element& pane, ui::WeakEntity<Workspace> weak, std::uint32_t id) {
  pane.on_drag_move<Row>([weak, id](const ui::DragMove<Row>& m, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](Workspace& w, Cx& cx) { track_drop_edge(w.group, id, m.bounds, m.position, cx); });
  });
  pane.on_drop<Row>([weak, id](const Row& row, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](Workspace& w, Cx& cx) { drop_row_on_pane(w, id, row, cx); });
  });
}

// The strips, header buttons and pane listeners of views no tab holds any more.
void forget_closed_views(PaneGroup& group) {
  PaneState& panes = panes_of(group);
  if (panes.window_strips.empty() && panes.header_buttons.empty() && panes.pane_listeners.empty()) return;
  // One sorted block rather than a node per view: this runs in every frame.
  std::size_t views = 0;
  for (auto& tab : group.tabs)
    if (auto* t = tab.term()) views += t->views.size();
  std::vector<std::uint32_t> ids;
  ids.reserve(views);
  for (auto& tab : group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views) ids.push_back(v.id);
  std::sort(ids.begin(), ids.end());
  auto closed = [&](const auto& e) { return !std::binary_search(ids.begin(), ids.end(), e.first); };
  std::erase_if(panes.window_strips, closed);
  std::erase_if(panes.header_buttons, closed);
  std::erase_if(panes.pane_listeners, closed);
}

// The pane's listeners, made with its first frame.
const std::shared_ptr<ui::Listeners>& pane_listeners(PaneGroup& group, ui::WeakEntity<Workspace> weak, std::uint32_t id) {
  std::shared_ptr<ui::Listeners>& kept = panes_of(group).pane_listeners[id];
  if (kept) return kept;
  ui::Element pane = ui::div();
  pane.on_mouse(ui::PointerEvent::down, ui::Phase::capture, [weak, id](const ui::MouseEvent&, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](Workspace& w, Cx& cx) { focus_pressed_view(w.group, id, cx); });
  });
  listen_row_drops<DraggedWindowRow>(pane, weak, id);
  listen_row_drops<DraggedAgentRow>(pane, weak, id);
  kept = std::move(pane.listeners);
  return kept;
}

ui::Element leaf(Workspace& ws, ui::WeakEntity<Workspace> weak, const TermContent& t, std::uint32_t id,
                 ui::AppWindow& window, const Palette& p) {
  const TabView* v = view_in(t, id);
  if (!v) return ui::div();
  bool focused = t.focused == v->id, siblings = t.views.size() > 1;
  bool dim = settings(window.app()).dimInactive && siblings && !focused;
  bool flash = ws.group.focus_flash == v->id;
  std::optional<std::uint8_t> zone;
  if (ws.group.drop_view == v->id && ws.group.drop_edge != kNoEdge && (window.dragging() || panes_of(ws.group).row_drag))
    zone = ws.group.drop_edge;
  ui::Element pane = ui::div()
                         .id(ui::element_id("pane", v->id))
                         .flex_col()
                         .grow()
                         .shrink(1)
                         .basis(px(0))
                         .min_w(px(0))
                         .min_h(px(0))
                         .size(ui::pct(100), ui::pct(100));
  if (v->view) pane.track_focus(v->view->focus);
  pane.listeners = pane_listeners(ws.group, weak, id);
  if (auto header = render_pane_header(ws, weak, *v, focused, siblings, window, p)) pane.child(std::move(*header));
  if (auto list = render_window_list(ws, weak, *v, window, p)) pane.child(std::move(*list));
  if (v->sub_view()) pane.child(render_sub_view_bar(ws, weak, *v, p, window));
  ui::Element body = ui::div().flex_col().grow().shrink(1).basis(px(0)).min_h(px(0)).child(pane_content(*v, window, ws.services.get()));
  decorate(body, ws, weak, *v, window);
  pane.child(std::move(body));
  if (dim) pane = dim_overlay(std::move(pane), p);
  if (flash) pane = focus_flash_overlay(std::move(pane), p);
  if (zone) pane = drop_zone_overlay(std::move(pane), p, *zone);
  return pane;
}

}  // namespace

std::string divider_id(std::size_t tab, const std::vector<std::uint64_t>& path, std::size_t i) {
  return fmt::format("divider-{}-[{}]-{}", tab, fmt::join(path, ", "), i);
}

ui::Element dim_overlay(ui::Element pane, const Palette& p) {
  return std::move(pane).child(overlay().bg(at(p.background, 0.35f)));
}

ui::Element focus_flash_overlay(ui::Element pane, const Palette& p) {
  return std::move(pane).child(overlay().bg(at(p.accent, 0.08f)));
}

ui::Element drop_zone_overlay(ui::Element pane, const Palette& p, std::uint8_t zone) {
  ui::Element z = ui::div().absolute().id("drop-zone");
  switch (zone) {
    case 0: z.left(px(0)).top(px(0)).bottom(px(0)).w(ui::pct(50)); break;
    case 1: z.right(px(0)).top(px(0)).bottom(px(0)).w(ui::pct(50)); break;
    case 2: z.left(px(0)).right(px(0)).top(px(0)).h(ui::pct(50)); break;
    default: z.left(px(0)).right(px(0)).bottom(px(0)).h(ui::pct(50)); break;
  }
  z.bg(at(p.accent, 0.16f))
      .border(2, pane_colour(p.accent))
      .flex_col()
      .items(ui::Align::center)
      .justify(ui::Justify::center)
      .child(ui::text("Open here")
                 .bg(pane_colour(p.accent))
                 .text_color(pane_colour(p.background))
                 .text_size(rems(0.75f))
                 .rounded(6)
                 .with([](ui::Style& s) { s.padding = {rems(0.25f), rems(0.5f), rems(0.25f), rems(0.5f)}; }));
  return std::move(pane).child(std::move(z));
}

ui::Element render_sub_view_bar(Workspace&, ui::WeakEntity<Workspace> weak, const TabView& v, const Palette& p,
                                ui::AppWindow&) {
  const SubView& s = *v.sub_view();
  std::string owner = s.owner.empty() ? "the agent" : clean_label(s.owner);
  Hsla chip = s.kind == "teammate" ? p.teammate : p.subagent;
  std::uint32_t id = v.id;
  return ui::div()
      .id(ui::element_id("sub-bar", v.id))
      .flex_row()
      .items(ui::Align::center)
      .gap(8)
      .with([&](ui::Style& st) {
        st.padding = {rems(0.375f), rems(0.75f), rems(0.375f), rems(0.75f)};
        st.border.bottom = 1;
        st.border_color = pane_colour(p.border);
      })
      .bg(at(chip, 0.08f))
      .text_size(rems(0.75f))
      .child(ui::text("← " + owner)
                 .id(ui::element_id("sub-back", v.id))
                 .with([](ui::Style& st) { st.padding = {rems(0.125f), rems(0.5f), rems(0.125f), rems(0.5f)}; })
                 .rounded(6)
                 .border(1, pane_colour(chip))
                 .text_color(pane_colour(chip))
                 .cursor(ui::CursorShape::hand)
                 .hover([h = pane_colour(p.hover)](ui::Style& st) { st.background = h; })
                 .on_click([weak, id](const ui::MouseEvent&, ui::EventContext& ecx) {
                   weak.update(ecx.app, [&](Workspace& w, Cx& cx) { sub_back_clicked(w, id, cx); });
                 }))
      .child(ui::text(clean_label(s.kind))
                 .with([](ui::Style& st) { st.padding = {px(0), rems(0.375f), px(0), rems(0.375f)}; })
                 .rounded(4)
                 .border(1, pane_colour(chip))
                 .text_color(pane_colour(chip))
                 .text_size(px(10)))
      .child(ui::text(clean_label(s.description)).grow().shrink(1).min_w(px(0)).ellipsis().text_color(pane_colour(p.text)))
      .child(ui::text(fmt::format("in {} · read only", owner)).text_color(pane_colour(p.faint_text)));
}

ui::Element segment_button(std::string_view prefix, std::uint32_t view, std::string label, bool active,
                           const SegmentColors& colors) {
  // The text itself, drawn inside its own padding: a box around it would
  // be one more element in every header of every frame.
  ui::Element b = ui::text(std::move(label))
                      .id(ui::element_id(std::string(prefix), view))
                      .no_wrap()
                      .with([](ui::Style& s) { s.padding = {rems(0.125f), rems(0.5f), rems(0.125f), rems(0.5f)}; })
                      .text_size(rems(0.75f))
                      .cursor(ui::CursorShape::hand);
  if (active) b.bg(pane_colour(colors.active_bg)).text_color(pane_colour(colors.active_text));
  else b.text_color(pane_colour(colors.inactive_text)).hover([h = pane_colour(colors.hover)](ui::Style& s) { s.background = h; });
  return b;
}

ui::Element tab_view_element(const Tab& tab, ui::AppWindow& window, api::Services* services) {
  ui::Element view = ui::div().id("tab-view").grow().basis(px(0)).min_h(px(0)).flex_col();
  if (auto* side = std::get_if<SideItem>(&tab.content)) {
    view.track_focus(side->focus());
    if (side->item) {
      api::ItemContext icx{window, services};
      view.child(page_or_error(side->item.get(), [&] { return side->item->render(icx); }));
    }
  }
  return view;
}

// A split's box, which records its bounds for the divider drags of the
// next frame, and its dividers, as they were built for the split's
// direction, ratios and colours and the map its bounds go to.
struct KeptSplit {
  std::shared_ptr<SplitBounds> map;
  bool row = false;
  std::vector<float> ratios;
  ui::Color border, accent;
  ui::Element box;
  std::vector<ui::Element> dividers;
};

namespace {

bool built_for(const KeptSplit& k, const PaneGroup& group, const SplitNode& node, const Palette& p) {
  return k.map == group.split_bounds && k.row == node.vertical && k.ratios == node.ratios &&
         k.dividers.size() + 1 == node.children.size() && k.border == pane_colour(p.border) &&
         k.accent == pane_colour(p.accent);
}

std::shared_ptr<const KeptSplit> build_split(PaneGroup& group, const ui::WeakEntity<Workspace>& weak, std::size_t tab,
                                             const SplitNode& node, const std::vector<std::uint64_t>& path,
                                             const Palette& p) {
  auto k = std::make_shared<KeptSplit>();
  bool row = node.vertical;
  k->map = group.split_bounds;
  k->row = row;
  k->ratios = node.ratios;
  k->border = pane_colour(p.border);
  k->accent = pane_colour(p.accent);
  // The container's bounds as laid out, for the divider drags of the next
  // frame: read by the box itself, as a canvas reads its own before it
  // paints, rather than by a canvas laid over it for that alone.
  k->box = ui::div().size(ui::pct(100), ui::pct(100));
  k->box.edit_extras().canvas_prepaint =
      [record = record_split_bounds(group.split_bounds, tab, path)](const ui::Rect& b, ui::AppWindow&) mutable {
        record(b);
      };
  if (row) k->box.flex_col();
  else k->box.flex_row();
  for (std::size_t i = 1; i < node.children.size(); i++) {
    ui::Element d = ui::div().id(divider_id(tab, path, i)).grow(0).shrink(0).bg(k->border);
    if (row) d.w(ui::pct(100)).h(px(4)).cursor(ui::CursorShape::resize_vertical);
    else d.w(px(4)).h(ui::pct(100)).cursor(ui::CursorShape::resize_horizontal);
    d.hover([a = k->accent](ui::Style& s) { s.background = a; });
    d.on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
               [weak, tab, path, ratios = node.ratios, i, row](const ui::MouseEvent& m, ui::EventContext& ecx) {
                 if (m.button != ui::MouseButton::left) return;
                 ecx.stop_propagation();
                 bool started = weak.update(ecx.app, [&](Workspace& w, Cx&) {
                   start_divider_drag(w.group, tab, path, ratios, i, row, m.position);
                 });
                 if (started) capture_drag(ecx.window, weak);
               });
    k->dividers.push_back(std::move(d));
  }
  group.drags.splits_built++;
  return k;
}

// The split's box and dividers, kept while what they are built from holds.
const KeptSplit& kept_split(PaneGroup& group, const ui::WeakEntity<Workspace>& weak, std::size_t tab,
                            const SplitNode& node, const std::vector<std::uint64_t>& path, const Palette& p) {
  auto& kept = group.drags.kept_splits;
  auto it = kept.find(KeptSplitPlace{tab, path});
  if (it == kept.end()) it = kept.emplace(KeptSplitKey{tab, path}, KeptSplitEntry{}).first;
  KeptSplitEntry& e = it->second;
  if (!e.split || !built_for(*e.split, group, node, p)) e.split = build_split(group, weak, tab, node, path, p);
  e.drawn_in = group.drags.split_frame;
  return *e.split;
}

// The split tree below node, at path (the indices down to it), which it
// extends in place while it draws the children and gives back as it was:
// a frame of many views would otherwise copy each path twice.
ui::Element pane_split(Workspace& ws, const ui::WeakEntity<Workspace>& weak, std::size_t tab, const TermContent& t,
                       const SplitNode& node, std::vector<std::uint64_t>& path, ui::AppWindow& window, const Palette& p) {
  if (node.leaf) return leaf(ws, weak, t, *node.leaf, window, p);

  const KeptSplit& kept = kept_split(ws.group, weak, tab, node, path, p);
  ui::Element split = kept.box;
  std::size_t n = node.children.size();
  // Each child and the divider before it.
  split.children.reserve(2 * n - 1);
  for (std::size_t i = 0; i < n; i++) {
    if (i > 0) split.child(kept.dividers[i - 1]);
    float r = i < node.ratios.size() ? node.ratios[i] : 1.0f / float(n);
    if (r <= 0.05f) r = 0.05f;
    path.push_back(i);
    ui::Element child = pane_split(ws, weak, tab, t, node.children[i], path, window, p);
    path.pop_back();
    // The child is its own share of the split, clipped to it: a box around
    // each would add one element per view to every frame and lay out as
    // the child does.
    ui::Style& s = child.style;
    s.grow = 1;
    s.shrink = 1;
    s.basis = ui::pct(r * 100);
    s.min_width = px(0);
    s.min_height = px(0);
    s.width = s.height = ui::auto_length();
    s.overflow_x = s.overflow_y = ui::Overflow::hidden;
    split.child(std::move(child));
  }
  return split;
}

}  // namespace

ui::Element render_pane_area(Workspace& ws, ui::WeakEntity<Workspace> weak, std::size_t tab, const SplitNode& node,
                             const std::vector<std::uint64_t>& path, ui::AppWindow& window, const Palette& p) {
  if (!ws.group.active || *ws.group.active != tab || tab >= ws.group.tabs.size()) return ui::div();
  const TermContent* t = ws.group.tabs[tab].term();
  if (!t) return ui::div();
  if (path.empty()) forget_closed_views(ws.group);
  PaneState& panes = panes_of(ws.group);
  const std::uint64_t frame = ++panes.split_frame;
  std::vector<std::uint64_t> at;
  at.reserve(path.size() + kMaxSplitDepth);
  at = path;
  ui::Element area = pane_split(ws, weak, tab, *t, node, at, window, p);
  // The splits this frame did not draw go.
  if (path.empty()) std::erase_if(panes.kept_splits, [frame](const auto& e) { return e.second.drawn_in != frame; });
  return area;
}

}  // namespace varlith::workspace
