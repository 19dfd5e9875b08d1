// The centre column: the strip of note tabs above the active tab's note
// pane or graph, or the line saying what to do when no tab is open.
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace {

// Builds the centre column from the view's state on each call, keeping nothing of its own in
// between. render_center puts the strip in first, then chooses the body from the active tab or,
// with no tab, from whether a vault is being opened or is there. The strip's click handlers carry
// a tab's index, not the tab, and change the view only when they run, so the next drawing shows
// the result.
std::string tab_label(const NoteTab& t) { return t.is_graph() ? std::string("Graph") : clean_label(title_of(t.path)); }

ui::Element tab_strip(const VaultView& v, const VaultViewEntity& view, const Colors& c) {
  ui::Element strip = ui::div()
                          .flex_row()
                          .items(ui::Align::end)
                          .h(px(34))
                          .shrink(0)
                          .with(padding(px(0), rems(0.25f), px(0), rems(0.25f)))
                          .gap(2)
                          .with(lines(c.border, false, false, true, false))
                          .bg(c.panel);
  for (std::size_t i = 0; i < v.tabs.size(); i++) {
    const NoteTab& t = v.tabs[i];
    // With active_index past the last tab no tab is lit: all take the muted colour and none the
    // background of the column.
    bool active = i == v.active_index;
    ui::Element tab = ui::div()
                          .id(ui::element_id("tab", i))
                          .flex_row()
                          .items(ui::Align::center)
                          .gap(6)
                          .max_w(px(200))
                          .min_w(px(0))
                          .with(padding_xy(rems(0.75f), rems(0.25f)))
                          .with([](ui::Style& s) { s.radii.top_left = s.radii.top_right = 6; })
                          .text_size(rems(0.875f))
                          .cursor(ui::CursorShape::hand)
                          .text_color(active ? c.text : c.muted)
                          .on_click(on_view(view, [i](VaultView& v, bool, Cx& cx) {
                            // The index was taken when the strip was drawn; a
                            // tab closed since may have left it past the end.
                            if (i >= v.tabs.size()) return;
                            // Only the index moves here; the body follows because render_center
                            // asks for the active tab again at the next drawing, which notify is
                            // there to bring about.
                            v.active_index = i;
                            cx.notify();
                          }));
    if (active) tab.bg(c.background);
    tab
              .child(ui::div().min_w(px(0)).shrink(1).ellipsis().child(ui::text(tab_label(t))))
              .child(ui::div().shrink(0).text_size(rems(0.75f)).text_color(c.muted).child(
                  ui::text(!t.is_graph() && t.dirty ? "●" : "")))
              .child(ui::div()
                         .id(ui::element_id("tab-x", i))
                         .shrink(0)
                         .text_size(rems(0.75f))
                         .text_color(c.muted)
                         .hover(hover_text(c.text))
                         .on_click([w = view.downgrade(), i](const ui::MouseEvent&, ui::EventContext& ecx) {
                           // The × lies inside the tab, whose own click handler would otherwise
                           // run for the same click and make index i active on top of the close.
                           ecx.stop_propagation();
                           w.update(ecx.app, [&](VaultView& v, Cx& cx) { close_tab_index(v, i, cx); });
                         })
                         .child(ui::text("×")));
    strip.child(std::move(tab));
  }
  return strip;
}

}  // namespace

// The cases go from least to most: no tab gives a centred line, a graph tab the graph, and what
// remains must be a note.
ui::Element internal::render_center(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window,
                                    const Colors& c) {
  ui::Element col = ui::div().flex_col().grow(1).shrink(1).basis(px(0)).min_w(px(0)).h(pct(100)).bg(c.background);
  col.child(tab_strip(v, view, c));
  const NoteTab* t = v.active_tab();
  if (!t) {
    ui::Element box = body_box()
                          .flex_row()
                          .items(ui::Align::center)
                          .justify(ui::Justify::center)
                          .text_size(rems(0.875f))
                          .text_color(c.muted);
    // Tested before the vault, so the reading line shows for as long as opening is set, whether or
    // not v.vault already holds something.
    if (v.opening) return std::move(col).child(std::move(box).child(vault_reading("reading-center", c)));
    return std::move(col).child(std::move(box).child(ui::text(
        v.vault ? std::string(kNoTabHint) : std::string("Open a folder as a vault: File › Open Vault…"))));
  }
  if (t->is_graph()) return std::move(col).child(graph_body(v, view, c));
  // Unlike the graph, which is added as a child here, the note pane is handed the column with the
  // strip already in it and returns the whole, so the strip has to go in before this call.
  return note_pane(v, view, window, *t, c, std::move(col));
}
}  // namespace varlith::vault_view
