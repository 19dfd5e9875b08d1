// The Files mode of the left column: the vault's folders and notes as a
// tree, folders opened and shut by a click, the active note marked.
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/vault/views.hpp"

namespace varlith::vault_view {

using namespace internal;

void internal::folder_rows(const VaultView& v, const VaultViewEntity& view, const vault::FileTree& tree,
                           const vault::md::FolderNode& node, std::size_t depth, std::string_view active,
                           const Colors& c, ui::Element& out) {
  float indent = 14.f * float(depth);
  for (const auto& f : node.children) {
    bool open = v.expanded_folders.contains(f.path);
    out.child(ui::div()
                  .id("f-" + f.path)
                  .flex_row()
                  .gap(4)
                  .with(padding(rems(0.125f), rems(0.5f), rems(0.125f), px(indent + 10)))
                  .text_size(rems(0.875f))
                  .cursor(ui::CursorShape::hand)
                  .text_color(c.muted)
                  .hover(hover_bg(c.hover))
                  .on_click(on_view(view, [path = f.path](VaultView& v, bool, Cx& cx) {
                    if (!v.expanded_folders.erase(path)) v.expanded_folders.insert(path);
                    cx.notify();
                  }))
                  .child(ui::div().w(px(10)).shrink(0).text_size(rems(0.75f)).child(ui::text(open ? "▾" : "▸")))
                  .child(ui::text(clean_label(f.name))));
    if (open) folder_rows(v, view, tree, f, depth + 1, active, c, out);
  }
  for (std::size_t item : node.items) {
    if (item >= tree.rows.size()) continue;
    const vault::NoteRow& r = tree.rows[item];
    bool current = r.path == active;
    ui::Element row = ui::div()
                          .id("n-" + r.path)
                          .with(padding(rems(0.125f), rems(0.5f), rems(0.125f), px(indent + 24)))
                          .text_size(rems(0.875f))
                          .ellipsis()
                          .cursor(ui::CursorShape::hand)
                          .hover(hover_bg(c.hover))
                          .text_color(current ? c.text : c.muted)
                          .on_click(on_view(view, [path = r.path](VaultView& v, bool ctrl, Cx& cx) {
                            open_note(v, path, ctrl, cx);
                          }))
                          .child(ui::text(clean_label(r.name)));
    if (current) row.bg(c.selection);
    out.child(std::move(row));
  }
}
}  // namespace varlith::vault_view
