// The header of a view: the shell header and the session header, and the
// listeners of their buttons.
#include "desktop/app/workspace/pane_header.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/motion.hpp"
#include "desktop/app/workspace/panes.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

namespace {

using ui::px;

ui::Color ph_color(Hsla h) { return color_of(h); }
Hsla ph_at(Hsla h, float share) { return {h.h, h.s, h.l, h.a * share}; }

// The 15 × 12 outline every icon but "open beside" starts from.
ui::Element icon_frame(const Palette& p, float w = 15) {
  return ui::div().w(px(w)).h(px(12)).shrink(0).rounded(2).border(1, ph_color(p.muted_text)).overflow_hidden();
}

// The icon's boxes, into the button: the two frames of "open beside" sit
// in the button's own row, and a split icon's second half is only room.
void add_icon(ui::Element& button, PaneIcon icon, const Palette& p) {
  ui::Color line = ph_color(p.muted_text);
  switch (icon) {
    case PaneIcon::split_right:
    case PaneIcon::split_down: {
      bool right = icon == PaneIcon::split_right;
      // Set in place: a refinement capturing the colour would be a
      // function too large to hold inline, made for each header.
      ui::Element first = ui::div();
      (right ? first.style.width : first.style.height) = ui::pct(50);
      (right ? first.style.border.right : first.style.border.bottom) = 1;
      first.style.border_color = line;
      ui::Element frame = icon_frame(p);
      if (right) frame.flex_row();
      else frame.flex_col();
      button.child(std::move(frame).child(std::move(first)));
      return;
    }
    case PaneIcon::zoom:
      button.child(icon_frame(p).p(px(2)).child(
          ui::div().w(ui::pct(100)).h(ui::pct(100)).rounded(1).bg(ph_color(ph_at(p.muted_text, 0.6f)))));
      return;
    case PaneIcon::open_beside:
      button.gap(2).child(icon_frame(p, 7)).child(icon_frame(p, 7).bg(ph_color(ph_at(p.muted_text, 0.35f))));
      return;
  }
}

// Over the focused header of several: the text colour at 8 % laid on the
// surface, so the blend is exact for any alpha the theme gives.
ui::Color header_background(const Palette& p, bool raised) {
  ui::Color base = ph_color(p.panel);
  if (!raised) return base;
  ui::Color over = ph_color(ph_at(p.text, 0.08f));
  float a = over.a;
  return {base.r + (over.r - base.r) * a, base.g + (over.g - base.g) * a, base.b + (over.b - base.b) * a,
          base.a + (1 - base.a) * a};
}

ui::Element header_focus_dot(bool focused, const Palette& p) {
  return ui::div().size(px(7), px(7)).shrink(0).rounded(3.5f).bg(ph_color(focused ? p.accent : p.faint_text));
}

// A header tip made when it is shown: the header draws in every frame.
ui::TooltipBuilder header_tip_builder(HeaderTip which) {
  return [which](ui::AppWindow& w) { return tip_view(w.app(), clean_label(header_tip(which, kMacBuild))); };
}

// "×" of the shell and the view. A button that is only a text is the text
// itself, drawn inside its own padding: every header holds a few, in
// every frame.
ui::Element header_cross(std::string id, std::string_view tooltip, const Palette& p) {
  return ui::text("×")
      .id(std::move(id))
      .text_size(px(14))
      .text_color(ph_color(p.faint_text))
      .with([](ui::Style& s) { s.padding = {px(0), px(4), px(0), px(4)}; })
      .rounded(6)
      .cursor(ui::CursorShape::hand)
      .hover([h = ph_color(p.hover), t = ph_color(p.text)](ui::Style& s) {
        s.background = h;
        s.text.color = t;
      })
      .tooltip(static_tip(tooltip));
}

// A small bordered text button of the right group.
ui::Element header_chip(std::string id, std::string label, const Palette& p, Hsla border, Hsla text) {
  return ui::text(std::move(label))
      .id(std::move(id))
      .text_size(px(12))
      .with([](ui::Style& s) { s.padding = {px(0), px(6), px(0), px(6)}; })
      .rounded(4)
      .border(1, ph_color(border))
      .text_color(ph_color(text))
      .cursor(ui::CursorShape::hand)
      .hover([h = ph_color(p.hover), t = ph_color(p.text)](ui::Style& s) {
        s.background = h;
        s.text.color = t;
      })
      .no_wrap();
}

ui::Element shell_header(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v, bool focused,
                         const Palette& p, ui::Element container) {
  std::uint32_t id = v.id;
  std::string title = v.view ? clean_label(v.view->title()) : std::string();
  ui::Element left = ui::div()
                         .flex_row()
                         .items(ui::Align::center)
                         .gap(6)
                         .grow()
                         .shrink(1)
                         .min_w(px(0))
                         .overflow_hidden()
                         .child(header_focus_dot(focused, p))
                         .child(ui::text(">_").text_size(px(12)).text_color(ph_color(p.faint_text)).no_wrap())
                         .child(ui::text(title)
                                    .text_size(px(12))
                                    .text_color(ph_color(focused ? p.text : p.muted_text))
                                    .min_w(px(0))
                                    .ellipsis());
  ui::Element right = ui::div().flex_row().items(ui::Align::center).gap(2).shrink(0);
  auto split = [&](const char* prefix, PaneIcon kind, const char* tooltip, bool vertical) {
    right.child(pane_icon_button(ui::element_id(prefix, id), kind, tooltip, p)
                    .on_click(on_workspace_click(weak, [id, vertical](Workspace& w, const ui::MouseEvent&, Cx& cx) {
                      if (!focus_clicked_view(w.group, id, cx)) return;
                      split_local_shell(w, vertical, cx);
                    })));
  };
  split("shell-split-right", PaneIcon::split_right, "A new shell to the right (Ctrl+Shift+D)", false);
  split("shell-split-down", PaneIcon::split_down, "A new shell below (Ctrl+Shift+E)", true);
  right.child(header_cross(ui::element_id("close-shell", id), *fixed_tip("close-shell"), p)
                  .on_click(on_workspace_click(weak, [id](Workspace& w, const ui::MouseEvent&, Cx& cx) {
                    confirm_close_local_pane(w, id, cx);
                  })));
  (void)ws;
  return std::move(container).child(std::move(left)).child(std::move(right));
}

// The header's buttons after the working dot (2. to 9.), into right.
void build_header_buttons(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v, bool several,
                          bool graph_read, const kc::graph::GraphSummary* sum, const Palette& p, ui::Element& right) {
  std::uint32_t id = v.id;
  // 2. The agent chips, while the view shows chat.
  if (v.chat() && v.agents.size() > 1)
    for (auto& a : v.agents) {
      bool selected = v.chat()->key == a.id;
      ui::Element chip = ui::div()
                             .id(ui::element_id("chat-pane", id, a.id))
                             .text_size(px(12))
                             .with([](ui::Style& s) { s.padding = {px(0), px(6), px(0), px(6)}; })
                             .rounded(4)
                             .cursor(ui::CursorShape::hand)
                             .child(ui::text(agent_chip_label(a)).no_wrap());
      if (selected) chip.bg(ph_color(p.selection)).text_color(ph_color(p.text));
      else chip.text_color(ph_color(p.muted_text)).hover([h = ph_color(p.hover)](ui::Style& s) { s.background = h; });
      chip.on_click(on_workspace_click(weak, [id, key = a.id](Workspace& w, const ui::MouseEvent&, Cx& cx) {
        set_view_chat_pane(w.group, id, key, cx);
      }));
      right.child(std::move(chip));
    }
  // 3. The terminal/chat switch.
  if (!v.agents.empty()) {
    SegmentColors colours{p.hover, p.selection, p.text, p.muted_text};
    bool chat = v.chat() != nullptr;
    auto toggle = [weak, id](bool wanted_chat) {
      return on_workspace_click(weak, [id, wanted_chat](Workspace& w, const ui::MouseEvent&, Cx& cx) {
        auto* t = w.group.active_term();
        if (!t) return;
        for (auto& x : t->views)
          if (x.id == id && (x.chat() != nullptr) != wanted_chat) {
            toggle_chat_view(w, id, cx);
            return;
          }
      });
    };
    right.child(ui::div()
                    .id(ui::element_id("chat-switch", id))
                    .flex_row()
                    .shrink(0)
                    .with([](ui::Style& s) {
                      s.margin.left = px(4);
                      s.margin.right = px(4);
                    })
                    .rounded(6)
                    .border(1, ph_color(p.border))
                    .overflow_hidden()
                    .tooltip(header_tip_builder(HeaderTip::chat_switch))
                    .child(segment_button("to-term", id, "Terminal", !chat, colours).on_click(toggle(false)))
                    .child(segment_button("to-chat", id, "Chat", chat, colours).on_click(toggle(true))));
  }
  // 4. The zoomed chip.
  if (ws.ui_mode && v.zoomed)
    right.child(ui::div()
                    .id(ui::element_id("unzoom", id))
                    .text_size(px(12))
                    .with([](ui::Style& s) {
                      s.padding = {px(2), px(8), px(2), px(8)};
                      s.margin.right = px(4);
                    })
                    .rounded(6)
                    .border(1, ph_color(p.accent))
                    .text_color(ph_color(p.accent))
                    .cursor(ui::CursorShape::hand)
                    .hover([h = ph_color(p.hover)](ui::Style& s) { s.background = h; })
                    .tooltip(header_tip_builder(HeaderTip::unzoom))
                    .child(ui::text("Zoomed · show all panes").no_wrap())
                    .on_click(on_workspace_click(weak, [id](Workspace& w, const ui::MouseEvent&, Cx& cx) {
                      header_mux_command(w, id, "zoom", cx);
                    })));
  // 5. The agents button, once the machine's tallies were read.
  if (graph_read) {
    std::string label = sum ? fmt::format("◇ Agents {}", sum->nodes) : std::string("◇ Agents");
    bool waits = sum && sum->waiting > 0;
    Hsla border = waits ? p.attention : p.border;
    Hsla text = waits ? p.attention : sum ? p.muted_text : p.faint_text;
    right.child(header_chip(ui::element_id("graph", id), label, p, border, text)
                    .tooltip(header_tip_builder(HeaderTip::graph))
                    .on_click(on_workspace_click(weak, [machine = v.machine, session = v.session](
                                                     Workspace& w, const ui::MouseEvent&, Cx& cx) {
                      // The count is the session's, so the graph shows the session.
                      show_agent_graph(w, machine, session, std::nullopt, cx);
                    })));
  }
  // 6. The pane's own buttons in UI mode.
  if (ws.ui_mode) {
    auto button = [&](const char* prefix, PaneIcon kind, const char* tooltip, const char* action) {
      right.child(pane_icon_button(ui::element_id(prefix, id), kind, tooltip, p)
                      .on_click(on_workspace_click(weak, [id, action](Workspace& w, const ui::MouseEvent&, Cx& cx) {
                        header_mux_command(w, id, action, cx);
                      })));
    };
    button("split-right", PaneIcon::split_right, "Split the pane right (Ctrl+Shift+D)", "split-right");
    button("split-down", PaneIcon::split_down, "Split the pane down (Ctrl+Shift+E)", "split-down");
    button("zoom", PaneIcon::zoom, "Zoom the pane, and back (Ctrl+Shift+Z)", "zoom");
    right.child(ui::div().w(px(1)).h(px(14)).shrink(0).bg(ph_color(p.border)).with([](ui::Style& s) {
      s.margin.left = px(4);
      s.margin.right = px(4);
    }));
  }
  // 7. Compose.
  right.child(header_chip(ui::element_id("compose", id), "✎ Compose", p, p.border, p.muted_text)
                  .tooltip(header_tip_builder(HeaderTip::compose))
                  .on_click(on_workspace_click(weak, [id](Workspace& w, const ui::MouseEvent&, Cx& cx) {
                    if (!focus_clicked_view(w.group, id, cx)) return;
                    open_compose(w, id, cx);
                  })));
  // 8. Open beside.
  right.child(pane_icon_button(ui::element_id("view-right", id), PaneIcon::open_beside,
                               "Open this session beside, as another view (Ctrl+Alt+\\)", p)
                  .on_click(on_workspace_click(weak, [id](Workspace& w, const ui::MouseEvent&, Cx& cx) {
                    if (!focus_clicked_view(w.group, id, cx)) return;
                    split_view(w, false, std::nullopt, cx);
                  })));
  // 9. Close the view.
  if (several)
    right.child(header_cross(ui::element_id("close-view", id), *fixed_tip("close-view"), p)
                    .on_click(on_workspace_click(weak, [id](Workspace& w, const ui::MouseEvent&, Cx& cx) {
                      close_view(w, id, cx);
                    })));
}

}  // namespace

// What a header's buttons were built from, and the buttons: while a frame's
// view, workspace and palette give the same, the kept ones are copied.
struct HeaderButtons {
  bool ui_mode = false, several = false, zoomed = false, chat = false, graph_read = false;
  std::string chat_key, session;
  std::vector<kc::agents::AgentPane> agents;
  SavedTarget machine;
  std::optional<kc::graph::GraphSummary> graph;
  Palette palette;
  std::vector<ui::Element> elements;
  // Where each button's margin box began and ended as last laid out with
  // all of them, from the first one's start, and how many of them a frame
  // builds: a pane too narrow for its header hides the buttons past its
  // edge, and those are held by one box as wide as they were instead. A
  // frame of many small panes would otherwise build, lay out and free
  // more elements than it shows.
  std::vector<std::pair<float, float>> spans;
  std::size_t shown = 0, built = 0;
  // How many elements the row holds before the buttons (the working dot).
  std::size_t first = 0;
  // Tells after the layout whether the frame hid a button it shows, or
  // laid one out at another width than the spans hold: then all are
  // built again at once.
  std::shared_ptr<ui::ScrollHandle::State> settle;
};

namespace {

bool built_from(const HeaderButtons& b, const Workspace& ws, const TabView& v, bool several, bool graph_read,
                const kc::graph::GraphSummary* sum, const Palette& p) {
  const PaneItem* chat = v.chat();
  return b.ui_mode == ws.ui_mode && b.several == several && b.zoomed == v.zoomed && b.chat == (chat != nullptr) &&
         (!chat || b.chat_key == chat->key) && b.graph_read == graph_read && b.session == v.session &&
         b.machine == v.machine && b.agents == v.agents && (sum ? b.graph && *b.graph == *sum : !b.graph) &&
         b.palette == p;
}

constexpr float kButtonGap = 2;

// Outside its margins: the spans join the buttons edge to edge but for the
// row's gaps.
float margin_px(const ui::Length& l) { return l.kind == ui::Length::px ? l.value : 0; }

// After the layout of a header: learns the buttons' spans with all of them
// built, and which of them begin before the header's right edge (what the
// pane's clip lets show); says whether the frame must be built again.
bool settle_buttons(HeaderButtons& b, const ui::Element& header) {
  if (header.children.size() < 2) return false;
  const ui::Element& right = header.children.back();
  const std::size_t all = b.elements.size(), built = b.built, first = b.first;
  if (right.children.size() < first + built) return false;
  const float edge = header.bounds.x + header.bounds.w;
  auto start_of = [&](std::size_t i) {
    const ui::Element& e = right.children[first + i];
    return e.bounds.x - margin_px(e.style.margin.left);
  };
  auto end_of = [&](std::size_t i) {
    const ui::Element& e = right.children[first + i];
    return e.bounds.x + e.bounds.w + margin_px(e.style.margin.right);
  };
  if (built == all) {
    b.spans.clear();
    if (all == 0) return false;
    const float origin = start_of(0);
    for (std::size_t i = 0; i < all; i++) b.spans.push_back({start_of(i) - origin, end_of(i) - origin});
  } else {
    const float origin = built ? start_of(0) : right.children[first].bounds.x;
    for (std::size_t i = 0; i < built; i++) {
      const auto& [from, to] = b.spans[i];
      if (std::abs(start_of(i) - origin - from) > 0.01f || std::abs(end_of(i) - origin - to) > 0.01f) {
        b.shown = all;
        return true;
      }
    }
    // The box standing for the hidden ones starts inside the pane: some of
    // them show.
    const ui::Element& rest = right.children[first + built];
    if (rest.bounds.x < edge) {
      b.shown = all;
      return true;
    }
  }
  std::size_t needed = 0;
  for (std::size_t i = 0; i < built; i++)
    if (right.children[first + i].bounds.x < edge) needed = i + 1;
  // One more than shows, so a pane that grows by less than a button does
  // not build its frame twice.
  b.shown = std::min(all, needed + 1);
  return false;
}

// The kept buttons, into right, as many as the last layout found showing.
std::shared_ptr<HeaderButtons> append_header_buttons(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v,
                                                     bool several, ui::AppWindow& window, const Palette& p,
                                                     ui::Element& right) {
  const model::Graphs& graphs = ws.model.graphs.read(window.app());
  const bool graph_read = graphs.graph_read.contains(v.machine);
  const kc::graph::GraphSummary* sum = nullptr;
  if (graph_read)
    if (auto it = graphs.graph_summaries.find({v.machine, v.session}); it != graphs.graph_summaries.end())
      sum = &it->second;
  PaneState& panes = panes_of(ws.group);
  std::shared_ptr<HeaderButtons>& kept = panes.header_buttons[v.id];
  if (!kept || !built_from(*kept, ws, v, several, graph_read, sum, p)) {
    ui::Element row = ui::div();
    build_header_buttons(ws, weak, v, several, graph_read, sum, p, row);
    const PaneItem* chat = v.chat();
    // Made anew, never changed in place: a copy of the pane area's state
    // may hold the same.
    kept = std::make_shared<HeaderButtons>(HeaderButtons{
        ws.ui_mode, several, v.zoomed, chat != nullptr, graph_read, chat ? chat->key : std::string(), v.session,
        v.agents, v.machine, sum ? std::optional(*sum) : std::nullopt, p, std::move(row.children)});
    kept->shown = kept->elements.size();
    panes.header_buttons_built++;
  }
  const std::size_t all = kept->elements.size();
  const std::size_t shown = several && kept->spans.size() == all ? std::min(kept->shown, all) : all;
  kept->built = shown;
  kept->first = right.children.size();
  for (std::size_t i = 0; i < shown; i++) right.child(kept->elements[i]);
  if (shown < all) {
    // The hidden buttons' room, so the header lays out as with them.
    const float from = shown ? kept->spans[shown - 1].second + kButtonGap : kept->spans[0].first;
    right.child(ui::div().w(px(std::max(0.0f, kept->spans.back().second - from))).h(px(1)).shrink(0));
  }
  return kept;
}

// Whether the header can hide buttons past its edge: only a pane among
// several sits in a box that clips it to its own width.
void settle_header(const std::shared_ptr<HeaderButtons>& kept, bool several, ui::Element& header) {
  if (!several) return;
  HeaderButtons& b = *kept;
  if (!b.settle) {
    b.settle = std::make_shared<ui::ScrollHandle::State>();
    b.settle->settle = [weak = std::weak_ptr<HeaderButtons>(kept)](const ui::Element& el) {
      auto kept = weak.lock();
      return kept ? settle_buttons(*kept, el) : false;
    };
  }
  header.scroll_handle = b.settle;
}

ui::Element session_header(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v, bool focused,
                           bool several, ui::AppWindow& window, const Palette& p, ui::Element container) {
  std::uint32_t id = v.id;
  // The label's cluster keeps its size; a pane too narrow for it and the
  // buttons cuts it where they begin rather than drawing it beneath them.
  ui::Element left =
      ui::div().flex_row().items(ui::Align::center).gap(4).grow().shrink(1).min_w(px(0)).overflow_hidden();
  if (several) {
    std::string machine = is_local(v.machine) ? this_machine_name(ws) : std::get<RemoteTarget>(v.machine).name;
    left.child(ui::div()
                   .flex_row()
                   .items(ui::Align::center)
                   .gap(6)
                   .shrink(0)
                   .with([](ui::Style& s) { s.padding.right = px(8); })
                   .child(header_focus_dot(focused, p))
                   .child(ui::text(fmt::format("{} › {}", clean_label(machine), clean_label(v.session)))
                              .text_size(px(12))
                              .no_wrap()
                              .text_color(ph_color(focused ? p.text : p.muted_text))));
  }
  if (ws.ui_mode)
    if (auto strip = render_window_strip(ws, weak, v, window, p)) left.child(std::move(*strip));

  ui::Element right = ui::div().flex_row().items(ui::Align::center).gap(2).shrink(0);
  // Room for every button at once: the row is built in every frame.
  right.children.reserve(12 + v.agents.size());
  // 1. The working dot.
  if (const kc::agents::AgentPane* a = working_agent(ws.model.agent_rows.read(window.app()), v)) {
    Hsla colour = state_color("working", p);
    std::string who = a->agent.empty() ? "The agent" : clean_label(a->agent);
    right.child(ui::div()
                    .id(ui::element_id("turn", id))
                    .w(px(14))
                    .shrink(0)
                    .flex_row()
                    .items(ui::Align::center)
                    .justify(ui::Justify::center)
                    .tooltip(tip_builder(fmt::format("{} is working", who)))
                    .child(pulse_dot(ui::div().size(px(6), px(6)).rounded(3), colour, true, window.app())));
  }
  // 2. to 9., as kept while what they are drawn from holds.
  std::shared_ptr<HeaderButtons> kept = append_header_buttons(ws, weak, v, several, window, p, right);
  container.child(std::move(left)).child(std::move(right));
  settle_header(kept, several, container);
  return container;
}

}  // namespace

ui::Element pane_icon_button(std::string id, PaneIcon icon, std::string_view tooltip, const Palette& p) {
  ui::Element button = ui::div()
      .id(std::move(id))
      .flex_row()
      .items(ui::Align::center)
      .shrink(0)
      .p(px(4))
      .rounded(6)
      .cursor(ui::CursorShape::hand)
      .hover([h = ph_color(p.hover)](ui::Style& s) { s.background = h; })
      .tooltip(static_tip(tooltip));
  add_icon(button, icon, p);
  return button;
}

std::optional<std::int64_t> current_window_of(const TabView& v) {
  if (auto active = v.active_window()) return active;
  if (!v.agents.empty()) return v.agents[0].window;
  return std::nullopt;
}

const kc::agents::AgentPane* working_agent(const model::AgentRows& agent_rows, const TabView& v) {
  auto window = current_window_of(v);
  if (!window) return nullptr;
  auto rows = agent_rows.agent_rows.find(v.machine);
  if (rows == agent_rows.agent_rows.end()) return nullptr;
  for (auto& a : rows->second)
    if (a.session == v.session && a.window == *window && a.state == "working" && !a.prompt) return &a;
  return nullptr;
}

std::string agent_chip_label(const kc::agents::AgentPane& a) {
  std::string title = clean_label(a.title);
  std::string suffix;
  if (!title.empty()) {
    // The first 24 characters, never half of one.
    std::size_t at = 0, n = 0;
    while (at < title.size() && n < 24) {
      unsigned char b = static_cast<unsigned char>(title[at]);
      at += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      n++;
    }
    suffix = " · " + title.substr(0, std::min(at, title.size()));
  }
  return fmt::format("{} {}{}", clean_label(a.agent), a.pane, suffix);
}

std::optional<ui::Element> render_pane_header(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v,
                                              bool focused, bool several, ui::AppWindow& window, const Palette& p) {
  if (!ws.ui_mode && !several && (v.local_shell || v.agents.empty())) return std::nullopt;
  ui::Element container = ui::div()
                              .id(ui::element_id("header", v.id))
                              .flex_row()
                              .items(ui::Align::center)
                              .h(px(kHeaderHeight))
                              .shrink(0)
                              .gap(8)
                              .with([&](ui::Style& s) {
                                s.padding.left = px(8);
                                s.padding.right = px(8);
                                s.border.bottom = 1;
                                s.border_color = ph_color(p.border);
                              })
                              .bg(header_background(p, focused && several))
                              // Its centred rows would lay every button and text out several times
                              // in each frame, and a header seldom changes between frames.
                              .reuse_layout();
  if (v.local_shell) return shell_header(ws, weak, v, focused, p, std::move(container));
  return session_header(ws, weak, v, focused, several, window, p, std::move(container));
}

// ---- listeners

bool focus_clicked_view(PaneGroup& group, std::uint32_t view, Cx& cx) {
  if (!group.active_tab_view(view)) return false;
  focus_pressed_view(group, view, cx);
  return true;
}

void header_mux_command(Workspace& ws, std::uint32_t view, std::string action, Cx& cx) {
  // A view closed since the frame was drawn acts on nothing: the focused
  // view's session is not the one the button was drawn for.
  if (!focus_clicked_view(ws.group, view, cx)) return;
  send_mux_command(ws, std::move(action), std::nullopt, cx);
}

}  // namespace varlith::workspace
