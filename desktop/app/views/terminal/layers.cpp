/*
 * Builds what lies over the terminal grid (selection hint, link line, link menu, find bar) and
 * attaches the root's pointer, wheel, modifier and find listeners. The layers are built from the
 * view's current state, so one goes away when the field behind it is cleared and the elements are
 * built again. Clicks in the layers reach the view through a weak handle, the root's listeners
 * through the ViewInput pointer; both end in an update of the view. The link texts and the cursor
 * shape are worked out from the view without changing it.
 */
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/app/views/terminal/render.hpp"
#include "desktop/kit/theme.hpp"
#include "fmt/format.h"

// The text input's Escape, declared as the kit declares it.
UI_UNIT_ACTION(input, Escape)

namespace varlith::terminal {

namespace {

// Pixels to a rem, for the calls that are given a plain number: 0.25f * kRem is 4.
constexpr float kRem = 16;

template <class F>
ui::MouseListener view_click(const TerminalViewEntity& view, F fn) {
  // The listener holds the view weakly, so an element does not keep it alive. fn also gets the
  // event context, which closing the find bar needs for its window.
  return [w = view.downgrade(), fn](const ui::MouseEvent&, ui::EventContext& cx) {
    w.update(cx.app, [&](TerminalView& v, Vx& vx) { fn(v, vx, cx); });
  };
}

// Presses on a layer stay there instead of reaching the grid below.
ui::Element&& keep_presses(ui::Element&& e) {
  // In the bubble phase the layer's own buttons see the press first; it is then stopped before the
  // root's press listener, which would treat it as a press on the grid.
  return std::move(e).on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                               [](const ui::MouseEvent&, ui::EventContext& cx) { cx.stop_propagation(); });
}

ui::TooltipBuilder tip(std::string text) {
  // The text is captured by value because the builder runs after this function has returned; the
  // theme is read only then.
  return [text](ui::AppWindow& w) {
    ui::Element box = floating_box(w.app()).child(ui::text(text).text_color(kit::theme(w.app()).foreground));
    box.style.padding = {ui::px(4), ui::px(8), ui::px(4), ui::px(8)};
    return box;
  };
}

ui::Element link_menu_item(ui::App& app, std::string id, std::string label, ui::MouseListener click) {
  const kit::Theme& t = kit::theme(app);
  // Copied so that the hover closure keeps no reference into the theme.
  ui::Color hover = t.secondary_hover;
  ui::Element row = ui::div().id(std::move(id)).rounded(0.25f * kRem).text_size(ui::rems(0.75f)).text_color(t.foreground)
                        .cursor(ui::CursorShape::hand).hover([hover](ui::Style& s) { s.background = hover; })
                        .child(ui::text(std::move(label)))
                        .on_click(std::move(click));
  row.style.padding = {ui::rems(0.25f), ui::rems(0.5f), ui::rems(0.25f), ui::rems(0.5f)};
  return row;
}

ui::Element menu_line(std::string text, ui::Color color) {
  // The zero minimum width lets the line shrink below its text's width, so a long address ends in
  // an ellipsis instead of widening the menu.
  ui::Element line = ui::div().min_w(ui::px(0)).overflow_hidden().text_size(ui::rems(0.75f))
                         .child(ui::text(std::move(text)).ellipsis().text_color(color));
  line.style.padding = {ui::rems(0.25f), ui::rems(0.5f), ui::rems(0.25f), ui::rems(0.5f)};
  return line;
}

// Needs v.find_bar to be set, as it is dereferenced without a test; add_pointer_layers calls this
// only when it is.
ui::Element find_bar(const TerminalViewEntity& view, ui::AppWindow& w) {
  ui::App& app = w.app();
  const TerminalView& v = view.read(app);
  const Palette p = palette(app);
  // A palette without a "surface" role falls back to the panel colour.
  auto surface = palette_role(p, "surface").value_or(p.panel);
  ui::Element bar = ui::div().id("find-bar").absolute().top(ui::px(8)).right(ui::px(12)).w(ui::px(280)).h(ui::px(28))
                        .flex_row().items(ui::Align::center).gap(0.25f * kRem).rounded(6)
                        .border(1, color_of(v.find_bar->no_match ? p.error : p.border)).bg(color_of(surface))
                        .text_size(ui::rems(0.75f)).text_color(color_of(p.text));
  bar.style.padding.left = bar.style.padding.right = ui::px(6);
  // The text input reports Escape as an action; taking it on the bar around the input closes the
  // bar.
  bar.on_action<::input::Escape>([wv = view.downgrade()](const ::input::Escape&, ui::EventContext& cx) {
    wv.update(cx.app, [&](TerminalView& tv, Vx& vx) { close_find_bar(tv, &cx.window, vx); });
  });
  // The input takes the width the message and buttons leave in the 280 pixels, and may shrink when
  // "No match" appears.
  ui::Element input = ui::div().grow().shrink(1).min_w(ui::px(0)).child(kit::TextInput::render(v.find_bar->input, w, "find-input"));
  bar.child(std::move(input));
  if (v.find_bar->no_match) bar.child(ui::text("No match").id("find-no-match").no_wrap().text_color(color_of(p.error)));
  // Separate copies, because the hover closures outlive this function and its palette.
  ui::Color hover = color_of(p.hover), text = color_of(p.text);
  auto button = [&](std::string id, std::string label, std::string tooltip, ui::MouseListener click) {
    ui::Element b = ui::div().id(std::move(id)).rounded(0.25f * kRem).text_size(ui::rems(0.75f))
                        .text_color(color_of(p.muted_text)).cursor(ui::CursorShape::hand)
                        .hover([hover, text](ui::Style& s) {
                          s.background = hover;
                          s.text.color = text;
                        })
                        .tooltip(tip(std::move(tooltip)))
                        .child(ui::text(std::move(label)))
                        .on_click(std::move(click));
    b.style.padding.left = b.style.padding.right = ui::rems(0.375f);
    return b;
  };
  bar.child(button("find-up", "↑", "Older match (Enter or F3)", view_click(view, [](TerminalView& tv, Vx& vx, ui::EventContext&) {
    find_in_terminal(tv, FindDirection::older, vx);
  })));
  bar.child(button("find-down", "↓", "Newer match (Shift+Enter or Shift+F3)",
                   view_click(view, [](TerminalView& tv, Vx& vx, ui::EventContext&) { find_in_terminal(tv, FindDirection::newer, vx); })));
  bar.child(button("find-close", "×", "Close (Esc)", view_click(view, [](TerminalView& tv, Vx& vx, ui::EventContext& cx) {
    close_find_bar(tv, &cx.window, vx);
  })));
  return keep_presses(std::move(bar));
}

// Whether the left button counts as down for a move: the view recorded it as held, a click press
// is still waiting for its release, or a selection is being dragged. The move listener passes this
// on in place of anything from the event itself.
bool left_held(const TerminalView& v) {
  return v.button_held ||
         (v.pending_press && v.pending_press->kind == PendingPanePress::Kind::click && !v.pending_press->released) ||
         (v.selection_mode && v.selection_mode->dragging);
}


}  // namespace

std::string selection_hint_text(std::size_t scrolled) {
  if (scrolled == 0) return "Selecting in this pane · type or click outside to go back";
  // One line scrolled reads "↑ 1 line", two read "↑ 2 lines".
  return fmt::format("↑ {} line{} · scroll down or type to go back", scrolled, scrolled == 1 ? "" : "s");
}

// A hovered link hides the notice, which shows again once the link is gone. The second value of a
// LinkLine asks for the attention colour; it is false only for a link that opens.
std::optional<LinkLine> link_line(const TerminalView& v) {
  if (const auto& l = v.hovered_link) {
    if (l->openable) return LinkLine{l->is_file ? fmt::format("open as document: {}", l->text) : l->text, false};
    if (l->reason) return LinkLine{fmt::format("not opened: {} ({})", l->text, *l->reason), true};
    return LinkLine{fmt::format("not opened: {}", l->text), true};
  }
  if (v.notice) return LinkLine{*v.notice, true};
  return std::nullopt;
}

std::pair<std::string, std::string> link_menu_labels(const TerminalLink& l) {
  // For a link that does not open, the first label is the explanation, which add_pointer_layers
  // shows as plain text and not as a button.
  std::string open = l.openable ? (l.is_file ? "Open as document" : "Open link")
                     : l.reason ? fmt::format("Not opened: {}", *l.reason)
                                : std::string("Not opened from here (scheme or another machine's file)");
  return {std::move(open), l.is_file ? "Copy path" : "Copy link"};
}

ui::CursorShape pointer_cursor(const TerminalView& v) {
  // The tests run from strongest to weakest. A divider being dragged comes first, so the closed
  // hand stays even when the pointer passes over a link or a close button.
  if (v.dragged_divider.kind != DividerKind::none) return ui::CursorShape::closed_hand;
  if (v.hovered_close) return ui::CursorShape::hand;
  if (v.hovered_link && v.hovered_link->openable) return ui::CursorShape::hand;
  if (v.hovered_divider.kind == DividerKind::vertical) return ui::CursorShape::resize_horizontal;
  // A horizontal divider moves up and down, hence the vertical resize shape, and the other way
  // round above.
  if (v.hovered_divider.kind == DividerKind::horizontal) return ui::CursorShape::resize_vertical;
  return ui::CursorShape::ibeam;
}

// The listeners capture the bare pointer, so the handler must live at least as long as they do.
void add_pointer_listeners(ui::Element& root, const ViewInput* in) {
  root.on_action_of(typeid(::terminal::Find), [in](const ui::Action&, ui::EventContext& cx) {
    in->update(cx.app, [&](TerminalView& tv, Vx& vx) { open_find_bar(tv, &cx.window, vx); });
  });
  // Next means older: the search goes up into the history, as the find bar's up button does, and
  // FindPrev comes back down.
  root.on_action_of(typeid(::terminal::FindNext), [in](const ui::Action&, ui::EventContext& cx) {
    in->update(cx.app, [&](TerminalView& tv, Vx& vx) { find_in_terminal(tv, FindDirection::older, vx); });
  });
  root.on_action_of(typeid(::terminal::FindPrev), [in](const ui::Action&, ui::EventContext& cx) {
    in->update(cx.app, [&](TerminalView& tv, Vx& vx) { find_in_terminal(tv, FindDirection::newer, vx); });
  });
  root.on_mouse(ui::PointerEvent::down, ui::Phase::bubble, [in](const ui::MouseEvent& e, ui::EventContext& cx) {
    if (e.button != ui::MouseButton::left) return;
    in->update(cx.app, [&](TerminalView& tv, Vx& vx) { on_mouse_down(tv, e, &cx.window, vx); });
  });
  root.on_mouse(ui::PointerEvent::move, ui::Phase::bubble, [in](const ui::MouseEvent& e, ui::EventContext& cx) {
    in->update(cx.app, [&](TerminalView& tv, Vx& vx) { on_mouse_move(tv, e, left_held(tv), vx); });
  });
  root.on_modifiers_changed([in](std::uint8_t mods, ui::EventContext& cx) {
    in->update(cx.app, [&](TerminalView& tv, Vx& vx) { on_modifiers_changed(tv, mods, vx); });
  });
  auto up = [in](const ui::MouseEvent& e, ui::EventContext& cx) {
    if (e.button != ui::MouseButton::left) return;
    in->update(cx.app, [&](TerminalView& tv, Vx& vx) { on_mouse_up(tv, e, vx); });
  };
  // The same release handler also runs for a button let go outside the root, so that a drag ending
  // there is still finished.
  root.on_mouse(ui::PointerEvent::up, ui::Phase::bubble, up);
  root.on_mouse_up_out(up);
  root.on_wheel([in](const ui::ScrollEvent& e, ui::EventContext& cx) {
    in->update(cx.app, [&](TerminalView& tv, Vx& vx) {
      // A precise device reports pixels and others report lines; the flag goes along so that
      // on_wheel knows the unit.
      on_wheel(tv, e.position, e.precise ? e.pixels.y : e.lines.y, e.precise, e.mods, vx);
    });
    // Stopped even when the view is gone, so the scroll does not reach an element around the
    // terminal.
    cx.stop_propagation();
  });
}

void add_hint_layer(ui::Element& root, const TerminalViewEntity& view, ui::AppWindow& w) {
  ui::App& app = w.app();
  const TerminalView& v = view.read(app);
  // The hint needs an active selection and the cell size, since its place is worked out from
  // cells.
  if (!v.selection_mode || v.selection_mode->kind != SelectionMode::Kind::Selecting || !v.cell_metrics) return;
  const auto& m = *v.selection_mode;
  const CellMetrics c = *v.cell_metrics;
  const DerivedAccents accents = derived_accents(app);
  // The offset comes from the snapshot the selection is made on, not from the live terminal.
  ui::Element content = floating_box(app).child(
      ui::text(selection_hint_text(m.snapshot->grid().display_offset())).no_wrap().text_color(color_of(accents.muted_text)));
  content.style.padding = {ui::px(2), ui::rems(0.5f), ui::px(2), ui::rems(0.5f)};
  // The pane's rectangle is in cells: left 10 with cells 8 pixels wide gives 10 * 8 + 6 = 86. The
  // box has the pane's width and pushes its content to the right end.
  ui::Element hint = ui::div().id("selection-hint").absolute().left(ui::px(float(m.rect.left) * c.cell_width + 6))
                         .top(ui::px(float(m.rect.top) * c.cell_height + 4)).w(ui::px(float(m.rect.width) * c.cell_width))
                         .flex_row().justify(ui::Justify::end).child(std::move(content));
  hint.style.padding = {ui::rems(0.25f), ui::rems(0.25f), ui::rems(0.25f), ui::rems(0.25f)};
  root.child(std::move(hint));
}

void add_pointer_layers(ui::Element& root, const TerminalViewEntity& view, ui::AppWindow& w) {
  ui::App& app = w.app();
  const TerminalView& v = view.read(app);
  const DerivedAccents accents = derived_accents(app);
  const ui::Color accent = color_of(accents.muted_text), attention = color_of(accents.attention);

  if (auto line = link_line(v)) {
    ui::Element box = floating_box(app).id("link-line").absolute().left(ui::px(8)).bottom(ui::px(6)).max_w(ui::pct(90))
                          .min_w(ui::px(0)).overflow_hidden().flex_row()
                          .child(ui::text(line->text).ellipsis().text_color(line->attention ? attention : accent));
    box.style.padding = {ui::px(2), ui::rems(0.5f), ui::px(2), ui::rems(0.5f)};
    root.child(std::move(box));
  }

  if (v.menu_link) {
    const TerminalLink& l = v.menu_link->link;
    // Taking off grid_origin makes the position relative to the grid, and the offset puts the menu
    // a little right of and below the press. A position of (300, 200) with the origin at (100, 40)
    // gives (206, 178).
    const ui::Point at{v.menu_link->position.x - v.grid_origin.x + 6, v.menu_link->position.y - v.grid_origin.y + 4 + 14};
    ui::Element menu = floating_box(app).id("link-menu").absolute().left(ui::px(at.x)).top(ui::px(at.y))
                           .min_w(ui::px(180)).max_w(ui::px(420)).flex_col()
                           .shadow({{0, 0, 0, 0.1f}, {0, 4}, 6, -1})
                           .shadow({{0, 0, 0, 0.1f}, {0, 2}, 4, -2});
    menu.style.padding = {ui::rems(0.25f), ui::rems(0.25f), ui::rems(0.25f), ui::rems(0.25f)};
    auto [open_label, copy_label] = link_menu_labels(l);
    menu.child(menu_line(l.text, accent));
    // Only an openable link gets a button; otherwise the same label says why not and takes no
    // click.
    if (l.openable) {
      menu.child(link_menu_item(app, "link-open", open_label,
                                view_click(view, [](TerminalView& tv, Vx& vx, ui::EventContext&) { open_menu_link(tv, vx); })));
    } else {
      menu.child(menu_line(open_label, attention));
    }
    // Copying is offered for refused links too, so the user can still take the text elsewhere.
    menu.child(link_menu_item(app, "link-copy", copy_label,
                              view_click(view, [](TerminalView& tv, Vx& vx, ui::EventContext&) { copy_link_target(tv, vx); })));
    root.child(keep_presses(std::move(menu)));
  }

  if (v.find_bar) root.child(find_bar(view, w));
}

}  // namespace varlith::terminal

namespace varlith::terminal {

void add_link_underline(const TerminalView& v, TerminalLayers& l, ui::Point origin, int display_offset,
                        const ThemeColours& theme) {
  if (!v.hovered_link) return;
  const float cw = l.cell.cell_width, ch = l.cell.cell_height;
  // Theme channels run from 0 to 255, colours here from 0 to 1.
  const ui::Color c{theme.foreground.r / 255.0f, theme.foreground.g / 255.0f, theme.foreground.b / 255.0f, 1};
  for (const LinkCell& cell : v.hovered_link->cells) {
    // Link cells keep terminal lines, negative in the history, so the underline follows the text
    // as it scrolls: line -2 with an offset of 3 is drawn on row 1.
    const int row = cell.line + display_offset;
    if (row < 0 || row >= l.rows) continue;
    // A bar one pixel high, starting 1.5 pixels above the cell's bottom edge; cells side by side
    // join into one line.
    l.backgrounds.push_back({{origin.x + float(cell.col) * cw, origin.y + float(row) * ch + ch - 1.5f, cw, 1}, c});
  }
}

}  // namespace varlith::terminal
