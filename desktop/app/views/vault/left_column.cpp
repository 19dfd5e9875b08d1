// The left column: its mode switch and new-note button, the body of the
// mode (the Files tree, the search results or the tags), and the vault's
// name at its foot.
#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/vault/names.hpp"
#include "desktop/vault/views.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace {

// The label is the element's id as well as its text, so buttons side by side need different
// labels. It is copied into the id first and moved into the text last; moved any sooner, it could
// be empty at its second use.
ui::Element mode_button(const VaultView& v, const VaultViewEntity& view, SidebarMode mode, std::string label,
                        const Colors& c) {
  bool on = v.sidebar_mode == mode;
  ui::Element b = ui::div()
                      .id(label)
                      .with(padding_xy(rems(0.5f), rems(0.125f)))
                      .rounded(4)
                      .text_size(rems(0.75f))
                      .cursor(ui::CursorShape::hand)
                      .text_color(on ? c.text : c.muted)
                      .on_click(on_view(view, [mode](VaultView& v, bool, Cx& cx) {
                        // This `v` is the view handed to the click, not the const one being
                        // rendered, so the mode can be set here; notify() then asks for a new
                        // frame that shows it.
                        v.sidebar_mode = mode;
                        cx.notify();
                      }))
                      .child(ui::text(std::move(label)));
  if (on) b.bg(c.hover);
  return b;
}

ui::Element left_body(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c) {
  // Each mode's body fills it and its list scrolls the rows it holds.
  ui::Element body = ui::div().id("left-body").grow(1).shrink(1).basis(px(0)).min_h(px(0)).flex_col();
  // While a vault is opening, Files and Tags give way to the reading line; Search keeps its own
  // body throughout.
  if (v.opening && v.sidebar_mode != SidebarMode::Search)
    return std::move(body).child(vault_reading("reading-left", c));
  switch (v.sidebar_mode) {
    case SidebarMode::Files:
      // With no vault and none opening, the box stays empty but still takes the height between
      // header and foot.
      if (v.vault) body.child(files_body(v, view, window, c));
      break;
    // Built with or without a vault, unlike the other two modes, so search_body has to cope with
    // an empty v.vault.
    case SidebarMode::Search: body.child(search_body(v, view, window, c)); break;
    case SidebarMode::Tags:
      if (v.vault) body.child(tags_body(v, view, window, c));
      break;
  }
  return body;
}

}  // namespace

// Header and foot take the height they need and left_body takes the rest: it starts from a basis
// of 0 and may shrink to 0, so a long list scrolls inside it and does not push the foot out of the
// column.
ui::Element internal::left_column(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window,
                                  const Colors& c) {
  ui::Element header = ui::div()
                           .flex_row()
                           .items(ui::Align::center)
                           .gap(4)
                           .with(padding_xy(rems(0.5f), rems(0.375f)))
                           .with(lines(c.border, false, false, true, false))
                           .child(mode_button(v, view, SidebarMode::Files, "Files", c))
                           .child(mode_button(v, view, SidebarMode::Search, "Search", c))
                           .child(mode_button(v, view, SidebarMode::Tags, "Tags", c))
                           .child(ui::div().grow(1).shrink(1).basis(px(0)))
                           .child(ui::div()
                                      .id("new-note")
                                      .with(padding(px(0), rems(0.375f), px(0), rems(0.375f)))
                                      .cursor(ui::CursorShape::hand)
                                      .text_color(c.muted)
                                      .hover(hover_text(c.text))
                                      .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { on_new_note(v, cx); }))
                                      .child(ui::text("+")));
  // With no vault open the name is empty and the foot shows the sign alone; it can still be
  // clicked to open one.
  std::string name = v.vault ? clean_label(vault::display_file_name(v.vault->root)) : std::string();
  ui::Element footer = ui::div()
                           .id("vault-name")
                           .with(padding_xy(rems(0.75f), rems(0.5f)))
                           .with(lines(c.border, true, false, false, false))
                           .text_size(rems(0.875f))
                           .with(weight(500))
                           .cursor(ui::CursorShape::hand)
                           .hover(hover_bg(c.hover))
                           .on_click([](const ui::MouseEvent&, ui::EventContext& ecx) {
                             // Sent to the window as an action, so the handler needs no view and
                             // is not wrapped in on_view like the others.
                             ecx.window.dispatch_action(::workspace::OpenVault{});
                           })
                           .child(ui::text(fmt::format("⌂ {}", name)));
  // The width is fixed at 260 px and does not grow, which leaves any spare width to the column's
  // neighbours.
  return ui::div()
      .w(px(260))
      .grow(0)
      .h(pct(100))
      .flex_col()
      .bg(c.panel)
      .with(lines(c.border, false, true, false, false))
      .child(std::move(header))
      .child(left_body(v, view, window, c))
      .child(std::move(footer));
}
}  // namespace varlith::vault_view
