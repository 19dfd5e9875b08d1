// The documents tab's frame: the list column with its toolbar, filter,
// list and folder bar; the panes in their split tree; the side panel on
// wide windows; and the note bar above them. Every handler holds only a
// weak handle on the view.

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/app/views/docs/render_parts.hpp"

namespace varlith::docs {

namespace {

using namespace internal;

constexpr float kSidePanelFrom = 1100;

}  // namespace

ui::Element render_docs_view(const DocsViewEntity& view, ui::AppWindow& window) {
  ui::App& app = window.app();
  return view.update(app, [&](DocsView& v, Cx& cx) {
    Frame f{view, v, window, app, colors(app), folders_allowed(v), settings(app).openDocFolders, cx};
    ui::Element root = ui::div()
                           .id("docs-view")
                           .key_context("Docs")
                           .track_focus(v.focus_handle)
                           .flex_col()
                           .size(pct(100), pct(100))
                           .on_action<::docs::DocSplitRight>([w = view.downgrade()](const auto&, ui::EventContext& ecx) {
                             w.update(ecx.app, [](DocsView& v, Cx& cx) { split_doc_pane(v, v.focused, SplitDirection::Right, cx); });
                           })
                           .on_action<::docs::ToggleDocMode>([w = view.downgrade()](const auto&, ui::EventContext& ecx) {
                             w.update(ecx.app, [](DocsView& v, Cx& cx) { toggle_doc_mode(v, cx); });
                           })
                           .on_action<::markdown::SelectAll>([w = view.downgrade()](const auto&, ui::EventContext& ecx) {
                             // Focus outside the reader's text: the focused pane's reader.
                             std::optional<std::uint64_t> pane;
                             w.update(ecx.app, [&](DocsView& v, Cx&) { pane = v.focused; });
                             if (pane) kit::markdown_group_select_all(ecx.window, fmt::format("dv-sel-{}", *pane));
                           })
                           .on_action<::docs::DocSplitDown>([w = view.downgrade()](const auto&, ui::EventContext& ecx) {
                             w.update(ecx.app, [](DocsView& v, Cx& cx) { split_doc_pane(v, v.focused, SplitDirection::Down, cx); });
                           })
                           .on_mouse(ui::PointerEvent::move, ui::Phase::bubble,
                                     [w = view.downgrade()](const ui::MouseEvent& e, ui::EventContext& ecx) {
                                       w.update(ecx.app, [&](DocsView& v, Cx& cx) { drag_divider_to(v, e.position, cx); });
                                     })
                           .on_mouse(ui::PointerEvent::up, ui::Phase::bubble,
                                     [w = view.downgrade()](const ui::MouseEvent&, ui::EventContext& ecx) {
                                       w.update(ecx.app, [](DocsView& v, Cx& cx) { end_divider_drag(v, cx); });
                                     });
    if (v.list.note)
      root.child(ui::div()
                     .id("dv-note")
                     .flex_row()
                     .items(ui::Align::center)
                     .gap(6)
                     .with(padding(px(4), px(10), px(4), px(10)))
                     .with(lines(f.c.border, false, false, true, false))
                     .child(ui::text(shown_text(*v.list.note)).grow())
                     .child(button(app, "dv-note-x", "×", on_button(view, [](DocsView& v, bool, Cx& cx) { clear_note(v, cx); }))));
    ui::Element row = ui::div().flex_row().grow().basis(px(0)).min_h(px(0)).w(pct(100));
    row.child(left_column(f));
    row.child(ui::div().id("dv-panes").grow().basis(px(0)).min_w(px(0)).h(pct(100)).child(tree_of(f, v.tree)));
    if (window.size().w >= kSidePanelFrom) row.child(side_panel(f));
    root.child(std::move(row));
    return root;
  });
}

}  // namespace varlith::docs
