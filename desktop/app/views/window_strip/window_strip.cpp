// The window strip of a session header: the tabs of the windows that fit,
// "{} more" with the list of all of them, and "+", drawn from what the
// window hands it and acting through the window's host.
#include "desktop/app/views/window_strip/window_strip.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/app/shell/badges.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/icons.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/team_marks.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/api/window_strip.hpp"
#include "desktop/ui/core/measure.hpp"
#include "desktop/ui/core/window_guard.hpp"

namespace varlith::window_strip {

namespace kc = varlith::core;
using workspace::api::WindowStripShown;

namespace {

using ui::px;

ui::Color strip_color(Hsla h) { return color_of(h); }

std::string window_label(const kc::mux::WindowInfo& w) { return clean_label(w.name.empty() ? w.command : w.name); }

std::optional<ui::Element> window_icon_of(const kc::mux::WindowInfo& w, bool active, const Palette& p) {
  if (w.icon.empty()) return std::nullopt;
  return svg_icon(w.icon, strip_color(active ? p.text : p.muted_text), 13);
}

// What the tabs and the list rows read of the model, taken once a frame.
struct StripReads {
  const workspace::model::Avatars& avatars;
  const workspace::model::Waiting& waiting;
  const AgentTree& tree;
};
StripReads reads_of(const WindowStripShown& v, const ui::App& app) {
  return {v.model.avatars.read(app), v.model.waiting.read(app), v.tree};
}

// The marks a window carries in its tab and its list row: (after the
// label) its team rows and its waiting badge.
std::vector<ui::Element> window_marks(const StripReads& r, const WindowStripShown& v, const kc::mux::WindowInfo& w,
                                      const Palette& p) {
  auto marks = render_team_rows(r.tree, v.machine, v.session, w.index, TeamRowFlags{}, p);
  if (auto badge = render_waiting_badge(r.waiting, v.machine, v.session, w.index, p)) marks.push_back(std::move(*badge));
  return marks;
}

void add_window_marks(ui::Element& e, const StripReads& r, const WindowStripShown& v, const kc::mux::WindowInfo& w,
                      const Palette& p) {
  for (auto& mark : window_marks(r, v, w, p)) e.child(std::move(mark));
}

constexpr float kTabTextSize = 12;

void sign_marks(std::string& out, const std::vector<ui::Element>& es) {
  for (auto& e : es) {
    out += char('0' + int(e.kind));
    out += e.text;
    out += '\x1f';
    out += e.id_;
    out += '\x1e';
    sign_marks(out, e.children);
    out += '\x1d';
  }
}

// Everything a tab's width follows from; a hidden tab whose width was
// measured with the same inputs is not built again.
std::string tab_width_inputs(const StripReads& r, const kc::mux::WindowInfo& w, const std::vector<ui::Element>& marks) {
  std::string out = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f", kTabTextSize, w.index, w.icon.empty() ? 0 : 1,
                                owner_avatar(r.avatars, w.repo) ? 1 : 0, window_label(w));
  sign_marks(out, marks);
  return out;
}

// A window tab and the "more" button share one chip: their widths are fitted
// against each other.
ui::Element strip_chip(auto id) {
  return ui::div()
      .id(std::move(id))
      .flex_row()
      .items(ui::Align::center)
      .gap(4)
      .shrink(0)
      .with([](ui::Style& s) { s.padding = {px(2), px(8), px(2), px(8)}; })
      .rounded(6)
      .text_size(px(kTabTextSize))
      .cursor(ui::CursorShape::hand);
}

ui::Element window_tab(const StripReads& r, const WindowStripShown& v, std::size_t pos,
                       std::vector<ui::Element> marks, const Palette& p) {
  const kc::mux::WindowInfo& w = v.windows[pos];
  std::uint32_t id = v.view;
  ui::Element tab = strip_chip(ui::element_id("win", id, pos));
  if (w.active) tab.bg(strip_color(p.selection)).text_color(strip_color(p.text));
  else tab.text_color(strip_color(p.muted_text)).hover([h = strip_color(p.hover)](ui::Style& s) { s.background = h; });
  if (auto icon = window_icon_of(w, w.active, p)) tab.child(std::move(*icon));
  tab.child(ui::text(std::to_string(w.index)).no_wrap().text_color(strip_color(p.faint_text)));
  if (auto avatar = owner_avatar(r.avatars, w.repo)) tab.child(std::move(*avatar));
  tab.child(ui::text(window_label(w)).max_w(px(180)).ellipsis());
  for (auto& mark : marks) tab.child(std::move(mark));
  tab.child(ui::text("×")
                .id(ui::element_id("close-win", id, pos))
                .with([](ui::Style& s) {
                  s.margin.left = px(4);
                  s.padding = {px(0), px(2), px(0), px(2)};
                })
                .rounded(4)
                .text_color(strip_color(p.faint_text))
                .hover([h = strip_color(p.hover), t = strip_color(p.text)](ui::Style& s) {
                  s.background = h;
                  s.text.color = t;
                })
                .on_click([host = v.host, id, wid = w.id, name = w.name](const ui::MouseEvent&, ui::EventContext& ecx) {
                  ecx.stop_propagation();
                  host->close(ecx.app, id, wid, name);
                }));
  tab.on_click([host = v.host, id, index = w.index, name = w.name](const ui::MouseEvent& m, ui::EventContext& ecx) {
    host->select(ecx.app, id, index, name, kit::click_of(m));
  });
  return tab;
}

ui::Element render_strip(ui::AppWindow& window, const WindowStripShown& v, const Palette& p) {
  std::string row_id = ui::element_id("win-strip", v.view);
  kit::StripState& strip = v.strip;
  StripReads reads = reads_of(v, window.app());
  // What the last frame laid out, for this frame's decision, and the text
  // style its tabs took from it.
  std::optional<ui::TextStyle> row_text;
  if (const ui::FrameNode* row = kit::measure_last_row(strip, window, row_id)) row_text = row->element->style.text;
  std::vector<std::string> keys, inputs;
  std::vector<std::optional<std::vector<ui::Element>>> marks(v.windows.size());
  keys.reserve(v.windows.size());
  inputs.reserve(v.windows.size());
  std::optional<std::size_t> pin;
  for (std::size_t i = 0; i < v.windows.size(); i++) {
    keys.push_back(v.windows[i].id);
    if (v.windows[i].active && !pin) pin = i;
  }
  // No row is wider than its window: the windows past the most that could
  // start inside it are never drawn, and what their tabs would carry is
  // made only when they are.
  const float limit = window.size().w;
  const std::size_t reach = std::size_t(std::max(0.0f, limit) / kit::kLeastItemWidth) + 1;
  auto marks_of = [&](std::size_t i) -> std::vector<ui::Element>& {
    if (!marks[i]) marks[i] = window_marks(reads, v, v.windows[i], p);
    return *marks[i];
  };
  for (std::size_t i = 0; i < v.windows.size(); i++)
    inputs.push_back(i < reach || i == pin ? tab_width_inputs(reads, v.windows[i], marks_of(i)) : std::string());
  // A tab is built once, whether measured first or not.
  std::vector<std::optional<ui::Element>> tabs(v.windows.size());
  auto tab_of = [&](std::size_t i) -> ui::Element& {
    if (!tabs[i]) tabs[i] = window_tab(reads, v, i, std::move(marks_of(i)), p);
    return *tabs[i];
  };
  // A tab whose width is not known for what it shows is measured as the
  // row will lay it out, so the strip decides on it in this frame rather
  // than drawing it unseen to learn it in the next.
  const kit::StripMeasureFn measure = [&](std::size_t i) -> std::optional<float> {
    if (!row_text) return std::nullopt;
    return ui::measure_alone(tab_of(i), *row_text, window.app().text(), ui::internal::default_rem).w;
  };
  static const std::vector<std::string> extras{"+"};
  auto visible = kit::layout_strip(strip, keys, extras, pin, &inputs, limit, &measure);

  ui::Element row = ui::div()
                        .id(row_id)
                        .flex_row()
                        .items(ui::Align::center)
                        .gap(4)
                        .grow()
                        .shrink(1)
                        .basis(px(0))
                        .min_w(px(0))
                        .overflow_hidden();
  std::vector<bool> shown(v.windows.size(), false);
  for (auto i : visible) {
    shown[i] = true;
    row.child(std::move(tab_of(i)));
  }
  std::size_t hidden = 0;
  bool hidden_waits = false;
  for (std::size_t i = 0; i < v.windows.size(); i++) {
    if (shown[i]) continue;
    hidden++;
    hidden_waits = hidden_waits || (std::holds_alternative<core::state::LocalTarget>(v.machine) && reads.waiting.waiting.count({v.session, v.windows[i].index}) > 0);
  }
  // Out of the flow and unseen: the hidden tabs whose width is still to be
  // measured for the next frame, in the order the strip expects them.
  for (auto& e : strip.entries) {
    if (e.in_row || e.key == kit::kMoreKey) continue;
    auto at = std::find(keys.begin(), keys.end(), e.key);
    if (at == keys.end()) continue;
    auto i = std::size_t(at - keys.begin());
    row.child(std::move(tab_of(i)).absolute().left(px(0)).top(px(40)).opacity(0));
  }
  std::uint32_t id = v.view;
  if (hidden > 0) {
    bool open = v.list_open;
    ui::Element more = strip_chip(ui::element_id("win-more", id))
                           .border(1, strip_color(p.border))
                           .tooltip(tip_builder(all_tip("windows")))
                           .hover([h = strip_color(p.hover), t = strip_color(p.text)](ui::Style& s) {
                             s.background = h;
                             s.text.color = t;
                           });
    if (open) more.bg(strip_color(p.selection)).text_color(strip_color(p.text));
    else more.text_color(strip_color(p.muted_text));
    if (hidden_waits) more.child(ui::div().size(px(7), px(7)).shrink(0).rounded(3.5f).bg(strip_color(p.attention)));
    more.child(ui::text(fmt::format("{} more", hidden)).no_wrap());
    more.child(ui::text("⌄").text_color(strip_color(p.faint_text)));
    more.on_mouse(ui::PointerEvent::down, ui::Phase::bubble, [host = v.host, id, open](const ui::MouseEvent& m, ui::EventContext& ecx) {
      if (m.button != ui::MouseButton::left) return;
      ecx.stop_propagation();
      host->press_more(ecx.app, id, open);
    });
    more.on_click([host = v.host, id](const ui::MouseEvent&, ui::EventContext& ecx) { host->click_more(ecx.app, id); });
    row.child(std::move(more));
  }
  // The text itself, inside its own padding: one element less in every header.
  row.child(ui::text("+")
                .id(ui::element_id("new-win", id))
                .no_wrap()
                .shrink(0)
                .with([](ui::Style& s) { s.padding = {px(2), px(8), px(2), px(8)}; })
                .rounded(6)
                .text_size(px(12))
                .text_color(strip_color(p.muted_text))
                .cursor(ui::CursorShape::hand)
                .hover([h = strip_color(p.hover), t = strip_color(p.text)](ui::Style& s) {
                  s.background = h;
                  s.text.color = t;
                })
                .tooltip(static_tip("New window (Ctrl+Shift+T)"))
                .on_click([host = v.host, id](const ui::MouseEvent&, ui::EventContext& ecx) { host->new_window(ecx.app, id); }));
  if (strip.changed) window.refresh();
  return row;
}

std::optional<ui::Element> render_list(ui::AppWindow& window, const WindowStripShown& v, const Palette& p) {
  if (!v.list_open) return std::nullopt;
  StripReads reads = reads_of(v, window.app());
  auto more = window.bounds_of(ui::element_id("win-more", v.view));
  if (!more) return std::nullopt;
  // 26 px below the button, at least 8 px inside the window.
  constexpr float width = 300, edge = 8;
  ui::Size win = window.size();
  float x = std::clamp(more->x, edge, std::max(edge, win.w - edge - width));
  float y = more->y + 26;
  float height = std::max(0.0f, std::min(420.0f, win.h - edge - y));
  std::uint32_t id = v.view;
  ui::Element list = ui::div()
                         .id(ui::element_id("win-list", id))
                         .flex_col()
                         .w(px(width))
                         .max_h(px(height))
                         .overflow_scroll()
                         .p(px(4))
                         .rounded(8)
                         .bg(strip_color(p.background))
                         .border(1, strip_color(p.border))
                         .shadow({ui::Color::hex(0, 0.1f), {0, 10}, 15, -3})
                         .occlude();
  for (std::size_t pos = 0; pos < v.windows.size(); pos++) {
    const kc::mux::WindowInfo& w = v.windows[pos];
    ui::Element row = ui::div()
                          .id(ui::element_id("win-list-item", pos))
                          .flex_row()
                          .items(ui::Align::center)
                          .gap(6)
                          .h(px(28))
                          .shrink(0)
                          .with([](ui::Style& s) { s.padding = {px(0), px(8), px(0), px(8)}; })
                          .rounded(6)
                          .text_size(px(12))
                          .cursor(ui::CursorShape::hand);
    if (w.active) row.bg(strip_color(p.selection)).text_color(strip_color(p.text));
    else
      row.text_color(strip_color(p.muted_text)).hover([h = strip_color(p.hover), t = strip_color(p.text)](ui::Style& s) {
        s.background = h;
        s.text.color = t;
      });
    ui::Element icon_cell = ui::div().w(px(13)).shrink(0);
    if (auto icon = window_icon_of(w, w.active, p)) icon_cell.child(std::move(*icon));
    row.child(std::move(icon_cell));
    row.child(ui::div().w(px(16)).shrink(0).child(
        ui::text(std::to_string(w.index)).no_wrap().text_color(strip_color(p.faint_text))));
    if (auto avatar = owner_avatar(reads.avatars, w.repo)) row.child(std::move(*avatar));
    row.child(ui::text(window_label(w)).grow().shrink(1).min_w(px(0)).ellipsis());
    add_window_marks(row, reads, v, w, p);
    row.on_click([host = v.host, id, index = w.index](const ui::MouseEvent&, ui::EventContext& ecx) {
      host->pick(ecx.app, id, index);
    });
    list.child(std::move(row));
  }
  return ui::anchored(ui::Anchor{ui::Rect{x, y, 0, 0}, ui::Corner::top_left, ui::Corner::top_left, {}},
                      v.host->closed_by_outside_press(std::move(list)), 2);
}

}  // namespace

void register_window_strip(ui::App& app) {
  workspace::api::register_window_strip(app, {.render = render_strip, .list = render_list});
}

}  // namespace varlith::window_strip
