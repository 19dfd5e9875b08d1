// The vault view's frame: the root with its key context and action
// handlers, the main row of the three columns, the notice; and the
// spacings, colours and click bindings every region of it draws with.
// Every click holds only a weak handle on the view.
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/vault/resolve.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace internal {

// Looks each role up by name in the app's current palette. A role the palette lacks falls back to
// its text colour, so a palette with no "danger" draws that role like ordinary text.
Colors colors(ui::App& app) {
  Palette p = palette(app);
  auto role = [&](std::string_view name) { return color_of(palette_role(p, name).value_or(p.text)); };
  // The values go in by position, so their order must match the fields of Colors. All ten have one
  // type, and two swapped here would still compile.
  return {role("background"),           role("panel background"), role("popover background"), role("border"),
          role("hover background"),     role("selection background"), role("text"),          role("muted_text"),
          role("accent"),               role("danger")};
}

// Scales the alpha it already has instead of setting it: 0.8 faded by 0.5 gives 0.4. The colour
// comes by value, so the caller's stays as it was.
ui::Color faded(ui::Color c, float by) {
  c.a *= by;
  return c;
}

const vault::LinkIndex& link_index(const VaultView& v) {
  // Static, so the reference returned stays valid after the call when there are no links yet.
  static const vault::LinkIndex none;
  return v.resolver->links ? *v.resolver->links : none;
}

// An empty result can also mean that the index is not ready. embed_block can't tell the two apart
// and shows its "No note or file" line for both.
std::optional<std::string> resolve(const VaultView& v, const vault::NoteLink& link, std::string_view from) {
  const vault::LinkIndex& links = link_index(v);
  if (!links.ready()) return std::nullopt;
  return links.resolver().resolve(link, from);
}

// Sides run clockwise from the top. The refinement replaces all four at once, so a later one on
// the same style wins whole.
ui::StyleRefinement padding(ui::Length top, ui::Length right, ui::Length bottom, ui::Length left) {
  return [=](ui::Style& s) { s.padding = {top, right, bottom, left}; };
}
// Horizontal comes first: padding_xy(rems(0.75f), rems(0.5f)) puts 0.75 left and right, 0.5 above
// and below.
ui::StyleRefinement padding_xy(ui::Length x, ui::Length y) { return padding(y, x, y, x); }
ui::StyleRefinement weight(int w) {
  return [=](ui::Style& s) { s.text.weight = w; };
}
// Sets the plain background; it acts on hover only because callers pass it to hover(). The same
// holds for hover_text.
ui::StyleRefinement hover_bg(ui::Color c) {
  return [=](ui::Style& s) { s.background = c; };
}
ui::StyleRefinement hover_text(ui::Color c) {
  return [=](ui::Style& s) { s.text.color = c; };
}
// Each true side gets a border 1 wide and each false side 0, so embed_block, passing true for the
// left alone, draws a single bar beside the embed.
ui::StyleRefinement lines(ui::Color c, bool top, bool right, bool bottom, bool left) {
  return [=](ui::Style& s) {
    s.border = {top ? 1.f : 0.f, right ? 1.f : 0.f, bottom ? 1.f : 0.f, left ? 1.f : 0.f};
    s.border_color = c;
  };
}

// Carries no click of its own; the caller adds one. The hover colours are captured by value, so
// the refinement keeps no reference to c.
ui::Element small_button(std::string id, std::string label, const Colors& c) {
  return ui::div()
      .id(std::move(id))
      .with(padding_xy(rems(0.5f), rems(0.125f)))
      .rounded(4)
      .text_size(rems(0.75f))
      .text_color(c.muted)
      .cursor(ui::CursorShape::hand)
      .hover([bg = c.hover, fg = c.text](ui::Style& s) {
        s.background = bg;
        s.text.color = fg;
      })
      .child(ui::text(std::move(label)));
}

ui::Element vault_reading(std::string id, const Colors& c) {
  return ui::div()
      .id(std::move(id))
      .with(padding_xy(rems(0.75f), rems(0.5f)))
      .text_size(rems(0.75f))
      .text_color(c.muted)
      .child(ui::text("Reading the vault…"));
}

// Takes the space left over in a flex parent. The zero minimum height lets it shrink below its
// content's height, where a flex item would otherwise refuse to.
ui::Element body_box() { return ui::div().grow(1).shrink(1).basis(px(0)).min_h(px(0)); }

}  // namespace internal

namespace {

// The right column needs this much window width beside the other two.
constexpr float kRightColumnFrom = 1050;

}  // namespace

ui::Element render_vault_view(const VaultViewEntity& view, ui::AppWindow& window) {
  const VaultView& v = view.read(window.app());
  Colors c = colors(window.app());
  // Emptied before any column is built, so nothing from the last frame remains; clearing further
  // down would also drop what this frame had added.
  v.drawn_texts->clear();
  ui::Element root = ui::div()
                         .id("vault")
                         .w(pct(100))
                         .h(pct(100))
                         .flex_col()
                         .bg(c.background)
                         .text_color(c.text)
                         .key_context("Vault")
                         .track_focus(v.focus_handle);
  // These handlers capture nothing: each gets the view as it stands when the action runs, not the
  // const one read for this frame.
  handle<::vault_view::NewNote>(root, view, [](VaultView& v, Cx& cx) { on_new_note(v, cx); });
  handle<::vault_view::DailyNote>(root, view, [](VaultView& v, Cx& cx) { open_daily_note(v, cx); });
  handle<::vault_view::QuickOpen>(root, view, [](VaultView& v, Cx& cx) { open_switcher(v, cx); });
  handle<::vault_view::ToggleMode>(root, view, [](VaultView& v, Cx& cx) { toggle_mode(v, cx); });
  handle<::vault_view::Dismiss>(root, view, [](VaultView& v, Cx& cx) { dismiss_overlays(v, cx); });
  // With no tab the action is declined, so the key's next binding has it.
  if (!v.tabs.empty())
    handle<::vault_view::CloseTab>(root, view, [](VaultView& v, Cx& cx) { close_tab_index(v, v.active_index, cx); });
  handle<::vault_view::SaveNow>(root, view, [](VaultView& v, Cx& cx) {
    // Without an active tab this does nothing, though the handler stays bound. The path is copied,
    // so it does not depend on the tab during the save.
    if (const NoteTab* t = v.active_tab()) save_tab_text(v, std::string(t->path), cx);
  });
  handle<::vault_view::SearchVault>(root, view, [](VaultView& v, Cx& cx) { on_search_vault(v, cx); });
  handle<::vault_view::ShowGraph>(root, view, [](VaultView& v, Cx& cx) { on_show_graph(v, cx); });
  handle<::vault_view::GoBack>(root, view, [](VaultView& v, Cx& cx) { step_tab_history(v, Direction::Back, cx); });
  handle<::vault_view::GoForward>(root, view,
                                  [](VaultView& v, Cx& cx) { step_tab_history(v, Direction::Forward, cx); });

  ui::Element main = ui::div().grow(1).shrink(1).basis(px(0)).min_h(px(0)).flex_row();
  main.child(left_column(v, view, window, c)).child(render_center(v, view, window, c));
  // The bound is inclusive: at a width of 1050 the right column is built, at 1049 it is not and
  // the row holds two.
  if (window.size().w >= kRightColumnFrom) main.child(right_column(v, view, window, c));
  root.child(std::move(main));
  // Positioned absolutely, so the notice takes no height from the main row.
  if (v.notice)
    root.child(ui::div()
                                     .id("note")
                                     .absolute()
                                     .bottom(rems(0.75f))
                                     .right(rems(0.75f))
                                     .max_w(px(420))
                                     .with(padding_xy(rems(0.5f), rems(0.25f)))
                                     .rounded(6)
                                     .bg(c.popover)
                                     .border(1, c.border)
                                     .text_size(rems(0.75f))
                                     .text_color(c.text)
                                     .cursor(ui::CursorShape::hand)
                                     .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) {
                                       // Clears whichever notice stands at the time of the click,
                                       // then asks for a redraw.
                                       v.notice.reset();
                                       cx.notify();
                                     }))
                                     .child(ui::text(*v.notice)));
  if (v.switcher_input) root.child(switcher_overlay(v, view, window, c));
  return root;
}
}  // namespace varlith::vault_view
